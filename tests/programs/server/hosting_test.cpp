// The server as a balancer in front of several servers meets it: codes that begin with the server's own
// prefix, a join that names its room in its request, the health check and the drain.
#include <csignal>
#include <gtest/gtest.h>

#include "server_fixture.h"

using namespace server_testing;

namespace {

bool isCode(const std::string& room) {
    const std::string alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
    return room.size() == 12 && room.find_first_not_of(alphabet) == std::string::npos;
}

std::string keyFrame(uint32_t wait) {
    std::string frame = "K";
    for (int shift = 0; shift < 32; shift += 8)
        frame += static_cast<char>((wait >> shift) & 0xFF);
    return frame;
}

// One of several servers behind a balancer that routes by the code's first character.
TEST(Hosting, APrefixedServerBeginsItsCodesWithItAndFindsNoRoomWithout) {
    ServerProcess server({"--room-prefix", "q"});
    Pair pair = startedPair(server.port());
    EXPECT_TRUE(pair.room.starts_with("q") && isCode(pair.room)) << pair.room;
    WsClient elsewhere(server.port());
    elsewhere.sendText(helloJoining("r" + pair.room.substr(1)));
    Message closed = elsewhere.readUntilClosed();
    EXPECT_EQ(closed.code, 4002) << describe(closed);
    EXPECT_EQ(closed.reason, "no such room");
}

// The join as a balancer sees it (/ws?room=CODE), as older clients make it (the code in the hello), or
// both, which must agree.
TEST(Hosting, AJoinNamesItsRoomInTheRequestTheHelloOrBothAlike) {
    ServerProcess server;
    struct Join {
        std::string target, hello;
        uint16_t closed;
        const char* reason;
    };
    for (bool inRequest : {true, false})
        for (bool inHello : {true, false}) {
            if (!inRequest && !inHello) continue;
            WsClient maker(server.port());
            maker.sendText(helloMaking());
            std::string room = maker.read().field("room");
            WsClient joiner(server.port(), inRequest ? "/ws?room=" + room : "/ws");
            joiner.sendText(inHello ? helloJoining(room) : helloMaking());
            Message seated = joiner.read();
            EXPECT_EQ(seated.field("seat"), "2") << inRequest << inHello << describe(seated);
            EXPECT_EQ(seated.field("room"), room);
        }
    WsClient maker(server.port());
    maker.sendText(helloMaking());
    std::string room = maker.read().field("room");
    for (const Join& join :
         {Join{"/ws?room=" + room, helloJoining("abcdefghijkm"), 4006,
               "the request and the hello name different rooms"},
          Join{"/ws?v=1&room=abcdefghijkm&room=" + room, helloMaking(), 4002, "no such room"},
          Join{"/ws?room=", helloMaking(), 4002, "no such room"}}) {
        WsClient joiner(server.port(), join.target);
        joiner.sendText(join.hello);
        Message closed = joiner.readUntilClosed();
        EXPECT_EQ(closed.code, join.closed) << join.target << ": " << describe(closed);
        EXPECT_EQ(closed.reason, join.reason);
    }
}

// Drained (SIGUSR1, as systemctl reload sends it), a server makes no room and says so to a balancer's
// health check, plays on the rooms it has (a join to one waiting too), and ends once the last is over.
TEST(Hosting, ADrainedServerPlaysItsRoomsOutMakesNoneAndEndsWithStatusZero) {
    ServerProcess server;
    EXPECT_EQ(httpStatus(httpGet(server.port(), "/healthz")), 200);
    Pair pair = startedPair(server.port());
    WsClient waiting(server.port());
    waiting.sendText(helloMaking());
    std::string room = waiting.read().field("room");
    kill(server.pid(), SIGUSR1);
    ASSERT_TRUE(server.waitForLog("draining"));
    EXPECT_EQ(httpStatus(httpGet(server.port(), "/healthz")), 503);
    WsClient maker(server.port());
    maker.sendText(helloMaking());
    Message refused = maker.readUntilClosed();
    EXPECT_EQ(refused.code, 4011) << describe(refused);
    EXPECT_EQ(refused.reason, "this server is draining: make the room on another");
    kill(server.pid(), SIGUSR1);
    WsClient joiner(server.port());
    joiner.sendText(helloJoining(room));
    EXPECT_EQ(joiner.read().field("seat"), "2");
    ASSERT_TRUE(pair.maker->sendBinary(keyFrame(0)));
    EXPECT_EQ(pair.joiner->read().data, keyFrame(0));
    pair.maker->closeNormally();
    EXPECT_EQ(pair.joiner->readUntilClosed().code, 4009);
    EXPECT_EQ(httpStatus(httpGet(server.port(), "/healthz")), 503) << "one room is still open";
    joiner.closeNormally();
    EXPECT_EQ(waiting.readUntilClosed().code, 4009);
    testing_support::ProcessResult ended = server.waitForEnd();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.err.find("drained: the last room is over"), std::string::npos) << ended.err;

    ServerProcess empty;
    kill(empty.pid(), SIGUSR1);
    EXPECT_EQ(empty.waitForEnd().status, 0) << "with no room open it ends at once";
}

} // namespace
