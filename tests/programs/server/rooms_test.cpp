// The rooms as clients meet them, against the real server: making and joining, the measured start,
// the relay both ways, every refusal's close code and reason, a partner who goes, and the end on
// SIGTERM, SIGINT or SIGHUP.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <unistd.h>

#include "server_fixture.h"

using namespace server_testing;

namespace {

bool isCode(const std::string& room) {
    const std::string alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
    return room.size() == 12 && room.find_first_not_of(alphabet) == std::string::npos;
}

// A game's frame: its tag, the wait, and a few bytes that differ from frame to frame.
std::string keyFrame(uint32_t wait, int seat) {
    std::string frame = "K";
    for (int shift = 0; shift < 32; shift += 8)
        frame += static_cast<char>((wait >> shift) & 0xFF);
    for (uint32_t i = 0; i < wait % 4; ++i)
        frame += static_cast<char>(0x11 + seat * 0x80 + i);
    return frame;
}

TEST(Rooms, TwoPlayersMeetAndEveryFrameIsRelayedVerbatimBothWays) {
    ServerProcess server;
    Pair pair = startedPair(server.port());
    EXPECT_TRUE(isCode(pair.room)) << pair.room;
    EXPECT_EQ(pair.start.field("countdown_ms"), "3000");
    // The delay is the least that covers half the round trip and a margin, whatever the machine's load.
    double rtt_ms = std::stod(pair.start.field("rtt_ms"));
    EXPECT_GT(rtt_ms, 0);
    int delay = 1;
    while (delay * 20 <= rtt_ms / 2 + 10 && delay < 25)
        ++delay;
    EXPECT_EQ(pair.start.field("delay"), std::to_string(delay)) << pair.start.data;
    // The pictures (as large as a frame may be), then many waits' keys from each side, interleaved.
    std::string pictures = "P" + std::string(131'080, '\0');
    for (size_t i = 1; i < pictures.size(); ++i)
        pictures[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(pair.maker->sendBinary(pictures));
    Message got = pair.joiner->read();
    ASSERT_EQ(got.kind, Message::Kind::Binary) << describe(got);
    EXPECT_TRUE(got.data == pictures);
    constexpr uint32_t waits = 200;
    for (uint32_t wait = 0; wait < waits; ++wait) {
        ASSERT_TRUE(pair.maker->sendBinary(keyFrame(wait, 0)));
        ASSERT_TRUE(pair.joiner->sendBinary(keyFrame(wait, 1)));
    }
    for (uint32_t wait = 0; wait < waits; ++wait) {
        Message fromMaker = pair.joiner->read();
        ASSERT_EQ(fromMaker.data, keyFrame(wait, 0)) << "wait " << wait << ": " << describe(fromMaker);
        Message fromJoiner = pair.maker->read();
        ASSERT_EQ(fromJoiner.data, keyFrame(wait, 1)) << "wait " << wait << ": " << describe(fromJoiner);
    }
    // The maker leaves after its last frame: the joiner gets that frame, then the news, then the close.
    ASSERT_TRUE(pair.maker->sendBinary(keyFrame(waits, 0)));
    pair.maker->closeNormally();
    EXPECT_EQ(pair.joiner->read().data, keyFrame(waits, 0));
    EXPECT_EQ(pair.joiner->read().field("type"), "partner-left");
    Message closed = pair.joiner->read();
    EXPECT_EQ(closed.kind, Message::Kind::Closed);
    EXPECT_EQ(closed.code, 4009);
    EXPECT_EQ(closed.reason, "partner left");
    // One line for the room, with its round trip and delay and why it ended, and never its whole code.
    EXPECT_TRUE(server.waitForLog("seat 1 left"));
    std::string log = server.log();
    EXPECT_NE(
        log.find("with round trip " + pair.start.field("rtt_ms") + " ms and delay " + std::to_string(delay)),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find(pair.room), std::string::npos) << log;
    EXPECT_EQ(server.stop(SIGTERM).status, 0);
}

TEST(Rooms, ARelayDelayIsMeasuredCoveredByTheDelayAndKeepsEveryFrameInOrder) {
    ServerProcess server({"--relay-delay", "50+-20"});
    Pair pair = startedPair(server.port());
    // Each seat's pings were delayed once on their way out: R holds the one-way delay twice.
    double rtt_ms = std::stod(pair.start.field("rtt_ms"));
    EXPECT_GE(rtt_ms, 60);
    int delay = std::stoi(pair.start.field("delay"));
    EXPECT_GT(delay * 20, rtt_ms / 2 + 10) << pair.start.data;
    EXPECT_GE(delay, 3);
    // A burst, each frame drawing its own delay: all arrive, in order, none sooner than the least delay.
    auto sent = std::chrono::steady_clock::now();
    for (uint32_t wait = 0; wait < 40; ++wait)
        ASSERT_TRUE(pair.maker->sendBinary(keyFrame(wait, 0)));
    for (uint32_t wait = 0; wait < 40; ++wait) {
        Message got = pair.joiner->read();
        ASSERT_EQ(got.data, keyFrame(wait, 0)) << "wait " << wait << ": " << describe(got);
        if (wait == 0) {
            EXPECT_GE(std::chrono::steady_clock::now() - sent, 30ms);
        }
    }
    pair.joiner->closeNormally();
    EXPECT_EQ(pair.maker->readUntilClosed().code, 4009);
}

// A server that keeps no seat for a player lost, as every server did before seats were kept.
TEST(Rooms, APartnerWhoseConnectionBreaksIsLost) {
    ServerProcess server({"--reconnect-ms", "0"});
    Pair pair = startedPair(server.port());
    pair.joiner->drop();
    EXPECT_EQ(pair.maker->read().field("type"), "partner-lost");
    Message closed = pair.maker->read();
    EXPECT_EQ(closed.code, 4010) << describe(closed);
    EXPECT_EQ(closed.reason, "partner lost");
}

TEST(Rooms, APartnerThatReadsNothingIsDroppedBeforeItsFramesPileUp) {
    // What the room keeps of the game is held to what the kernel's buffers and the queue take.
    ServerProcess server({"--reconnect-ms", "0", "--max-game-bytes", "20000000"});
    Pair pair = startedPair(server.port());
    // The joiner reads nothing: the kernel's buffers fill, then the server's queue for it, and the
    // server lets it go rather than hold on to more.
    // Messages of no tag of the game's, which the server holds only to the size of any message.
    std::string frame = "X" + std::string(131'000, 'p');
    long before_KiB = server.residentKiB();
    Message news;
    for (int i = 0; i < 2000 && news.kind != Message::Kind::Closed; ++i) {
        if (!pair.maker->sendBinary(frame)) break;
        std::this_thread::sleep_for(6ms); // within the maker's rate
        if (i % 50 == 49 && server.log().find("read nothing") != std::string::npos) break;
    }
    EXPECT_TRUE(server.waitForLog("seat 2 lost: it read nothing")) << server.log();
    news = pair.maker->readUntilClosed();
    EXPECT_EQ(news.code, 4010) << describe(news);
    EXPECT_LT(server.residentKiB() - before_KiB, 32 * 1024);
}

TEST(Rooms, APartnerSilentTooLongIsLostAndTheSilentOneClosedIdle) {
    ServerProcess server({"--silence-ms", "300", "--reconnect-ms", "0"});
    Pair pair = startedPair(server.port());
    for (int i = 0; i < 8; ++i) { // the maker goes on sending, the joiner sends nothing
        pair.maker->sendBinary(keyFrame(static_cast<uint32_t>(i), 0));
        std::this_thread::sleep_for(50ms);
    }
    Message news = pair.maker->readUntilClosed();
    EXPECT_EQ(news.code, 4010) << describe(news);
    Message idle = pair.joiner->readUntilClosed();
    EXPECT_EQ(idle.code, 4005) << describe(idle);
    EXPECT_EQ(idle.reason, "idle");
}

struct Refusal {
    const char* name;
    std::vector<std::string> options;
    // What the client sends first, in order (binary when it starts with '\x01').
    std::vector<std::string> messages;
    uint16_t code;
    const char* reason;
};

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, AreCloseCodesWithReasons) {
    const Refusal& refusal = GetParam();
    ServerProcess server(refusal.options);
    WsClient client(server.port());
    ASSERT_TRUE(client.open());
    for (const std::string& message : refusal.messages) {
        if (!message.empty() && message[0] == '\x01')
            client.sendBinary(message.substr(1));
        else
            client.sendText(message);
    }
    Message closed = client.readUntilClosed();
    EXPECT_EQ(closed.kind, Message::Kind::Closed) << describe(closed);
    EXPECT_EQ(closed.code, refusal.code) << describe(closed);
    EXPECT_EQ(closed.reason, refusal.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, Refusals,
    testing::Values(
        // A client of the first version, which knew nothing of seats kept, and one of a later one.
        Refusal{"OlderVersion",
                {},
                {"{\"type\":\"hello\",\"version\":1}"},
                4000,
                "protocol version mismatch: this server speaks version 2"},
        Refusal{"LaterVersion",
                {},
                {"{\"type\":\"hello\",\"version\":3}"},
                4000,
                "protocol version mismatch: this server speaks version 2"},
        Refusal{"NoVersion",
                {},
                {"{\"type\":\"hello\"}"},
                4000,
                "protocol version mismatch: this server speaks version 2"},
        Refusal{"UnknownRoom", {}, {helloJoining("abcdefghijkm")}, 4002, "no such room"},
        Refusal{"MalformedRoom", {}, {helloJoining("../../etc")}, 4002, "no such room"},
        Refusal{"NoHelloInTime", {"--hello-timeout-ms", "200"}, {}, 4004, "no hello in time"},
        Refusal{"NotJson", {}, {"hello"}, 4006, "bad message"},
        Refusal{"NotAnObject", {}, {"[1,2]"}, 4006, "bad message"},
        Refusal{"NoType", {}, {"{\"version\":1}"}, 4006, "bad message"},
        Refusal{"UnknownType", {}, {"{\"type\":\"start\",\"delay\":1}"}, 4006, "bad message"},
        Refusal{"VersionNotANumber", {}, {"{\"type\":\"hello\",\"version\":\"1\"}"}, 4006, "bad message"},
        Refusal{"RollbackNotTrueOrFalse",
                {},
                {"{\"type\":\"hello\",\"version\":2,\"rollback\":\"yes\"}"},
                4006,
                "bad message"},
        Refusal{"BinaryBeforeHello", {}, {"\x01K\0\0\0\0"}, 4006, "bad message"},
        Refusal{"BinaryBeforeStart", {}, {helloMaking(), "\x01K\0\0\0\0"}, 4006, "bad message"},
        Refusal{"SecondHello", {}, {helloMaking(), helloMaking()}, 4006, "bad message"},
        Refusal{"LonelyRoom", {"--lonely-room-ms", "300"}, {helloMaking()}, 4005, "idle"},
        Refusal{"TooBig", {"--max-frame-bytes", "1000"}, {std::string(1001, ' ')}, 1009, "message too big"},
        Refusal{"TooMany",
                {"--max-messages-per-s", "10", "--message-burst", "3"},
                {helloMaking(), "{\"type\":\"pong\",\"n\":0}", "{\"type\":\"pong\",\"n\":1}",
                 "{\"type\":\"pong\",\"n\":2}"},
                4003,
                "too many messages"}),
    testing_support::caseName);

TEST(Rooms, AThirdPlayerIsToldTheRoomIsFull) {
    ServerProcess server;
    Pair pair = startedPair(server.port());
    WsClient third(server.port());
    third.sendText(helloJoining(pair.room));
    Message closed = third.readUntilClosed();
    EXPECT_EQ(closed.code, 4001) << describe(closed);
    EXPECT_EQ(closed.reason, "room full");
    // The two seated play on.
    pair.maker->sendBinary(keyFrame(0, 0));
    EXPECT_EQ(pair.joiner->read().data, keyFrame(0, 0));
}

TEST(Rooms, RoomsAndConnectionsAreCountedAgainstTheirLimits) {
    ServerProcess oneRoom({"--max-rooms", "1"});
    WsClient maker(oneRoom.port());
    maker.sendText(helloMaking());
    EXPECT_EQ(maker.read().field("type"), "seated");
    WsClient second(oneRoom.port());
    second.sendText(helloMaking());
    Message rooms = second.readUntilClosed();
    EXPECT_EQ(rooms.code, 4007) << describe(rooms);
    EXPECT_EQ(rooms.reason, "too many rooms");

    ServerProcess twoConnections({"--max-connections", "2"});
    WsClient first(twoConnections.port()), holding(twoConnections.port());
    ASSERT_TRUE(first.open() && holding.open());
    WsClient over(twoConnections.port());
    Message connections = over.readUntilClosed();
    EXPECT_EQ(connections.code, 4007) << describe(connections);
    EXPECT_EQ(connections.reason, "too many connections");
    EXPECT_EQ(httpStatus(httpGet(twoConnections.port(), "/")), 503);
}

// Every player told 1001 "server shutting down" on the signal, and the status 0.
void expectATidyEndOn(int signal) {
    ServerProcess server;
    Pair pair = startedPair(server.port());
    WsClient waiting(server.port());
    waiting.sendText(helloMaking());
    EXPECT_EQ(waiting.read().field("type"), "seated");
    WsClient silent(server.port());
    ASSERT_TRUE(silent.open());
    kill(server.pid(), signal);
    for (WsClient* client : {pair.maker.get(), pair.joiner.get(), &waiting, &silent}) {
        Message closed = client->readUntilClosed();
        EXPECT_EQ(closed.code, 1001) << describe(closed);
        EXPECT_EQ(closed.reason, "server shutting down");
    }
    testing_support::ProcessResult result = server.waitForEnd();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("the server stopped"), std::string::npos) << result.err;
}

TEST(Rooms, SigtermTellsEveryPlayerAndEndsWithStatusZero) {
    expectATidyEndOn(SIGTERM);
}

// Ctrl-C, or the terminal it runs in closed.
TEST(Rooms, SigintAndSighupEndItAsTidily) {
    for (int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        expectATidyEndOn(signal);
    }
}

TEST(Rooms, AHangUpIgnoredAtStartStaysIgnored) {
    // As nohup starts it.
    auto child = testing_support::startProcess(
        {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" --listen 127.0.0.1:0 --page /",
         testing_support::builtProgram("programs/server/facetoface-server")},
        "/");
    std::string err;
    for (int i = 0; i < 100 && err.find("listening on") == std::string::npos; ++i) {
        char buffer[512];
        ssize_t n = read(child.err, buffer, sizeof buffer);
        if (n <= 0) break;
        err.append(buffer, static_cast<size_t>(n));
    }
    kill(child.pid, SIGHUP);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(kill(child.pid, 0), 0) << "a hang-up ended it";
    kill(child.pid, SIGTERM);
    auto ended = testing_support::finishProcess(child, 30);
    EXPECT_EQ(ended.status, 0) << err << ended.err;
    EXPECT_NE((err + ended.err).find("stopping"), std::string::npos) << err << ended.err;
}

// Its log piped to a reader that is gone (| tee after tee ended, | logger): the ended room's line is lost,
// and the server lives on to serve the next room.
TEST(Rooms, ALogNobodyReadsAnyMoreIsPassedOverAndTheNextRoomIsServed) {
    auto child = testing_support::startProcess(
        {testing_support::builtProgram("programs/server/facetoface-server"), "--listen", "127.0.0.1:0"}, "/");
    std::string err;
    std::smatch port;
    const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)/\n");
    for (int i = 0; i < 100 && !std::regex_search(err, port, listening); ++i) {
        char buffer[512];
        ssize_t n = read(child.err, buffer, sizeof buffer);
        if (n <= 0) break;
        err.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_TRUE(std::regex_search(err, port, listening)) << err;
    auto portNumber = static_cast<uint16_t>(std::stoi(port[1]));
    close(child.err);
    child.err = open("/dev/null", O_RDONLY);
    {
        Pair ended = startedPair(portNumber);
        ended.maker->closeNormally();
        EXPECT_EQ(ended.joiner->readUntilClosed().code, 4009);
    }
    Pair next = startedPair(portNumber);
    ASSERT_EQ(next.start.field("type"), "start") << describe(next.start);
    ASSERT_TRUE(next.maker->sendBinary(keyFrame(0, 0)));
    EXPECT_EQ(next.joiner->read().data, keyFrame(0, 0));
    next.maker->closeNormally();
    EXPECT_EQ(next.joiner->readUntilClosed().code, 4009);
    kill(child.pid, SIGTERM);
    EXPECT_EQ(testing_support::finishProcess(child, 30).status, 0);
}

} // namespace
