// Hostile partners and clients against the real server, a game in another room going on at its pace:
// keys larger than a wait holds, a second set of pictures, floods of pongs and of empty continuation
// frames, a hundred rooms from one address, and four thousand connections each sending one big message,
// after which the server's memory returns near where it was.
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>

#include "server_fixture.h"

using namespace server_testing;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// A client frame as RFC 6455 writes it, masked with a key of zeros (so the payload reads as it is).
std::string clientFrame(uint8_t opcode, bool fin, const std::string& payload) {
    std::string frame(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    const size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
    }
    return frame + std::string(4, '\0') + payload;
}

// A WebSocket client of raw frames on a blocking socket, for many at once.
struct RawClient {
    tcp::socket socket;
    RawClient(asio::io_context& io, uint16_t port, const std::string& forwardedFor = "") : socket(io) {
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n";
        if (!forwardedFor.empty()) request += "X-Forwarded-For: " + forwardedFor + "\r\n";
        asio::write(socket, asio::buffer(request + "\r\n"));
        std::string head;
        const size_t end = asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
        if (httpStatus(head) != 101) throw std::runtime_error("no upgrade: " + head);
        // The read may have taken the first frames too (a refusal's close often comes in the same
        // segment as the upgrade): they are the start of what read() reads.
        early = head.substr(end);
    }
    bool send(const std::string& bytes) {
        boost::system::error_code error;
        asio::write(socket, asio::buffer(bytes), error);
        return !error;
    }
    // The next frame's opcode and payload (a close: its code then its reason); opcode -1 when the
    // connection ended.
    std::pair<int, std::string> read() {
        uint8_t head[2];
        if (!readExactly(head, 2)) return {-1, ""};
        uint64_t n = head[1] & 0x7F;
        if (n >= 126) {
            uint8_t ext[8];
            const size_t bytes = n == 126 ? 2 : 8;
            if (!readExactly(ext, bytes)) return {-1, ""};
            n = 0;
            for (size_t i = 0; i < bytes; ++i)
                n = n << 8 | ext[i];
        }
        std::string payload(n, '\0');
        if (!readExactly(payload.data(), n)) return {-1, ""};
        return {head[0] & 0x0F, payload};
    }

  private:
    std::string early;

    bool readExactly(void* into, size_t n) {
        const size_t kept = std::min(n, early.size());
        std::memcpy(into, early.data(), kept);
        early.erase(0, kept);
        if (kept == n) return true;
        boost::system::error_code error;
        return asio::read(socket, asio::buffer(static_cast<char*>(into) + kept, n - kept), error) == n - kept;
    }
};

std::string u32(uint32_t v) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((v >> shift) & 0xFF);
    return out;
}

std::string keysFrame(uint32_t wait, const std::string& bytes) {
    return "K" + u32(wait) + bytes;
}

// Two players in a room of their own at the game's pace, 50 keys frames a second each, each timed from
// its sending to its arrival.
class PacedGame {
  public:
    explicit PacedGame(uint16_t port) : pair_(startedPair(port)) {
        thread_ = std::thread([this] {
            auto next = Clock::now();
            for (uint32_t wait = 0; !stop_; ++wait) {
                next += 20ms;
                std::this_thread::sleep_until(next);
                const auto sent = Clock::now();
                const std::string frame = keysFrame(wait, wait % 3 == 0 ? "\x11" : "\x91");
                if (!pair_.maker->sendBinary(frame) || !pair_.joiner->sendBinary(frame)) break;
                for (WsClient* reader : {pair_.joiner.get(), pair_.maker.get()})
                    if (Message got = reader->read(10s);
                        got.kind != Message::Kind::Binary || got.data != frame) {
                        intact_ = false;
                        return;
                    }
                worst_ = std::max(worst_, Clock::now() - sent);
                waits_ = wait + 1;
            }
        });
    }
    ~PacedGame() {
        stop_ = true;
        thread_.join();
    }
    // Ends the game; false when a frame went missing, came out of order, or came 200 ms late.
    ::testing::AssertionResult keptItsPace() {
        // A second and a half of play at the least, whatever came before.
        const auto until = Clock::now() + 5s;
        while (waits_ < 75 && intact_ && Clock::now() < until)
            std::this_thread::sleep_for(20ms);
        stop_ = true;
        thread_.join();
        thread_ = std::thread([] {});
        const auto worst_ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst_).count();
        if (!intact_)
            return ::testing::AssertionFailure() << "a frame went missing after " << waits_ << " waits";
        if (waits_ < 50 || worst_ms >= 200)
            return ::testing::AssertionFailure() << waits_ << " waits, the latest " << worst_ms << " ms";
        return ::testing::AssertionSuccess() << waits_ << " waits, the latest " << worst_ms << " ms";
    }

  private:
    Pair pair_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> intact_{true};
    Clock::duration worst_{};
    std::atomic<uint32_t> waits_{0};
};

