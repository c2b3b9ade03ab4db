// The server against a hostile world while a game is played in another room: garbage, a 16 MB message,
// floods of messages, a thousand guessed room codes, requests that never end, paths that lead out. Each
// is refused as the protocol says, the server's memory stays bounded, and the game's frames all arrive,
// in order and none late.
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <thread>

#include "server_fixture.h"

using namespace server_testing;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

std::string keyFrame(uint32_t wait) {
    std::string frame = "K";
    for (int shift = 0; shift < 32; shift += 8)
        frame += static_cast<char>((wait >> shift) & 0xFF);
    frame += static_cast<char>(wait % 3 == 0 ? 0x11 : 0x91);
    return frame;
}

// Two players walking on at the game's pace, 50 frames a second each, each frame timed from its sending
// to its arrival at the partner.
class Game {
  public:
    explicit Game(Pair pair) : pair_(std::move(pair)) {
        thread_ = std::thread([this] { play(); });
    }
    ~Game() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Ends the game; false when a frame went missing or out of order.
    bool finish() {
        stop_ = true;
        thread_.join();
        return intact_;
    }
    Clock::duration worst() const { return worst_; }
    uint32_t waits() const { return waits_; }

  private:
    void play() {
        auto next = Clock::now();
        for (uint32_t wait = 0; !stop_; ++wait) {
            next += 20ms;
            std::this_thread::sleep_until(next);
            auto sent = Clock::now();
            if (!pair_.maker->sendBinary(keyFrame(wait)) || !pair_.joiner->sendBinary(keyFrame(wait))) break;
            for (WsClient* reader : {pair_.joiner.get(), pair_.maker.get()}) {
                Message got = reader->read(10s);
                if (got.kind != Message::Kind::Binary || got.data != keyFrame(wait)) {
                    ADD_FAILURE() << "wait " << wait << ": " << describe(got);
                    intact_ = false;
                    return;
                }
            }
            worst_ = std::max(worst_, Clock::now() - sent);
            waits_ = wait + 1;
        }
        pair_.maker->closeNormally();
    }

    Pair pair_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool intact_ = true;
    Clock::duration worst_{};
    uint32_t waits_ = 0;
};

