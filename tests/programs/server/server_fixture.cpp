// The server's test fixture: see server_fixture.h.
#include "server_fixture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "control.h"

namespace server_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Starts a server process for a test, speaks WebSocket and plain HTTP to it, and builds the folder
// of files it serves. ServerProcess gathers the child's standard error in log_, and the port found
// there is what WsClient and httpExchange connect to. WsClient turns asynchronous operations into
// blocking calls: a call starts the operation and hands a done flag to run, which turns the
// io_context until the flag is set or the time is up. startedPair takes two clients through hello,
// seat and start. The http helpers pick apart the response text that httpExchange collects.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A link or pipe of the page that could not be made would let its refusal test pass for the wrong reason.
void made(int status, const std::string& path) {
    if (status != 0) throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
}

// The page is built on the first call and then shared by the servers started without a --page of
// their own, so a test that changed its files would change them for the tests after it.
FixturePage* sharedPage() {
    static FixturePage page;
    return &page;
}

} // namespace

// path_ is made from scratch_, which works because scratch_ is declared first in the class and so
// is constructed first.
FixturePage::FixturePage() : path_(scratch_.file("page")) {
    mkdir(path_.c_str(), 0755);
    mkdir((path_ + "/sub").c_str(), 0755);
    writeFile(path_ + "/index.html", "<!doctype html><title>Face to Face</title>\n");
    writeFile(path_ + "/facetoface.js", "console.log('the game');\n");
    // The length is given because the text begins with a zero byte: without it the string would
    // end there and the file would be empty.
    writeFile(path_ + "/facetoface.wasm", std::string("\0asm\1\0\0\0", 8));
    writeFile(path_ + "/manifest.webmanifest", "{\"name\":\"Face to Face\"}\n");
    writeFile(path_ + "/page.css", "body { margin: 0 }\n");
    writeFile(path_ + "/a_sprita.pi1", std::string(32066, '\0'));
    writeFile(path_ + "/sub/index.html", "<p>inside</p>\n");
    writeFile(path_ + "/.hidden", "hidden\n");
    writeFile(secretPath(), secret);
    // A relative link target is resolved from the folder that holds the link, so this one stays
    // inside the page, while ../secret.txt and .. below lead out of it.
    made(symlink("index.html", (path_ + "/alias.html").c_str()), path_ + "/alias.html");
    made(symlink("../secret.txt", (path_ + "/out.txt").c_str()), path_ + "/out.txt");
    made(symlink("..", (path_ + "/up").c_str()), path_ + "/up");
    made(symlink("/etc", (path_ + "/etc").c_str()), path_ + "/etc");
    // Opening a pipe for reading blocks until a writer comes, and none does here, so a server that
    // simply opened this name would hang.
    made(mkfifo((path_ + "/pipe.html").c_str(), 0644), path_ + "/pipe.html");
}

ServerProcess::ServerProcess(std::vector<std::string> arguments) {
    std::vector<std::string> argv{testing_support::builtProgram("programs/server/facetoface-server"),
                                  "--listen", "127.0.0.1:0"};
    bool pageGiven = false;
    // Only an argument that is exactly --page counts. One written as --page=dir would not be seen,
    // and the shared page would be put in as well.
    for (const std::string& argument : arguments)
        pageGiven = pageGiven || argument == "--page";
    if (!pageGiven) argv.insert(argv.end(), {"--page", sharedPage()->path()});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    child_ = testing_support::startProcess(argv, "/");
    std::smatch match;
    // The slash and newline after the digits are part of the pattern, so a line read in pieces
    // gives no wrong port: "...:80" does not match while the rest of "...:8080/" is still to come.
    static const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)/\n");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Ends on the line, on the deadline, or as soon as drain sees standard error closed, so a
    // server that exits at once does not cost the whole 30 seconds.
    while (!std::regex_search(log_, match, listening) && std::chrono::steady_clock::now() < deadline &&
           child_.err >= 0)
        drain(100);
    if (!std::regex_search(log_, match, listening)) {
        // A constructor cannot use the ASSERT macros, so the failure is recorded and port_ stays
        // 0; the test's body still runs.
        ADD_FAILURE() << "the server named no port; it wrote:\n" << log_;
        return;
    }
    port_ = static_cast<uint16_t>(std::stoi(match[1]));
}

