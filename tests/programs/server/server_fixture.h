// What the server's tests talk to it with: the real facetoface-server as a child process on 127.0.0.1
// (port 0, read back from the line it prints), and a small WebSocket client on Boost.Beast with a time
// limit on everything it waits for.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace server_testing {

using namespace std::chrono_literals;

class ServerProcess {
  public:
    // Starts the server on 127.0.0.1, a free port, with the arguments (a --page among them, or the
    // fixture page), and waits for the line that names the port.
    explicit ServerProcess(std::vector<std::string> arguments = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    uint16_t port() const { return port_; }
    int pid() const { return child_.pid; }
    // Standard error so far.
    const std::string& log();
    // Waits up to the time for a line of standard error holding the text.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 10s);
    // The server's resident memory, in KiB, from /proc: as it stands, and the most it has been.
    long residentKiB() const { return status("VmRSS:"); }
    long peakResidentKiB() const { return status("VmHWM:"); }
    // Sends the signal and waits for the end: the status, and everything it wrote.
    testing_support::ProcessResult stop(int signal);
    // Waits for the end the test brought about otherwise.
    testing_support::ProcessResult waitForEnd();

  private:
    void drain(int timeout_ms);
    long status(const std::string& field) const;
    testing_support::Child child_;
    uint16_t port_ = 0;
    std::string log_;
    bool stopped_ = false;
};

// The page the fixture serves: a few files of each kind, a subfolder, and links that lead out of it.
class FixturePage {
  public:
    FixturePage();
    const std::string& path() const { return path_; }
    // A file beside the page folder, which nothing may serve.
    std::string secretPath() const { return scratch_.file("secret.txt"); }
    static constexpr const char* secret = "the key under the doormat";

  private:
    testing_support::ScratchDir scratch_;
    std::string path_;
};

struct Message {
    enum class Kind { Text, Binary, Closed, TimedOut, Failed } kind = Kind::Failed;
    std::string data;
    uint16_t code = 0; // for Closed
    std::string reason;
    std::map<std::string, std::string> fields; // a Text's JSON members, each as written (strings unquoted)
    std::string field(const std::string& name) const {
        auto found = fields.find(name);
        return found == fields.end() ? std::string() : found->second;
    }
};
std::string describe(const Message& message);

class WsClient {
  public:
    explicit WsClient(uint16_t port, const std::string& target = "/ws");
    ~WsClient();
    bool open() const { return open_; }
    bool sendText(const std::string& text, std::chrono::milliseconds limit = 5s);
    bool sendBinary(const std::string& bytes, std::chrono::milliseconds limit = 5s);
    Message read(std::chrono::milliseconds limit = 5s);
    // Reads on, answering every ping with its pong, until anything else comes.
    Message readAnswering(std::chrono::milliseconds limit = 5s);
    // Reads until the server closes, answering pings and dropping anything else.
    Message readUntilClosed(std::chrono::milliseconds limit = 10s);
    void closeNormally();
    // Closes as a browser does for a page closed or reloaded: 1001, going away.
    void closeGoingAway();
    // Drops the connection without a close frame.
    void drop();

  private:
    bool run(bool& done, std::chrono::milliseconds limit);
    boost::asio::io_context io_;
    std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
    boost::beast::flat_buffer buffer_;
    bool open_ = false;
};

// Two players seated in one room and started: the maker first, the joiner second.
struct Pair {
    std::unique_ptr<WsClient> maker, joiner;
    std::string room;
    std::string makerToken, joinerToken; // each seat's, to take it back
    std::string watchCode;
    Message start;
};
Pair startedPair(uint16_t port);

// An HTTP request as written, and the response as read, whole (the connection is closed after it).
std::string httpExchange(uint16_t port, const std::string& request, std::chrono::milliseconds limit = 5s);
std::string httpGet(uint16_t port, const std::string& target);
int httpStatus(const std::string& response);
std::string httpHeader(const std::string& response, const std::string& name);
std::string httpBody(const std::string& response);

std::string helloMaking();
std::string helloJoining(const std::string& room);
// Takes a seat back: its token, and how many of the partner's messages the player has.
std::string helloRejoining(const std::string& room, const std::string& token, uint64_t have);

} // namespace server_testing