// Connects, upgrades by hand, sends the bytes raw after the 101, and reads what comes back until the
// server closes (or the time is up).
std::string rawAfterUpgrade(uint16_t port, const std::string& bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(std::string(
                            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n")));
    std::string head;
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
    EXPECT_EQ(httpStatus(head), 101) << head;
    boost::system::error_code error;
    asio::write(socket, asio::buffer(bytes), error);
    std::string back = head.substr(head.find("\r\n\r\n") + 4);
    auto deadline = Clock::now() + 10s;
    socket.non_blocking(true);
    while (Clock::now() < deadline) {
        char chunk[4096];
        size_t n = socket.read_some(asio::buffer(chunk), error);
        if (error == asio::error::would_block) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (error) return back;
        back.append(chunk, n);
    }
    ADD_FAILURE() << "the server kept the garbage's connection open";
    return back;
}

TEST(Hostile, EachIsRefusedWhileAGameInAnotherRoomGoesOnInTime) {
    // A small quarantine, so that the sanitizer's own keeping of freed memory does not pass for growth.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + ":quarantine_size_mb=4").c_str(), 1);
    ServerProcess server(
        {"--request-timeout-ms", "500", "--guess-pause-ms", "1", "--guess-pause-max-ms", "16"});
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    const uint16_t port = server.port();
    Game game(startedPair(port));
    std::this_thread::sleep_for(200ms);
    const long before_KiB = server.peakResidentKiB();
    std::mt19937 random(17);
    auto garbage = [&](size_t size) {
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        return bytes;
    };

    // Garbage where HTTP was expected, and where WebSocket frames were.
    for (int i = 0; i < 20; ++i) {
        std::string answer = httpExchange(port, garbage(300) + "\r\n\r\n");
        EXPECT_TRUE(answer.empty() || httpStatus(answer) == 400) << answer.substr(0, 100);
    }
    for (int i = 0; i < 10; ++i) {
        std::string back = rawAfterUpgrade(port, garbage(2000));
        // Either a close frame (0x88) or the connection dropped; never a message for it.
        EXPECT_TRUE(back.empty() || static_cast<uint8_t>(back[0]) == 0x88) << static_cast<int>(back[0]);
    }
    for (int i = 0; i < 10; ++i) {
        WsClient client(port);
        client.sendBinary(garbage(500));
        EXPECT_EQ(client.readUntilClosed().code, 4006);
        WsClient text(port);
        text.sendText(std::string("{\"type\":") + std::to_string(i));
        EXPECT_EQ(text.readUntilClosed().code, 4006);
    }

    // 16 MB messages, four of them, each refused once it passes the limit.
    for (int i = 0; i < 4; ++i) {
        WsClient big(port);
        big.sendText(helloMaking());
        EXPECT_EQ(big.read().field("type"), "seated");
        big.sendBinary(std::string(16 * 1024 * 1024, 'x'), 20s);
        Message closed = big.readUntilClosed();
        EXPECT_EQ(closed.code, 1009) << describe(closed);
        EXPECT_EQ(closed.reason, "message too big");
    }

    // 10,000 messages a second: from one alone in its room, and from a seated player to its partner.
    {
        WsClient flood(port);
        flood.sendText(helloMaking());
        EXPECT_EQ(flood.read().field("type"), "seated");
        auto started = Clock::now();
        for (int i = 0; i < 10'000 && flood.sendText("{\"type\":\"pong\",\"n\":99}"); ++i)
            if (i % 10 == 9) std::this_thread::sleep_until(started + std::chrono::microseconds(100 * i));
        Message closed = flood.readUntilClosed();
        EXPECT_EQ(closed.code, 4003) << describe(closed);
        EXPECT_EQ(closed.reason, "too many messages");
    }
    {
        Pair flooding = startedPair(port);
        auto started = Clock::now();
        for (uint32_t i = 0; i < 10'000 && flooding.maker->sendBinary(keyFrame(i)); ++i)
            if (i % 10 == 9) std::this_thread::sleep_until(started + std::chrono::microseconds(100 * i));
        EXPECT_EQ(flooding.maker->readUntilClosed().code, 4003);
        Message partner = flooding.joiner->readUntilClosed();
        EXPECT_EQ(partner.code, 4010) << describe(partner);
    }

    // Requests that never end, fifty at once: each cut off.
    {
        asio::io_context io;
        std::vector<tcp::socket> slow;
        for (int i = 0; i < 50; ++i) {
            slow.emplace_back(io);
            slow.back().connect({asio::ip::make_address("127.0.0.1"), port});
            asio::write(slow.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Never: ")));
        }
        std::this_thread::sleep_for(1500ms);
        int cut = 0;
        for (tcp::socket& socket : slow) {
            socket.non_blocking(true);
            char byte;
            boost::system::error_code error;
            socket.read_some(asio::buffer(&byte, 1), error);
            cut += error == asio::error::eof || error == asio::error::connection_reset;
        }
        EXPECT_EQ(cut, 50);
    }

    // Paths that lead out.
    for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/out.txt",
                               "/up/secret.txt", "/etc/passwd", "/index.html%00"}) {
        std::string response = httpGet(port, target);
        EXPECT_EQ(response.find(FixturePage::secret), std::string::npos) << target;
        EXPECT_EQ(httpStatus(response), 404) << target;
    }

    // Nothing of the garbage, the big messages and the floods was held on to: a 16 MB message held whole
    // would take more than this on its own.
    const long peakAfterFloods_KiB = server.peakResidentKiB();
    EXPECT_LT(peakAfterFloods_KiB - before_KiB, 12 * 1024)
        << before_KiB << " KiB before, " << peakAfterFloods_KiB;

    // A thousand guessed codes from one address: the first few answered at once, then more and more
    // slowly, then refused outright, a right code included.
    WsClient maker(port);
    maker.sendText(helloMaking());
    std::string realRoom = maker.read().field("room");
    std::map<uint16_t, int> answers;
    Clock::duration slowest{};
    for (int i = 0; i < 1000; ++i) {
        std::string code;
        for (int c = 0; c < 12; ++c)
            code += "abcdefghijkmnpqrstuvwxyz23456789"[random() % 32];
        WsClient guesser(port);
        auto asked = Clock::now();
        guesser.sendText(helloJoining(code));
        Message closed = guesser.readUntilClosed();
        ++answers[closed.code];
        if (closed.code == 4002) slowest = std::max(slowest, Clock::now() - asked);
    }
    EXPECT_EQ(answers[4002], 30);
    EXPECT_EQ(answers[4008], 970);
    EXPECT_GE(slowest, 16ms); // the longest pause, as told
    WsClient rightCode(port);
    rightCode.sendText(helloJoining(realRoom));
    Message refused = rightCode.readUntilClosed();
    EXPECT_EQ(refused.code, 4008);
    EXPECT_EQ(refused.reason, "too many wrong room codes: wait a minute");
    EXPECT_TRUE(server.waitForLog("gave too many wrong room codes"));

    // The game went on the whole time: every frame, in order, none late.
    const long after_KiB = server.residentKiB();
    ASSERT_TRUE(game.finish());
    EXPECT_GT(game.waits(), 50u);
    EXPECT_LT(game.worst(), 200ms)
        << "the latest frame took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(game.worst()).count() << " ms";
    std::cout << "game: " << game.waits() << " waits, the latest frame "
              << std::chrono::duration_cast<std::chrono::microseconds>(game.worst()).count()
              << " us; the server's memory " << before_KiB << " KiB before, at most " << peakAfterFloods_KiB
              << " KiB through the floods, " << after_KiB << " KiB after a thousand more connections\n";
    EXPECT_LT(after_KiB - before_KiB, 32 * 1024);
    EXPECT_EQ(server.stop(SIGTERM).status, 0);
}

} // namespace
