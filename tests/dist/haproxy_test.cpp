// Three servers behind a real HAProxy, as dist/ lays them out for a host: each server started by the
// template unit's own command line (facetoface-server@b-PORT, @c-, @d-), HAProxy on the configuration of
// dist/haproxy/ with only its places and ports moved to the test's (haproxy_config.sh), all on loopback.
// Makers spread over the three, both seats of every room meet on the server that made it, a killed
// server ends only its own rooms and new ones avoid it, and a drained one finishes its games and takes
// no more.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server_fixture.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using server_testing::describe;
using server_testing::Message;
using server_testing::WsClient;
using Clock = std::chrono::steady_clock;

uint16_t freePort() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
    close(probe);
    return ntohs(address.sin_port);
}

// A program of the test's, its standard output and error into a file (HAProxy logs every request: a
// pipe no one reads would stop it), ended by its pid.
class Running {
  public:
    Running(const std::vector<std::string>& argv, std::string logPath) : log_(std::move(logPath)) {
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int none = open("/dev/null", O_RDONLY);
            if (out < 0 || none < 0) _exit(126);
            dup2(none, 0);
            dup2(out, 1);
            dup2(out, 2);
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE})
                std::signal(signal, SIG_DFL);
            sigset_t nothing;
            sigemptyset(&nothing);
            sigprocmask(SIG_SETMASK, &nothing, nullptr);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Running() {
        if (pid_ > 0) stop(SIGKILL);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    int pid() const { return pid_; }
    std::string log() const { return testing_support::readText(log_); }
    // Waits up to the time for the log to hold the text.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit) const {
        for (auto deadline = Clock::now() + limit; log().find(text) == std::string::npos;) {
            if (Clock::now() >= deadline || ended()) return log().find(text) != std::string::npos;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool ended() const {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        const_cast<Running*>(this)->status_ =
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        const_cast<Running*>(this)->pid_ = -1;
        return true;
    }
    // Waits up to the time for the end; its status, or -1 while it runs on.
    int waitForEnd(std::chrono::milliseconds limit) {
        for (auto deadline = Clock::now() + limit; !ended() && Clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
        return ended() ? status_ : -1;
    }
    int stop(int signal) {
        if (pid_ > 0) kill(pid_, signal);
        int status = waitForEnd(30s);
        if (status < 0) {
            kill(pid_, SIGKILL);
            status = waitForEnd(5s);
        }
        return status;
    }

  private:
    std::string log_;
    int pid_ = -1;
    int status_ = -1;
};

// The template unit's command line for the instance, as systemd runs it: its words (quoted as systemd
// quotes them), "%i" the instance and "%%" a "%", then "$$" a "$".
std::vector<std::string> unitCommand(const std::string& instance) {
    const std::string unit =
        testing_support::readText(std::string(FTF_SOURCE_DIR) + "/dist/facetoface-server@.service.in");
    std::smatch match;
    std::regex execStart("\nExecStart=([^\n]*)\n");
    if (!std::regex_search(unit, match, execStart)) throw std::runtime_error("the unit has no ExecStart");
    std::string line = match[1];
    const std::string program = testing_support::builtProgram("programs/server/facetoface-server");
    line.replace(line.find("@FTF_SERVER_PROGRAM@"), 20, program);
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        std::string word;
        if (line[at] == '\'' || line[at] == '"') {
            size_t end = line.find(line[at], at + 1);
            if (end == std::string::npos) throw std::runtime_error("an unclosed quote in " + line);
            word = line.substr(at + 1, end - at - 1);
            at = end + 1;
        } else {
            size_t end = std::min(line.find(' ', at), line.size());
            word = line.substr(at, end - at);
            at = end;
        }
        if (word.find('\\') != std::string::npos) throw std::runtime_error("a backslash in " + word);
        std::string specified, expanded;
        for (size_t i = 0; i < word.size(); ++i) {
            if (word[i] != '%') {
                specified += word[i];
            } else if (i + 1 < word.size() && word[i + 1] == '%') {
                specified += '%', ++i;
            } else if (i + 1 < word.size() && word[i + 1] == 'i') {
                specified += instance, ++i;
            } else {
                throw std::runtime_error("a specifier the test does not know in " + word);
            }
        }
        for (size_t i = 0; i < specified.size(); ++i) {
            if (specified[i] != '$') {
                expanded += specified[i];
            } else if (i + 1 < specified.size() && specified[i + 1] == '$') {
                expanded += '$', ++i;
            } else {
                throw std::runtime_error("a variable of systemd's in " + word);
            }
        }
        words.push_back(expanded);
    }
    return words;
}

std::string haproxyProgram() {
    try {
        return testing_support::toolOnPath("haproxy");
    } catch (const std::runtime_error&) {
        // Debian puts it among the administrator's commands, on root's PATH only.
        if (access("/usr/sbin/haproxy", X_OK) == 0) return "/usr/sbin/haproxy";
        throw;
    }
}

// The prefixes the three servers make codes with, as dist/haproxy/prefixes.map maps them.
const std::vector<std::string> prefixes = {"b", "c", "d"};

// A maker and a joiner through the balancer, seated and started.
struct Room {
    std::unique_ptr<WsClient> maker, joiner;
    std::string code;
    Message answer; // the maker's, to its hello
};

class Balanced : public ::testing::Test {
  protected:
    void SetUp() override {
        // A port another program takes between the probe and the start is tried once more.
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt)
            ready_ = start();
        ASSERT_TRUE(ready_) << "the servers and HAProxy did not start";
    }

    bool start() {
        servers_.clear();
        proxy_.reset();
        front_ = freePort();
        std::vector<std::string> ports;
        for (size_t i = 0; i < prefixes.size(); ++i) {
            serverPorts_[i] = freePort();
            ports.push_back(std::to_string(serverPorts_[i]));
            servers_.push_back(std::make_unique<Running>(unitCommand(prefixes[i] + "-" + ports.back()),
                                                         scratch_.file("server-" + prefixes[i] + ".log")));
        }
        for (size_t i = 0; i < prefixes.size(); ++i)
            if (!servers_[i]->waitForLog("listening on http://127.0.0.1:" + ports[i] + "/", 20s))
                return false;
        const auto made =
            testing_support::runProcess({testing_support::toolOnPath("bash"),
                                         std::string(FTF_SOURCE_DIR) + "/tests/dist/haproxy_config.sh",
                                         std::string(FTF_SOURCE_DIR) + "/dist/haproxy", scratch_.path(),
                                         std::to_string(front_), ports[0], ports[1], ports[2]},
                                        ".");
        EXPECT_EQ(made.status, 0) << made.err;
        proxy_ = std::make_unique<Running>(
            std::vector<std::string>{haproxyProgram(), "-db", "-f", scratch_.file("haproxy.cfg")},
            scratch_.file("haproxy.log"));
        for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            if (proxy_->ended()) return false;
            if (server_testing::httpStatus(server_testing::httpGet(front_, "/")) != 0) return true;
        }
        return false;
    }

    void TearDown() override {
        if (HasFailure() && proxy_) std::cerr << "HAProxy's log:\n" << proxy_->log();
    }

    // A room made through the balancer; its code empty when it was not, the answer saying why.
    Room make() {
        Room room;
        room.maker = std::make_unique<WsClient>(front_);
        if (!room.maker->open() || !room.maker->sendText(server_testing::helloMaking())) return room;
        room.answer = room.maker->read();
        if (room.answer.field("type") == "seated") room.code = room.answer.field("room");
        return room;
    }

    // The room joined through the balancer as the window and the page join, and played into: each seat's
    // binary message reaches the other.
    void joinAndPlay(Room& room) {
        room.joiner = std::make_unique<WsClient>(front_, "/ws?room=" + room.code);
        ASSERT_TRUE(room.joiner->open()) << room.code;
        ASSERT_TRUE(room.joiner->sendText(server_testing::helloJoining(room.code)));
        Message seated = room.joiner->read();
        ASSERT_EQ(seated.field("type"), "seated") << room.code << ": " << describe(seated);
        EXPECT_EQ(seated.field("seat"), "2");
        // Both answer their pings as they come, one message of each in turn, until the start.
        Message makerStart, joinerStart;
        for (int round = 0; round < 40 && (makerStart.kind == Message::Kind::Failed ||
                                           joinerStart.kind == Message::Kind::Failed);
             ++round)
            for (auto [client, start] :
                 {std::pair{room.maker.get(), &makerStart}, {room.joiner.get(), &joinerStart}}) {
                if (start->kind != Message::Kind::Failed) continue;
                Message message = client->read(5s);
                if (message.kind == Message::Kind::Text && message.field("type") == "ping")
                    client->sendText("{\"type\":\"pong\",\"n\":" + message.field("n") + "}");
                else
                    *start = message;
            }
        ASSERT_EQ(makerStart.field("type"), "start") << room.code << ": " << describe(makerStart);
        ASSERT_EQ(joinerStart.field("type"), "start") << room.code << ": " << describe(joinerStart);
        play(room);
    }

    static void play(Room& room) {
        const std::string keys("K\0\0\0\0\x1e", 6);
        ASSERT_TRUE(room.maker->sendBinary(keys));
        ASSERT_TRUE(room.joiner->sendBinary(keys));
        for (WsClient* client : {room.joiner.get(), room.maker.get()}) {
            Message got = client->readAnswering(5s);
            EXPECT_EQ(got.kind, Message::Kind::Binary) << room.code << ": " << describe(got);
            EXPECT_EQ(got.data, keys) << room.code;
        }
    }

    static void end(Room& room) {
        room.maker->closeNormally();
        if (room.joiner) room.joiner->closeNormally();
    }

    static std::string prefixOf(const std::string& code) { return code.substr(0, 1); }

    testing_support::ScratchDir scratch_;
    std::vector<std::unique_ptr<Running>> servers_;
    std::unique_ptr<Running> proxy_;
    uint16_t front_ = 0;
    uint16_t serverPorts_[3] = {};
    bool ready_ = false;
};