// The close code a raw client's connection ends with, reading on past anything else; 0 for none.
uint16_t closeCode(RawClient& client, std::string* reason = nullptr) {
    for (int frames = 0; frames < 100'000; ++frames) {
        auto [opcode, payload] = client.read();
        if (opcode < 0) return 0;
        if (opcode != 0x8) continue;
        if (payload.size() < 2) return 1005;
        if (reason) *reason = payload.substr(2);
        return static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 |
                                     static_cast<uint8_t>(payload[1]));
    }
    return 0;
}

// A raw client seated alone in a room it made.
std::unique_ptr<RawClient> seatedAlone(asio::io_context& io, uint16_t port,
                                       const std::string& forwardedFor = "") {
    auto client = std::make_unique<RawClient>(io, port, forwardedFor);
    client->send(clientFrame(0x1, true, helloMaking()));
    return client;
}

struct PartnerCase {
    const char* name;
    bool fromMaker;
    std::vector<std::string> frames;
    uint16_t code;
    const char* reason;
};

class HostilePartners : public ::testing::TestWithParam<PartnerCase> {};

// A seat that sends what the game never does is closed, and its partner told it was lost; the game of
// another room keeps its pace throughout.
TEST_P(HostilePartners, AreClosedByTheServerAndTheirPartnerToldWhileAnotherGameKeepsItsPace) {
    const PartnerCase& c = GetParam();
    ServerProcess server;
    PacedGame game(server.port());
    Pair pair = startedPair(server.port());
    WsClient& hostile = c.fromMaker ? *pair.maker : *pair.joiner;
    WsClient& partner = c.fromMaker ? *pair.joiner : *pair.maker;
    for (const std::string& frame : c.frames)
        if (!hostile.sendBinary(frame, 10s)) break;
    const Message closed = hostile.readUntilClosed();
    EXPECT_EQ(closed.code, c.code) << describe(closed);
    EXPECT_EQ(closed.reason, c.reason);
    Message told = partner.readUntilClosed();
    EXPECT_EQ(told.code, 4010) << describe(told);
    EXPECT_TRUE(game.keptItsPace());
}

const std::string noPictures = "P" + u32(0xFFFFFFFF) + u32(0xFFFFFFFF);

