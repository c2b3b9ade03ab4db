// The relay as the wire carries it: a joiner of our own on a bare socket reads every byte the server sends
// it, so that a relayed frame is checked against the framing as written out by hand here, and a pong the
// WebSocket layer sends of its own accord is seen to fall between frames, never inside one, even when the
// kernel takes a frame only in part.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "server_fixture.h"

using namespace server_testing;

namespace {

using Clock = std::chrono::steady_clock;

struct Frame {
    uint8_t first = 0; // FIN, the reserved bits and the opcode
    std::string header;
    std::string payload;
};

// A client on a bare socket: it masks what it sends, as a client must, and reads frames whole.
class BareClient {
  public:
    explicit BareClient(uint16_t port, int receiveBuffer_bytes = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer_bytes > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_bytes, sizeof receiveBuffer_bytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos && receive(head, 1, 5s))
            ;
        open_ = httpStatus(head) == 101;
    }
    ~BareClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool open() const { return open_; }

    void sendFrame(uint8_t opcode, const std::string& payload) {
        const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
        std::string frame(1, static_cast<char>(0x80 | opcode));
        if (payload.size() <= 125) {
            frame += static_cast<char>(0x80 | payload.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xFF);
        }
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (size_t i = 0; i < payload.size(); ++i)
            frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        send(frame);
    }

    // The next frame whole, or nothing when the time is up or the connection ends.
    std::optional<Frame> readFrame(std::chrono::milliseconds limit = 5s) {
        auto deadline = Clock::now() + limit;
        auto need = [&](size_t n) {
            while (buffer_.size() < n)
                if (!receive(buffer_, n - buffer_.size(), deadline - Clock::now())) return false;
            return true;
        };
        if (!need(2)) return std::nullopt;
        size_t length = static_cast<uint8_t>(buffer_[1]) & 0x7F;
        size_t headerSize = length == 126 ? 4 : length == 127 ? 10 : 2;
        if (!need(headerSize)) return std::nullopt;
        if (length >= 126) {
            length = 0;
            for (size_t i = 2; i < headerSize; ++i)
                length = length << 8 | static_cast<uint8_t>(buffer_[i]);
        }
        if (!need(headerSize + length)) return std::nullopt;
        Frame frame{static_cast<uint8_t>(buffer_[0]), buffer_.substr(0, headerSize),
                    buffer_.substr(headerSize, length)};
        buffer_.erase(0, headerSize + length);
        return frame;
    }

    // Joins the room and answers the server's pings until it tells the start, answering the maker's
    // pings for it in between.
    bool join(const std::string& room, WsClient& maker) {
        sendFrame(0x1, helloJoining(room));
        bool started = false, makerStarted = false;
        for (int round = 0; round < 60 && !(started && makerStarted); ++round) {
            if (!started) {
                std::optional<Frame> frame = readFrame();
                if (!frame || frame->first != 0x81) return false;
                if (frame->payload.find("\"ping\"") != std::string::npos) {
                    std::string n = frame->payload.substr(frame->payload.find("\"n\":") + 4);
                    sendFrame(0x1, "{\"type\":\"pong\",\"n\":" + n.substr(0, n.find('}')) + "}");
                }
                started = frame->payload.find("\"start\"") != std::string::npos;
            }
            if (!makerStarted) {
                Message message = maker.read(5s);
                if (message.field("type") == "ping")
                    maker.sendText("{\"type\":\"pong\",\"n\":" + message.field("n") + "}");
                makerStarted = message.field("type") == "start";
            }
        }
        return started && makerStarted;
    }

  private:
    void send(const std::string& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }
    bool receive(std::string& into, size_t most, Clock::duration limit) {
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        pollfd ready{fd_, POLLIN, 0};
        if (wait_ms <= 0 || poll(&ready, 1, static_cast<int>(wait_ms)) != 1) return false;
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, std::min(most, sizeof chunk), 0);
        if (n <= 0) return false;
        into.append(chunk, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool open_ = false;
    std::string buffer_;
};

std::string bytesOf(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values)
        bytes += static_cast<char>(value);
    return bytes;
}