// Makers go to the server with the fewest connections, so the rooms spread, and the server whose rooms
// ended takes the next; every join reaches the server that made its room (any other would find no such
// room), and the game plays through.
TEST_F(Balanced, MakersSpreadOverTheServersAndEachRoomMeetsOnItsOwn) {
    std::vector<Room> rooms;
    std::map<std::string, int> made;
    for (int i = 0; i < 9; ++i) {
        rooms.push_back(make());
        ASSERT_FALSE(rooms.back().code.empty()) << describe(rooms.back().answer);
        ++made[prefixOf(rooms.back().code)];
    }
    for (const std::string& prefix : prefixes)
        EXPECT_GE(made[prefix], 2) << prefix << " made " << made[prefix] << " of 9 rooms";
    EXPECT_EQ(made.size(), prefixes.size());
    for (Room& room : rooms)
        joinAndPlay(room);
    // Two of b's rooms over: b now has the fewest connections, and takes the next two rooms.
    int over = 0;
    for (Room& room : rooms)
        if (prefixOf(room.code) == "b" && over < 2) {
            ++over;
            end(room);
        }
    ASSERT_EQ(over, 2);
    // The server writes a line as each room ends; HAProxy counts the connections as they close.
    auto endings = [&] {
        const std::string log = servers_[0]->log();
        int n = 0;
        for (size_t at = 0; (at = log.find(", ended after ", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    for (auto until = Clock::now() + 5s; endings() < 2 && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(endings(), 2) << servers_[0]->log();
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 2; ++i) {
        Room room = make();
        EXPECT_EQ(prefixOf(room.code), "b") << room.code;
    }
}

// A server that dies takes its own rooms with it, whose players are told by their connection's end; the
// other rooms play on, and every room made after it is made on the others, none refused.
TEST_F(Balanced, AKilledServerEndsOnlyItsOwnRoomsAndNewOnesAvoidIt) {
    std::vector<Room> rooms;
    for (int i = 0; i < 6; ++i) {
        rooms.push_back(make());
        ASSERT_FALSE(rooms.back().code.empty()) << describe(rooms.back().answer);
        joinAndPlay(rooms.back());
    }
    EXPECT_EQ(servers_[1]->stop(SIGKILL), 128 + SIGKILL);
    int ended = 0;
    for (Room& room : rooms) {
        if (prefixOf(room.code) != "c") {
            play(room);
            continue;
        }
        ++ended;
        for (WsClient* client : {room.maker.get(), room.joiner.get()}) {
            Message last = client->readAnswering(5s);
            EXPECT_TRUE(last.kind == Message::Kind::Closed || last.kind == Message::Kind::Failed)
                << room.code << ": " << describe(last);
        }
    }
    EXPECT_GE(ended, 1);
    // From the kill on, for a little over the health checks' time: the first makers find the server's
    // port closed and are sent on at once, the later ones find it out of the choice.
    int after = 0;
    for (auto until = Clock::now() + 2500ms; Clock::now() < until; ++after) {
        Room room = make();
        ASSERT_FALSE(room.code.empty()) << "maker " << after << " after the kill: " << describe(room.answer);
        EXPECT_NE(prefixOf(room.code), "c") << room.code;
        joinAndPlay(room);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(after, 5);
}

// A drained server is out of the makers' choice once its health check says so (and refuses a maker that
// comes before that), while its games play on and a room of its that waits still takes its partner,
// through the balancer; it ends by itself, status 0, once its last room is over.
TEST_F(Balanced, ADrainedServerFinishesItsGamesAndTakesNoNewRooms) {
    // With no connection anywhere, the servers take the makers in turn: a started room on each, then a
    // waiting one on each.
    std::vector<Room> started, waiting;
    for (int i = 0; i < 3; ++i) {
        started.push_back(make());
        ASSERT_FALSE(started.back().code.empty()) << describe(started.back().answer);
        joinAndPlay(started.back());
    }
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(make());
        ASSERT_FALSE(waiting.back().code.empty()) << describe(waiting.back().answer);
    }
    auto onD = [](std::vector<Room>& rooms) -> Room& {
        for (Room& room : rooms)
            if (prefixOf(room.code) == "d") return room;
        throw std::runtime_error("no room on d");
    };
    Room& playing = onD(started);
    Room& waitingOnD = onD(waiting);

    const auto drained = Clock::now();
    kill(servers_[2]->pid(), SIGUSR1);
    ASSERT_TRUE(servers_[2]->waitForLog("drain", 5s)) << servers_[2]->log();
    EXPECT_EQ(server_testing::httpStatus(server_testing::httpGet(serverPorts_[2], "/healthz")), 503);
    // Makers for a while: none is seated on d, and only those that came before HAProxy knew (its checks
    // take 1.5 s, a second more is left for a busy machine) are refused, with the drain's own close.
    int refusedLate = 0;
    for (auto until = drained + 3500ms; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
        Room room = make();
        if (room.code.empty()) {
            EXPECT_EQ(room.answer.code, 4011) << describe(room.answer);
            if (Clock::now() - drained > 2500ms) ++refusedLate;
            continue;
        }
        EXPECT_NE(prefixOf(room.code), "d") << room.code;
        end(room);
    }
    EXPECT_EQ(refusedLate, 0);
    play(playing);
    joinAndPlay(waitingOnD);
    EXPECT_EQ(servers_[2]->waitForEnd(0ms), -1) << "it ended with rooms open";
    end(playing);
    end(waitingOnD);
    EXPECT_EQ(servers_[2]->waitForEnd(10s), 0) << servers_[2]->log();
    // The others never drained.
    for (Room& room : started)
        if (prefixOf(room.code) != "d") play(room);
}

} // namespace