ServerProcess::~ServerProcess() {
    if (!stopped_) stop(SIGKILL);
}

// Appends what the child has written to log_. The timeout applies to the first wait only; after a
// piece is read it drops to 0, so the rest is taken without waiting for more.
void ServerProcess::drain(int timeout_ms) {
    if (child_.err < 0) return;
    pollfd fd{child_.err, POLLIN, 0};
    while (poll(&fd, 1, timeout_ms) > 0) {
        char buffer[4096];
        ssize_t n = read(child_.err, buffer, sizeof buffer);
        // End of file or an error closes the descriptor, and -1 marks it so for the loops that
        // wait on the log and for later calls here.
        if (n <= 0) {
            close(child_.err);
            child_.err = -1;
            return;
        }
        log_.append(buffer, static_cast<size_t>(n));
        timeout_ms = 0;
    }
}

const std::string& ServerProcess::log() {
    drain(0);
    return log_;
}

bool ServerProcess::waitForLog(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The log is searched before the deadline is looked at, so text that is already there is found
    // even with a limit of 0.
    while (log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || child_.err < 0) return false;
        drain(50);
    }
    return true;
}

long ServerProcess::status(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(child_.pid) + "/status");
    // The field is given with its colon, and stol skips the blanks and stops at the unit: "VmRSS:
    // 5120 kB" gives 5120. With no such line, as when the process is gone, the result is -1.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return -1;
}

testing_support::ProcessResult ServerProcess::stop(int signal) {
    kill(child_.pid, signal);
    return waitForEnd();
}

testing_support::ProcessResult ServerProcess::waitForEnd() {
    // Set before the wait so that the destructor does not signal and wait for the same child
    // again.
    stopped_ = true;
    testing_support::ProcessResult result = testing_support::finishProcess(child_, 30);
    // What drain had already taken comes first, then what was collected at the end, so the result
    // and log_ both hold the text in the order it was written.
    result.err = log_ + result.err;
    log_ = result.err;
    return result;
}

// Words for a failed expectation. Binary data is given by its size alone, as the bytes would not
// be readable.
std::string describe(const Message& message) {
    switch (message.kind) {
    case Message::Kind::Text:
        return "text " + message.data;
    case Message::Kind::Binary:
        return "binary of " + std::to_string(message.data.size()) + " bytes";
    case Message::Kind::Closed:
        return "closed " + std::to_string(message.code) + " \"" + message.reason + "\"";
    case Message::Kind::TimedOut:
        return "nothing in time";
    case Message::Kind::Failed:
        return "a broken connection";
    }
    return "?";
}

WsClient::WsClient(uint16_t port, const std::string& target) {
    ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(io_);
    bool done = false;
    beast::error_code result;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    // The handlers write to this constructor's locals, which holds because run does not return
    // while the operation is still under way, short of the extra second it allows after a timeout.
    beast::get_lowest_layer(*ws_).async_connect(endpoint, [&](beast::error_code error) {
        if (error) {
            result = error;
            done = true;
            return;
        }
        // Small messages go out at once instead of being held back to be joined with later ones.
        beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true));
        ws_->async_handshake("127.0.0.1:" + std::to_string(port), target, [&](beast::error_code error) {
            result = error;
            done = true;
        });
    });
    // run must come first: result means nothing until the handler has set it. A refused connection
    // or handshake leaves open_ false and throws nothing.
    open_ = run(done, 5s) && !result;
    // Zero lifts the library's limit on the size of an incoming message.
    ws_->read_message_max(0);
    // Each message one frame, as the browsers send the game's: every frame counts against the rate.
    ws_->auto_fragment(false);
}

WsClient::~WsClient() {
    drop();
}

bool WsClient::run(bool& done, std::chrono::milliseconds limit) {
    // An io_context that has run out of work stays stopped, and without the restart the loop below
    // would spin to its deadline without running a handler.
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline)
        io_.run_one_until(deadline);
    if (done) return true;
    // Whatever waits is given up with the connection.
    drop();
    io_.restart();
    io_.run_for(1s);
    return false;
}