std::string patterned(size_t length, int seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i * 31 + static_cast<size_t>(seed) * 7);
    return bytes;
}

TEST(Relay, EachFrameGoesOutWholeWithTheShortestLengthItsSizeAllows) {
    ServerProcess server;
    auto maker = std::make_unique<WsClient>(server.port());
    maker->sendText(helloMaking());
    Message seated = maker->read();
    ASSERT_EQ(seated.field("type"), "seated") << describe(seated);
    BareClient joiner(server.port());
    ASSERT_TRUE(joiner.open());
    ASSERT_TRUE(joiner.join(seated.field("room"), *maker));

    // Each size at the edge of a length encoding: 7 bits, 16 bits, 64 bits (the pictures' message the
    // largest), all sent at once so that some wait behind others and some go straight out.
    const std::vector<std::pair<size_t, std::string>> cases = {
        {0, bytesOf({0x82, 0x00})},
        {1, bytesOf({0x82, 0x01})},
        {125, bytesOf({0x82, 0x7D})},
        {126, bytesOf({0x82, 0x7E, 0x00, 0x7E})},
        {65535, bytesOf({0x82, 0x7E, 0xFF, 0xFF})},
        {65536, bytesOf({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
        {131081, bytesOf({0x82, 0x7F, 0, 0, 0, 0, 0, 0x02, 0x00, 0x09})},
        {13, bytesOf({0x82, 0x0D})},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_TRUE(maker->sendBinary(patterned(cases[i].first, static_cast<int>(i))));
    for (size_t i = 0; i < cases.size(); ++i) {
        std::optional<Frame> frame = joiner.readFrame();
        ASSERT_TRUE(frame) << "frame " << i << " of " << cases[i].first << " bytes never came whole";
        EXPECT_EQ(frame->header, cases[i].second) << cases[i].first << " bytes";
        EXPECT_TRUE(frame->payload == patterned(cases[i].first, static_cast<int>(i))) << cases[i].first;
    }
}

TEST(Relay, APongFallsBetweenFramesWhenTheKernelTookAFrameOnlyInPart) {
    ServerProcess server;
    auto maker = std::make_unique<WsClient>(server.port());
    maker->sendText(helloMaking());
    Message seated = maker->read();
    ASSERT_EQ(seated.field("type"), "seated") << describe(seated);
    // A small receive buffer and nothing read for a while: past what the kernel holds for the joiner
    // (some 2.8 MB on loopback here) a send stops part way; the 3 MB sent stay well within what the
    // server keeps waiting for a reader (2 MiB) beyond that.
    BareClient joiner(server.port(), 4096);
    ASSERT_TRUE(joiner.open());
    ASSERT_TRUE(joiner.join(seated.field("room"), *maker));

    constexpr int frames = 100;
    constexpr size_t frame_bytes = 30'000;
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(maker->sendBinary(patterned(frame_bytes, i)));
        if (i == 96) {
            std::this_thread::sleep_for(100ms);
            joiner.sendFrame(0x9, "between frames");
            std::this_thread::sleep_for(100ms);
        }
    }
    int got = 0;
    bool pong = false;
    while (got < frames || !pong) {
        std::optional<Frame> frame = joiner.readFrame();
        ASSERT_TRUE(frame) << "after " << got << " frames" << (pong ? " and the pong" : "");
        if (frame->first == 0x8A) {
            EXPECT_FALSE(pong);
            EXPECT_EQ(frame->payload, "between frames");
            pong = true;
            continue;
        }
        ASSERT_EQ(frame->first, 0x82) << "after " << got << " frames";
        EXPECT_TRUE(frame->payload == patterned(frame_bytes, got)) << "frame " << got;
        ++got;
    }
    // And the relay goes on as before.
    ASSERT_TRUE(maker->sendBinary("K\x01\x02\x03\x04"));
    std::optional<Frame> last = joiner.readFrame();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->payload, "K\x01\x02\x03\x04");
}

// A watcher come late is sent the game so far in pieces of frames made beforehand: a pong of the WebSocket
// layer's goes between them as between relayed frames, never inside one, while the kernel holds back the
// rest of a piece (the 4 MB here are more than it holds for a reader that reads nothing).
TEST(Relay, APongFallsBetweenTheFramesOfAWatchersGameSoFar) {
    ServerProcess server;
    Pair pair = startedPair(server.port());
    constexpr int frames = 40;
    constexpr size_t frame_bytes = 100'000;
    const auto message = [](int i) { return "X" + patterned(frame_bytes, i); };
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(pair.maker->sendBinary(message(i)));
        ASSERT_EQ(pair.joiner->read().data.size(), frame_bytes + 1);
    }
    BareClient watcher(server.port(), 4096);
    ASSERT_TRUE(watcher.open());
    watcher.sendFrame(0x1, R"({"type":"hello","version":2,"watch":")" + pair.watchCode + "\"}");
    for (const char* text : {"\"watching\"", "\"start\""}) {
        std::optional<Frame> frame = watcher.readFrame();
        ASSERT_TRUE(frame && frame->first == 0x81);
        EXPECT_NE(frame->payload.find(text), std::string::npos) << frame->payload;
    }
    std::this_thread::sleep_for(200ms);
    watcher.sendFrame(0x9, "between frames");
    std::this_thread::sleep_for(100ms);
    int got = 0;
    bool pong = false;
    while (got < frames || !pong) {
        std::optional<Frame> frame = watcher.readFrame();
        ASSERT_TRUE(frame) << "after " << got << " frames" << (pong ? " and the pong" : "");
        if (frame->first == 0x8A) {
            EXPECT_FALSE(pong);
            EXPECT_EQ(frame->payload, "between frames");
            pong = true;
            continue;
        }
        ASSERT_EQ(frame->first, 0x82) << "after " << got << " frames";
        EXPECT_TRUE(frame->payload == "\1" + message(got)) << "frame " << got;
        ++got;
    }
    ASSERT_TRUE(pair.joiner->sendBinary("K\x01\x02\x03\x04"));
    std::optional<Frame> live = watcher.readFrame();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->payload, "\2K\x01\x02\x03\x04");
}

