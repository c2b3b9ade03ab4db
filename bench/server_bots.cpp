// Bots for bench/server: N rooms of two players against a running facetoface-server, each player sending
// a K message every 20 ms (the game's pace) once its room has started, with the time it was sent inside.
// Prints one line: the rooms, the messages relayed a second, the latency from a bot's send to its
// partner's receipt (p50, p99, the most), the server's processor time (per cent of a core, per room) over
// the same window, read from /proc/PID/stat, and that time for one relayed message, split into the
// server's own (user: our code and the libraries) and the kernel's (system calls, and on loopback the
// delivery into the receiving socket), then the whole of it once more as the scheduler counts it to the
// nanosecond (/proc/PID/schedstat, the main thread's: the whole of a relay of one thread, as both of
// bench/server's are; the split is counted in the kernel's ticks of 10 ms, too coarse for a ratio of two
// relays at light loads). The server may be any relay that speaks to the bots as ours does.
// With WATCHERS, every room has that many watchers besides (by the room's watch code: the server's alone),
// each reading all; the line then ends with the frames the watchers were sent a second and their latency
// (p50, p99). With flood, one room more plays beside the others, its players not counted: its maker sends
// a message of 100 KB every 40 ms besides its keys (no game's, which the room keeps as it came). With
// slow, that room has a watcher besides, on a receive buffer of 4 KB, that never reads after its hello, so
// that it passes what a connection may leave unread within seconds; the line then ends with how long
// after its hello the server dropped it (its refusals for unread bytes, read from /metrics), or -1 if it
// did not.
//   bench_server_bots PORT SERVER_PID ROOMS SECONDS THREADS [WATCHERS [flood|slow]]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "control.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::atomic<bool> measuring{false}, stopping{false};
std::atomic<int> roomsStarted{0}, watchersStarted{0}, failures{0};
std::atomic<uint64_t> relayed{0};

// One for each polling thread. The lock is for the main thread, which gathers the samples while
// late messages may still be arriving.
struct Samples {
    std::mutex mutex;
    std::vector<int64_t> latency_ns;
};

// A player (or, watching, a watcher: its frames each after its seat's byte, and it sends nothing of the
// game); samples: where the latency of what it is sent goes (none: not counted).
class Bot : public std::enable_shared_from_this<Bot> {
  public:
    Bot(asio::io_context& io, Samples* samples, std::mt19937& random, bool watching = false)
        : ws_(io), timer_(io), samples_(samples), random_(random), watching_(watching) {}

    // Sends a message of 100 KB every other wait besides its keys, each in one frame (as a browser does),
    // or the frames would pass what the server lets a connection send a second.
    void flood() {
        flood_ = true;
        ws_.auto_fragment(false);
    }