bool WsClient::sendText(const std::string& text, std::chrono::milliseconds limit) {
    bool done = false;
    beast::error_code result;
    // The stream keeps this setting from one message to the next, so each send sets its own kind.
    ws_->text(true);
    ws_->async_write(asio::buffer(text), [&](beast::error_code error, size_t) {
        result = error;
        done = true;
    });
    return run(done, limit) && !result;
}

bool WsClient::sendBinary(const std::string& bytes, std::chrono::milliseconds limit) {
    bool done = false;
    beast::error_code result;
    ws_->binary(true);
    ws_->async_write(asio::buffer(bytes), [&](beast::error_code error, size_t) {
        result = error;
        done = true;
    });
    return run(done, limit) && !result;
}

Message WsClient::read(std::chrono::milliseconds limit) {
    Message message;
    bool done = false;
    beast::error_code result;
    ws_->async_read(buffer_, [&](beast::error_code error, size_t) {
        result = error;
        done = true;
    });
    if (!run(done, limit)) {
        message.kind = Message::Kind::TimedOut;
        return message;
    }
    // Only a close frame from the server gives Closed with its code and reason. A connection that
    // ends without one takes the next return, where kind is still the Failed it began as.
    if (result == websocket::error::closed) {
        message.kind = Message::Kind::Closed;
        message.code = ws_->reason().code;
        message.reason = std::string(ws_->reason().reason.c_str());
        return message;
    }
    if (result) return message;
    message.data = beast::buffers_to_string(buffer_.data());
    // buffer_ outlives the call, and without this the next message would be appended to this one.
    buffer_.consume(buffer_.size());
    message.kind = ws_->got_text() ? Message::Kind::Text : Message::Kind::Binary;
    if (message.kind == Message::Kind::Text) {
        // Text that does not parse still comes back as Text, with no fields, and field() then
        // gives an empty string for every name.
        auto fields = server::parseFlatObject(message.data);
        if (fields) {
            for (auto& [name, value] : *fields) {
                if (value.kind == server::JsonValue::Kind::String) {
                    message.fields[name] = value.text;
                } else {
                    // The number as written: find it in the text.
                    std::smatch match;
                    std::regex pattern("\"" + name + "\"\\s*:\\s*([-0-9.eE+]+|true|false|null)");
                    if (std::regex_search(message.data, match, pattern)) message.fields[name] = match[1];
                }
            }
        }
    }
    return message;
}

Message WsClient::readAnswering(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // One deadline covers all the reads: with a limit of 5 s and a ping after 2 s, the next
        // read gets about 3 s. The 1 ms floor keeps the wait from going to zero or below.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        Message message = read(std::max(left, 1ms));
        if (message.kind != Message::Kind::Text || message.field("type") != "ping") return message;
        // n goes back just as it was written, which is why read keeps numbers as text.
        sendText("{\"type\":\"pong\",\"n\":" + message.field("n") + "}");
    }
}

Message WsClient::readUntilClosed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        Message message = readAnswering(std::max(left, 1ms));
        // What is returned may be TimedOut or Failed as well as Closed, so the caller has to check
        // the kind.
        if (message.kind != Message::Kind::Text && message.kind != Message::Kind::Binary) return message;
    }
}

void WsClient::closeNormally() {
    bool done = false;
    ws_->async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    run(done, 5s);
}

void WsClient::closeGoingAway() {
    bool done = false;
    ws_->async_close(websocket::close_code::going_away, [&](beast::error_code) { done = true; });
    run(done, 5s);
}

void WsClient::drop() {
    beast::error_code ignored;
    // Errors are ignored, so this can be called on a socket already closed, as the destructor does
    // after a timeout.
    beast::get_lowest_layer(*ws_).socket().close(ignored);
}