// A watcher behind that reads nothing is not dropped for the game it came to, however long, but the game
// that comes after it counts as unread, as it would for a watcher caught up: past 2 MiB of it, it is
// dropped, and the players play on.
TEST(Relay, AWatcherBehindThatReadsNothingIsDroppedForTheGameSinceItCameAlone) {
    ServerProcess server;
    Pair pair = startedPair(server.port());
    const auto play = [&](int messages) {
        for (int i = 0; i < messages; ++i) {
            ASSERT_TRUE(pair.maker->sendBinary("X" + patterned(100'000, i)));
            ASSERT_EQ(pair.joiner->read().data.size(), 100'001u);
        }
    };
    play(30);
    BareClient watcher(server.port(), 4096);
    ASSERT_TRUE(watcher.open());
    watcher.sendFrame(0x1, R"({"type":"hello","version":2,"watch":")" + pair.watchCode + "\"}");
    std::this_thread::sleep_for(500ms);
    const auto unread = [&] {
        const std::string metrics = httpBody(httpGet(server.port(), "/metrics"));
        return metrics.find("\nfacetoface_refusals_total{limit=\"unread\"} 1\n") != std::string::npos &&
               metrics.find("\nfacetoface_watchers 0\n") != std::string::npos;
    };
    EXPECT_FALSE(unread()) << "the game it came to, 3 MB, is no reason";
    play(10);
    EXPECT_FALSE(unread()) << "1 MB since it came is within what it may leave unread";
    play(30);
    EXPECT_TRUE(unread()) << httpBody(httpGet(server.port(), "/metrics"));
    ASSERT_TRUE(pair.joiner->sendBinary("K\x01\x02\x03\x04"));
    EXPECT_EQ(pair.maker->read().data, "K\x01\x02\x03\x04");
}

} // namespace