INSTANTIATE_TEST_SUITE_P(
    Server, HostilePartners,
    ::testing::Values(
        PartnerCase{"KeysOf130Kilobytes",
                    true,
                    {keysFrame(0, std::string(130'000, '\x11'))},
                    1009,
                    "message too big"},
        PartnerCase{"KeysPastAWait", false, {keysFrame(0, std::string(33, '\x48'))}, 1009, "message too big"},
        PartnerCase{"AHashTooLong", true, {"H" + u32(0) + std::string(9, '\0')}, 1009, "message too big"},
        PartnerCase{"ASecondSetOfPictures", true, {noPictures, noPictures}, 4006, "bad message"},
        PartnerCase{"PicturesFromTheJoiner", false, {noPictures}, 4006, "bad message"}),
    testing_support::caseName);

struct FloodCase {
    const char* name;
    std::string first, each; // raw frames: one, then the same one again and again
};

class Floods : public ::testing::TestWithParam<FloodCase> {};

// 10,000 frames a second of what carries no message: each counts as a message does, and the flood is
// closed as one of messages is.
TEST_P(Floods, OfFramesThatAreNoMessagesAreClosedAsTooMany) {
    ServerProcess server;
    PacedGame game(server.port());
    asio::io_context io;
    auto flooder = seatedAlone(io, server.port());
    ASSERT_EQ(flooder->read().first, 0x1) << "seated";
    ASSERT_TRUE(flooder->send(GetParam().first));
    const auto began = Clock::now();
    for (int i = 0; i < 30'000 && flooder->send(GetParam().each); ++i)
        if (i % 10 == 9) std::this_thread::sleep_until(began + std::chrono::microseconds(100 * i));
    std::string reason;
    EXPECT_EQ(closeCode(*flooder, &reason), 4003);
    EXPECT_EQ(reason, "too many messages");
    EXPECT_TRUE(game.keptItsPace());
}

INSTANTIATE_TEST_SUITE_P(Server, Floods,
                         ::testing::Values(FloodCase{"EmptyPongs", clientFrame(0xA, true, ""),
                                                     clientFrame(0xA, true, "")},
                                           FloodCase{"EmptyContinuations", clientFrame(0x2, false, ""),
                                                     clientFrame(0x0, false, "")}),
                         testing_support::caseName);

// One address takes no more than its share of the rooms and the connections (an IPv6 address counted by
// its /64), whoever else comes; a game in another room keeps its pace.
TEST(HostileClients, OneAddressTakesOnlyItsShareOfTheRooms) {
    ServerProcess server({"--trust-forwarded-for", "--max-rooms-per-address", "32"});
    PacedGame game(server.port());
    asio::io_context io;
    std::vector<std::unique_ptr<RawClient>> rooms;
    int seated = 0, refused = 0;
    std::string reason;
    for (int i = 0; i < 100; ++i) {
        // Half of them from another address of the same /64.
        rooms.push_back(seatedAlone(io, server.port(), i % 2 ? "2001:db8:5:6::1" : "2001:db8:5:6:a:b:c:d"));
        auto [opcode, payload] = rooms.back()->read();
        if (opcode == 0x1 && payload.find("\"seated\"") != std::string::npos) ++seated;
        if (opcode == 0x8 && payload.size() >= 2) {
            ++refused;
            reason = payload.substr(2);
            EXPECT_EQ(static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]), 4007);
        }
    }
    EXPECT_EQ(seated, 32);
    EXPECT_EQ(refused, 68);
    EXPECT_EQ(reason, "too many rooms from this address");
    auto other = seatedAlone(io, server.port(), "2001:db8:5:7::1");
    EXPECT_EQ(other->read().first, 0x1) << "another /64 makes its room";
    // A room that ends gives its maker one more.
    rooms.front().reset();
    std::this_thread::sleep_for(300ms);
    auto again = seatedAlone(io, server.port(), "2001:db8:5:6::1");
    EXPECT_EQ(again->read().first, 0x1);
    EXPECT_TRUE(game.keptItsPace());
}

TEST(HostileClients, OneAddressTakesOnlyItsShareOfTheConnections) {
    ServerProcess server({"--trust-forwarded-for", "--max-connections-per-address", "64"});
    PacedGame game(server.port());
    asio::io_context io;
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 64; ++i)
        held.push_back(std::make_unique<RawClient>(io, server.port(), "198.51.100.7"));
    RawClient past(io, server.port(), "198.51.100.7");
    std::string reason;
    EXPECT_EQ(closeCode(past, &reason), 4007);
    EXPECT_EQ(reason, "too many connections from this address");
    const auto asked = [&](const char* from) {
        return httpStatus(
            httpExchange(server.port(), std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: ") + from +
                                            "\r\nConnection: close\r\n\r\n"));
    };
    EXPECT_EQ(asked("198.51.100.7"), 503);
    EXPECT_EQ(asked("198.51.100.8"), 200) << "another address is served";
    held.pop_back();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(asked("198.51.100.7"), 200) << "a connection let go of is one more";
    EXPECT_TRUE(game.keptItsPace());
}

TEST(HostileClients, FourThousandConnectionsOfOneBigMessageEachLeaveTheServersMemoryNearItsBase) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < 8'400)
        GTEST_SKIP() << "8,400 open files are needed, the limit is " << files.rlim_max;
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + ":quarantine_size_mb=4").c_str(), 1);
    ServerProcess server(
        {"--max-rooms", "4096", "--max-messages-per-s", "100000", "--message-burst", "100000"});
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    asio::io_context io;
    std::vector<std::unique_ptr<RawClient>> clients;
    // A hello of 139,000 bytes: a room made from one message as large as a message may be.
    const std::string hello = R"({"type":"hello","version":2,"pad":")" + std::string(138'900, 'x') + "\"}";
    const std::string frame = clientFrame(0x1, true, hello);
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<RawClient>(io, server.port()));
        ASSERT_TRUE(clients.back()->send(frame));
        ASSERT_EQ(clients.back()->read().first, 0x1);
    }
    const long base_KiB = server.residentKiB();
    const auto began = Clock::now();
    for (int i = 20; i < 4'000; ++i) {
        clients.push_back(std::make_unique<RawClient>(io, server.port()));
        ASSERT_TRUE(clients.back()->send(frame)) << i;
        ASSERT_EQ(clients.back()->read().first, 0x1) << "connection " << i;
    }
    const long held_KiB = server.residentKiB();
    std::cout << "server: " << base_KiB << " KiB with 20 connections, " << held_KiB << " KiB with 4,000 ("
              << (held_KiB - base_KiB) * 1024 / 3'980 << " bytes more each), peak "
              << server.peakResidentKiB() << " KiB; made in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
              << " ms\n";
    EXPECT_LT(held_KiB - base_KiB, 3'980L * 48) << "more than 48 KiB held for each connection";
    clients.clear();
    EXPECT_EQ(server.stop(SIGTERM).status, 0);
}

} // namespace