    // onSeated is told the room's code and its watch code.
    void connect(const tcp::endpoint& server, std::string target, std::string hello,
                 std::function<void(const std::string&, const std::string&)> onSeated) {
        onSeated_ = std::move(onSeated);
        beast::get_lowest_layer(ws_).async_connect(
            server, [self = shared_from_this(), target, hello](beast::error_code error) {
                if (error) return self->fail("connect: " + error.message());
                beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true));
                self->ws_.async_handshake("127.0.0.1", target, [self, hello](beast::error_code error) {
                    if (error) return self->fail("handshake: " + error.message());
                    self->send(hello, false);
                    self->read();
                });
            });
    }

    // Must run on the bot's own thread. Cancelling the timer ends the tick chain, and closed_
    // keeps a second call from starting another close.
    void stop() {
        timer_.cancel();
        if (!closed_) {
            closed_ = true;
            ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
        }
    }

  private:
    // Errors after stopping is set come from the shutdown itself and don't count. Before that each
    // one counts, though only the first five are printed, and one is enough to make the exit
    // status 1.
    void fail(const std::string& what) {
        if (stopping) return;
        if (failures++ < 5) std::cerr << "bench_server_bots: " << what << "\n";
    }

    // Keeps one read outstanding: the next starts only after onMessage has emptied the buffer. A
    // close by the websocket protocol ends the chain without counting as a failure.
    void read() {
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code error, size_t) {
            if (error) {
                if (error != websocket::error::closed) self->fail("read: " + error.message());
                return;
            }
            self->onMessage();
            self->read();
        });
    }

    void onMessage() {
        std::string data = beast::buffers_to_string(in_.data());
        in_.consume(in_.size());
        if (!ws_.got_text()) {
            const size_t at = watching_ ? 1 : 0; // a watcher's frames begin with their seat
            if (data.size() >= at + 13 && data[at] == 'K' && measuring && samples_) {
                int64_t sent_ns = 0;
                std::memcpy(&sent_ns, data.data() + at + 5, 8);
                int64_t now_ns = Clock::now().time_since_epoch().count();
                std::lock_guard lock(samples_->mutex);
                samples_->latency_ns.push_back(now_ns - sent_ns);
                ++relayed;
            }
            return;
        }
        auto message = server::parseFlatObject(data);
        if (!message || !message->count("type")) return fail("unreadable: " + data);
        const std::string& type = message->at("type").text;
        if (type == "seated") {
            const auto watch = message->find("watch");
            if (onSeated_)
                onSeated_(message->at("room").text, watch == message->end() ? "" : watch->second.text);
        } else if (type == "watching" && watching_) {
        } else if (type == "start" && watching_) {
            ++watchersStarted;
        } else if (type == "ping") {
            send("{\"type\":\"pong\",\"n\":" + std::to_string(static_cast<int>(message->at("n").number)) +
                     "}",
                 false);
        } else if (type == "start") {
            ++roomsStarted;
            // The players' waits fall anywhere in the 20 ms, as two machines' would.
            next_ = Clock::now() +
                    std::chrono::microseconds(std::uniform_int_distribution<int>(0, 19'999)(random_));
            tick();
        } else {
            fail("told " + data);
        }
    }

    void tick() {
        timer_.expires_at(next_);
        timer_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (error || stopping) return;
            self->next_ += std::chrono::milliseconds(20);
            std::string frame(13, '\0');
            frame[0] = 'K';
            std::memcpy(frame.data() + 1, &self->wait_, 4);
            int64_t now_ns = Clock::now().time_since_epoch().count();
            std::memcpy(frame.data() + 5, &now_ns, 8);
            if (self->flood_ && self->wait_ % 2 == 0) self->send("X" + std::string(100'000, '\x5a'), true);
            ++self->wait_;
            self->send(std::move(frame), true);
            self->tick();
        });
    }

    void send(std::string message, bool binary) {
        out_.push_back({std::move(message), binary});
        // A websocket stream allows one write at a time. A size of 1 means nothing was in flight;
        // otherwise the handler of the running write gets to this message.
        if (out_.size() == 1) write();
    }

    // The front message stays in the queue until its write completes, because the buffer points at
    // its bytes; push_back on a deque leaves existing elements where they are.
    void write() {
        ws_.binary(out_.front().second);
        ws_.async_write(asio::buffer(out_.front().first),
                        [self = shared_from_this()](beast::error_code error, size_t) {
                            if (error) return self->fail("write: " + error.message());
                            self->out_.pop_front();
                            if (!self->out_.empty()) self->write();
                        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer timer_;
    Samples* samples_;
    std::mt19937& random_;
    bool watching_ = false, flood_ = false;
    beast::flat_buffer in_;
    std::deque<std::pair<std::string, bool>> out_;
    std::function<void(const std::string&, const std::string&)> onSeated_;
    Clock::time_point next_;
    uint32_t wait_ = 0;
    bool closed_ = false;
};

int connectTo(uint16_t port, int receiveBuffer_bytes = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receiveBuffer_bytes > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_bytes, sizeof receiveBuffer_bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the socket brings until the text is in it, the connection ends or 5 s are up.
std::string receiveUntil(int fd, const std::string& text) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.find(text) == std::string::npos && Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) != 1) continue;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

void sendAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// A watcher on a bare socket with a small receive buffer that reads nothing after the server's answer to
// its upgrade: the socket, or -1.
int slowWatcher(uint16_t port, const std::string& watch) {
    int fd = connectTo(port, 4096);
    if (fd < 0) return -1;
    sendAll(fd, "GET /ws?watch=" + watch +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    if (receiveUntil(fd, "\r\n\r\n").find(" 101 ") == std::string::npos) {
        close(fd);
        return -1;
    }
    const std::string hello = "{\"type\":\"hello\",\"version\":2,\"watch\":\"" + watch + "\"}";
    std::string frame{'\x81', static_cast<char>(0x80 | hello.size()), 0, 0, 0, 0}; // a mask of zeros
    sendAll(fd, frame + hello);
    return fd;
}

// The server's count of connections dropped for leaving too much unread, from /metrics; -1 if unread.
long unreadRefusals(uint16_t port) {
    int fd = connectTo(port);
    if (fd < 0) return -1;
    sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string name = "facetoface_refusals_total{limit=\"unread\"} ";
    std::string response = receiveUntil(fd, "\nfacetoface_refusals_total{limit=\"lonely_room\"}");
    close(fd);
    const size_t at = response.find(name);
    return at == std::string::npos ? -1 : std::stol(response.substr(at + name.size()));
}

struct ProcessorTime {
    double user_s = 0, system_s = 0;
    double run_s = -1; // the scheduler's count, where the kernel keeps one
};

ProcessorTime processorTime(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    ProcessorTime time;
    auto tick_s = 1 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) time.user_s = std::stod(field) * tick_s;
        if (i == 15) time.system_s = std::stod(field) * tick_s;
    }
    std::ifstream schedule("/proc/" + std::to_string(pid) + "/schedstat");
    double run_ns = 0;
    if (schedule >> run_ns) time.run_s = run_ns / 1e9;
    return time;
}

// Nearest rank, on samples already sorted: for 150 of them and p = 0.99, 148.5 rounds up to rank
// 149, which is index 148. The lower bound of 1 keeps p = 0 from reaching before the start.
double percentile(const std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[std::max<size_t>(rank, 1) - 1]);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6 || argc > 8 ||
        (argc == 8 && std::string(argv[7]) != "slow" && std::string(argv[7]) != "flood")) {
        std::cerr
            << "usage: bench_server_bots PORT SERVER_PID ROOMS SECONDS THREADS [WATCHERS [flood|slow]]\n";
        return 64;
    }
    auto port = static_cast<uint16_t>(std::stoi(argv[1]));
    int serverPid = std::stoi(argv[2]);
    int rooms = std::stoi(argv[3]);
    double seconds = std::stod(argv[4]);
    int threads = std::max(1, std::stoi(argv[5]));
    const int watchers = argc >= 7 ? std::max(0, std::stoi(argv[6])) : 0;
    const bool flood = argc == 8, slow = flood && std::string(argv[7]) == "slow";
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<std::unique_ptr<std::mt19937>> randoms;
    std::vector<std::unique_ptr<Samples>> samples, watcherSamples;
    std::vector<std::vector<std::shared_ptr<Bot>>> bots(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        ios.push_back(std::make_unique<asio::io_context>(1));
        randoms.push_back(std::make_unique<std::mt19937>(static_cast<unsigned>(t + 1)));
        samples.push_back(std::make_unique<Samples>());
        watcherSamples.push_back(std::make_unique<Samples>());
    }
    // The flooded room's watch code, once its maker is seated.
    std::mutex floodedMutex;
    std::string floodedWatch;
    for (int room = 0; room < rooms + (flood ? 1 : 0); ++room) {
        const bool flooded = room == rooms;
        auto t = static_cast<size_t>(room % threads);
        asio::io_context& io = *ios[t];
        auto maker = std::make_shared<Bot>(io, flooded ? nullptr : samples[t].get(), *randoms[t]);
        auto joiner = std::make_shared<Bot>(io, flooded ? nullptr : samples[t].get(), *randoms[t]);
        if (flooded) maker->flood();
        bots[t].push_back(maker);
        bots[t].push_back(joiner);
        std::vector<std::shared_ptr<Bot>> watching;
        for (int w = 0; w < (flooded ? 0 : watchers); ++w) {
            watching.push_back(std::make_shared<Bot>(io, watcherSamples[t].get(), *randoms[t], true));
            bots[t].push_back(watching.back());
        }
        // The joiner names its room in the request as the window and the page do, so that a balancer in
        // front of several servers sends it to the maker's; so does a watcher its watch code.
        maker->connect(server, "/ws", "{\"type\":\"hello\",\"version\":2}",
                       [joiner, watching, server, flooded, &floodedMutex,
                        &floodedWatch](const std::string& code, const std::string& watch) {
                           joiner->connect(server, "/ws?room=" + code,
                                           "{\"type\":\"hello\",\"version\":2,\"room\":\"" + code + "\"}",
                                           nullptr);
                           for (auto& watcher : watching)
                               watcher->connect(
                                   server, "/ws?watch=" + watch,
                                   "{\"type\":\"hello\",\"version\":2,\"watch\":\"" + watch + "\"}", nullptr);
                           if (flooded) {
                               std::lock_guard lock(floodedMutex);
                               floodedWatch = watch;
                           }
                       });
    }
    const int players = 2 * (rooms + (flood ? 1 : 0));
    std::vector<std::thread> running;
    for (auto& io : ios)
        running.emplace_back([&io] {
            // Polled, never asleep: on loopback the kernel makes whoever sends wake the receiver, which
            // would charge the server for waking the bots, a cost no client across a network puts on it.
            auto work = asio::make_work_guard(*io);
            while (!io->stopped())
                io->poll();
        });

    auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((roomsStarted < players || watchersStarted < rooms * watchers) && Clock::now() < deadline &&
           failures == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool allStarted = roomsStarted == players && watchersStarted == rooms * watchers;
    if (allStarted) {
        std::this_thread::sleep_for(std::chrono::seconds(2)); // every bot at its pace
        // The slow watcher comes as the measuring begins, and is watched for its drop throughout.
        int slowSocket = -1;
        long unreadBefore = 0;
        double dropped_s = -1;
        if (slow) {
            unreadBefore = unreadRefusals(port);
            std::lock_guard lock(floodedMutex);
            slowSocket = slowWatcher(port, floodedWatch);
            if (slowSocket < 0) std::cerr << "bench_server_bots: the slow watcher was not let in\n";
        }
        ProcessorTime before = processorTime(serverPid);
        auto started = Clock::now();
        measuring = true;
        for (auto end = started + std::chrono::duration<double>(seconds); Clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (slowSocket >= 0 && dropped_s < 0 && unreadRefusals(port) > unreadBefore)
                dropped_s = std::chrono::duration<double>(Clock::now() - started).count();
        }
        measuring = false;
        if (slowSocket >= 0) close(slowSocket);
        double wall_s = std::chrono::duration<double>(Clock::now() - started).count();
        ProcessorTime after = processorTime(serverPid);
        double user_s = after.user_s - before.user_s, system_s = after.system_s - before.system_s;
        double cpu_s = user_s + system_s;
        double run_s = before.run_s >= 0 && after.run_s >= 0 ? after.run_s - before.run_s : cpu_s;
        std::vector<int64_t> all;
        for (auto& s : samples) {
            std::lock_guard lock(s->mutex);
            all.insert(all.end(), s->latency_ns.begin(), s->latency_ns.end());
        }
        std::sort(all.begin(), all.end());
        double load = 100 * cpu_s / wall_s;
        double perMessage_us = all.empty() ? 0 : 1e6 / static_cast<double>(all.size());
        std::printf("%6d %8.0f %9.0f %9.0f %9.0f %8.1f %%  %9.3f %% %8.2f %8.2f %8.2f", rooms,
                    static_cast<double>(all.size()) / wall_s, percentile(all, 0.5) / 1000,
                    percentile(all, 0.99) / 1000, all.empty() ? 0 : static_cast<double>(all.back()) / 1000,
                    load, load / rooms, user_s * perMessage_us, system_s * perMessage_us,
                    run_s * perMessage_us);
        if (watchers > 0 || flood) {
            std::vector<int64_t> watched;
            for (auto& s : watcherSamples) {
                std::lock_guard lock(s->mutex);
                watched.insert(watched.end(), s->latency_ns.begin(), s->latency_ns.end());
            }
            std::sort(watched.begin(), watched.end());
            std::printf(" %9.0f %9.0f %9.0f", static_cast<double>(watched.size()) / wall_s,
                        percentile(watched, 0.5) / 1000, percentile(watched, 0.99) / 1000);
        }
        if (slow) std::printf(" %6.1f", dropped_s);
        std::printf("\n");
    }
    stopping = true;
    for (size_t t = 0; t < ios.size(); ++t)
        asio::post(*ios[t], [&bots, t] {
            for (auto& bot : bots[t])
                bot->stop();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto& io : ios)
        io->stop();
    for (auto& thread : running)
        thread.join();
    if (!allStarted) {
        std::cerr << "bench_server_bots: only " << roomsStarted / 2 << " of " << players / 2 << " rooms and "
                  << watchersStarted << " of " << rooms * watchers << " watchers started\n";
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