Pair startedPair(uint16_t port) {
    Pair pair;
    pair.maker = std::make_unique<WsClient>(port);
    pair.maker->sendText(helloMaking());
    Message seated = pair.maker->read();
    // EXPECT is used because ASSERT needs a function that returns void; after a failure the pair
    // is still returned, perhaps with empty codes.
    EXPECT_EQ(seated.field("type"), "seated") << describe(seated);
    EXPECT_EQ(seated.field("seat"), "1");
    pair.room = seated.field("room");
    pair.makerToken = seated.field("token");
    pair.watchCode = seated.field("watch");
    pair.joiner = std::make_unique<WsClient>(port);
    pair.joiner->sendText(helloJoining(pair.room));
    Message joined = pair.joiner->read();
    EXPECT_EQ(joined.field("type"), "seated") << describe(joined);
    EXPECT_EQ(joined.field("seat"), "2");
    EXPECT_EQ(joined.field("room"), pair.room);
    pair.joinerToken = joined.field("token");
    // Both answer their pings as they come: the maker's first, then the joiner's, ten each.
    Message makerStart, joinerStart;
    for (int round = 0;
         round < 40 && (makerStart.kind != Message::Kind::Text || joinerStart.kind != Message::Kind::Text);
         ++round) {
        for (auto [client, start] :
             {std::pair{pair.maker.get(), &makerStart}, {pair.joiner.get(), &joinerStart}}) {
            // A client that has its first Text other than a ping is not read again, so whatever
            // follows is left for the test.
            if (start->kind == Message::Kind::Text) continue;
            Message message = client->read(5s);
            if (message.kind == Message::Kind::Text && message.field("type") == "ping")
                client->sendText("{\"type\":\"pong\",\"n\":" + message.field("n") + "}");
            else
                *start = message;
        }
    }
    EXPECT_EQ(makerStart.field("type"), "start") << describe(makerStart);
    // The whole text is compared, so the two players must get the same start to the byte; one copy
    // in the pair then serves for both.
    EXPECT_EQ(joinerStart.data, makerStart.data);
    pair.start = makerStart;
    return pair;
}

std::string httpExchange(uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    std::string response;
    // Set once, so the limit covers connecting, writing and reading together. When it runs out the
    // pending operation fails and what has arrived so far is returned.
    stream.expires_after(limit);
    beast::error_code ignored;
    stream.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code error) {
            if (error) return;
            asio::async_write(stream, asio::buffer(request), [&](beast::error_code error, size_t) {
                if (error) return;
                auto chunk = std::make_shared<std::array<char, 4096>>();
                auto more = std::make_shared<std::function<void()>>();
                *more = [&, chunk, more] {
                    stream.async_read_some(asio::buffer(*chunk),
                                           [&, chunk, more](beast::error_code error, size_t n) {
                                               response.append(chunk->data(), n);
                                               if (!error)
                                                   (*more)();
                                               else
                                                   *more = nullptr;
                                           });
                };
                (*more)();
            });
        });
    io.run();
    return response;
}

std::string httpGet(uint16_t port, const std::string& target) {
    // Asking for the close is what ends httpExchange, which reads until the connection does. The
    // target goes in as given, so a test can send a path with dots or escapes untouched.
    return httpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

int httpStatus(const std::string& response) {
    std::smatch match;
    static const std::regex statusLine("^HTTP/1\\.[01] ([0-9]{3}) ");
    // "HTTP/1.1 404 Not Found" gives 404; an empty or garbled response gives 0.
    return std::regex_search(response, match, statusLine) ? std::stoi(match[1]) : 0;
}

std::string httpHeader(const std::string& response, const std::string& name) {
    // The body is cut off so that its text cannot pass for a header. The line break before the
    // name makes it match whole: Length does not find Content-Length. An absent header and an
    // empty one both give an empty string.
    std::string head = response.substr(0, response.find("\r\n\r\n"));
    std::smatch match;
    std::regex header("\r\n" + name + ": ([^\r]*)", std::regex::icase);
    return std::regex_search(head, match, header) ? std::string(match[1]) : std::string();
}

std::string httpBody(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string helloMaking() {
    // With no room named, the hello asks for a new one, whose code startedPair takes from the
    // reply.
    return "{\"type\":\"hello\",\"version\":2}";
}
std::string helloRejoining(const std::string& room, const std::string& token, uint64_t have) {
    return "{\"type\":\"hello\",\"version\":2,\"room\":\"" + room + "\",\"token\":\"" + token +
           "\",\"have\":" + std::to_string(have) + "}";
}

std::string helloJoining(const std::string& room) {
    return "{\"type\":\"hello\",\"version\":2,\"room\":\"" + room + "\"}";
}

} // namespace server_testing
