// Seats kept for a broken connection and watchers of a game, against the real server: the partner told its
// partner is away and back, the seat taken back by its token on a new connection with every message missed
// and the game relayed on; a wrong token refused as a wrong room code and counted against the guesser; no
// token in the log; a page reloaded (its browser going away) keeping its seat and taking it back from the
// start, its own messages first; a seat nobody takes back in time ending the game for the partner; and a
// watcher by the room's watch code, caught up on both seats and then shown the game live, sending nothing
// of it; one come late to a game longer than a connection may leave unread sent the game so far as it
// reads, not dropped.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

using namespace server_testing;

namespace {

std::string keys(uint32_t wait, const std::string& bytes = "") {
    std::string frame = "K";
    for (int shift = 0; shift < 32; shift += 8)
        frame += static_cast<char>((wait >> shift) & 0xFF);
    return frame + bytes;
}

// A seat is kept only in the game, once the 3 s count down is over.
void pastTheCountDown() {
    std::this_thread::sleep_for(3100ms);
}

TEST(Reconnect, ADroppedSeatIsTakenBackByItsTokenWithWhatItMissedAndTheGameGoesOn) {
    ServerProcess server({"--free-guesses", "0", "--guess-pause-ms", "0", "--max-guesses", "2"});
    Pair pair = startedPair(server.port());
    ASSERT_EQ(pair.joinerToken.size(), 26u);
    ASSERT_TRUE(pair.maker->sendBinary(keys(0)));
    ASSERT_TRUE(pair.joiner->sendBinary(keys(0, "\x48")));
    EXPECT_EQ(pair.joiner->read().data, keys(0));
    EXPECT_EQ(pair.maker->read().data, keys(0, "\x48"));
    pastTheCountDown();
    pair.joiner->drop();
    Message away = pair.maker->read();
    EXPECT_EQ(away.field("type"), "partner-away") << describe(away);
    EXPECT_EQ(away.field("ms"), "30000");
    // The maker plays on into the seat's absence: two more waits, kept for the joiner.
    ASSERT_TRUE(pair.maker->sendBinary(keys(1, "\x11")));
    ASSERT_TRUE(pair.maker->sendBinary(keys(2)));

    std::string wrong = pair.joinerToken;
    wrong[3] = wrong[3] == 'a' ? 'b' : 'a';
    WsClient guesser(server.port());
    guesser.sendText(helloRejoining(pair.room, wrong, 1));
    Message refused = guesser.readUntilClosed();
    EXPECT_EQ(refused.code, 4002) << describe(refused);
    EXPECT_EQ(refused.reason, "no such room");

    WsClient back(server.port(), "/ws?room=" + pair.room);
    back.sendText(helloRejoining(pair.room, pair.joinerToken, 1));
    Message rejoined = back.read();
    EXPECT_EQ(rejoined.data, "{\"type\":\"rejoined\",\"seat\":2,\"yours\":1}");
    EXPECT_EQ(back.read().data, keys(1, "\x11"));
    EXPECT_EQ(back.read().data, keys(2));
    EXPECT_EQ(pair.maker->read().field("type"), "partner-back");
    ASSERT_TRUE(back.sendBinary(keys(1)));
    EXPECT_EQ(pair.maker->read().data, keys(1));

    // The guesser's one miss and a second: its joins are refused from then on, the right token too.
    WsClient again(server.port());
    again.sendText(helloRejoining(pair.room, wrong, 0));
    EXPECT_EQ(again.readUntilClosed().code, 4002);
    WsClient refusedNow(server.port());
    refusedNow.sendText(helloRejoining(pair.room, pair.joinerToken, 0));
    EXPECT_EQ(refusedNow.readUntilClosed().code, 4008);

    std::string metrics = httpBody(httpGet(server.port(), "/metrics"));
    EXPECT_NE(metrics.find("\nfacetoface_seats_kept_total 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nfacetoface_reconnects_total 1\n"), std::string::npos) << metrics;
    back.closeNormally();
    EXPECT_TRUE(server.waitForLog("seat 2 left"));
    for (const std::string& token : {pair.makerToken, pair.joinerToken, wrong})
        EXPECT_EQ(server.log().find(token), std::string::npos) << server.log();
}

TEST(Reconnect, APageReloadedKeepsItsSeatAndIsSentTheWholeGameItsOwnMessagesFirst) {
    ServerProcess server;
    Pair pair = startedPair(server.port());
    ASSERT_TRUE(pair.maker->sendBinary(keys(0, "\x11")));
    ASSERT_TRUE(pair.joiner->sendBinary(keys(0)));
    ASSERT_TRUE(pair.joiner->sendBinary(keys(1, "\x48")));
    EXPECT_EQ(pair.maker->read().data, keys(0));
    EXPECT_EQ(pair.maker->read().data, keys(1, "\x48"));
    pastTheCountDown();
    // The browser's close of a reloaded tab: its seat is kept, not given up as one who left.
    pair.joiner->closeGoingAway();
    EXPECT_EQ(pair.maker->read().field("type"), "partner-away");
    ASSERT_TRUE(pair.maker->sendBinary(keys(1)));

    const auto rejoining = [&](const std::string& mine) {
        return "{\"type\":\"hello\",\"version\":2,\"room\":\"" + pair.room + "\",\"token\":\"" +
               pair.joinerToken + "\",\"have\":0,\"mine\":" + mine + "}";
    };
    for (const char* bad : {"3", "-1", "0.5", "\"0\""}) {
        WsClient refused(server.port(), "/ws?room=" + pair.room);
        refused.sendText(rejoining(bad));
        EXPECT_EQ(refused.readUntilClosed().code, 4006) << "mine " << bad;
    }
    WsClient back(server.port(), "/ws?room=" + pair.room);
    back.sendText(rejoining("0"));
    Message rejoined = back.read();
    EXPECT_EQ(rejoined.data, "{\"type\":\"rejoined\",\"seat\":2,\"yours\":2,\"theirs\":2,\"delay\":" +
                                 pair.start.field("delay") + ",\"rtt_ms\":" + pair.start.field("rtt_ms") +
                                 "}");
    // In one batch: each message's u32 length, then the message.
    std::string batch;
    for (const std::string& kept : {keys(0), keys(1, "\x48"), keys(0, "\x11"), keys(1)})
        batch += std::string{static_cast<char>(kept.size()), 0, 0, 0} + kept;
    EXPECT_EQ(back.read().data, batch);
    EXPECT_EQ(pair.maker->read().field("type"), "partner-back");
    ASSERT_TRUE(back.sendBinary(keys(2)));
    EXPECT_EQ(pair.maker->read().data, keys(2));
    back.closeNormally();
    EXPECT_TRUE(server.waitForLog("seat 2 left"));
    EXPECT_EQ(server.log().find(pair.joinerToken), std::string::npos) << server.log();
}

TEST(Reconnect, ASeatNotTakenBackInTimeEndsTheGameSayingThePartnerDidNotComeBack) {
    // Longer than the count down's silence, the seat is kept longer than a player may be silent.
    ServerProcess server({"--reconnect-ms", "4000", "--silence-ms", "3500"});
    Pair pair = startedPair(server.port());
    pastTheCountDown();
    pair.maker->drop();
    EXPECT_EQ(pair.joiner->read().field("type"), "partner-away");
    // Silent while it waits, the joiner is not taken for idle.
    EXPECT_EQ(pair.joiner->read().field("type"), "partner-lost");
    Message closed = pair.joiner->read();
    EXPECT_EQ(closed.code, 4014) << describe(closed);
    EXPECT_EQ(closed.reason, "partner did not come back");
    EXPECT_TRUE(server.waitForLog("seat 1 lost and did not come back in 4.0 s")) << server.log();
    WsClient late(server.port());
    late.sendText(helloRejoining(pair.room, pair.makerToken, 0));
    EXPECT_EQ(late.readUntilClosed().code, 4002);
}

TEST(Watch, AWatcherCatchesUpOnBothSeatsSeesTheGameLiveAndMaySendNothingOfIt) {
    ServerProcess server;
    Pair pair = startedPair(server.port());
    ASSERT_EQ(pair.watchCode.size(), 12u);
    ASSERT_TRUE(pair.maker->sendBinary(keys(0, "\x11")));
    EXPECT_EQ(pair.joiner->read().data, keys(0, "\x11"));
    WsClient wrong(server.port(), "/ws?watch=" + pair.room);
    wrong.sendText(R"({"type":"hello","version":2})");
    EXPECT_EQ(wrong.readUntilClosed().code, 4002) << "a room's code is no watch code";
    WsClient watcher(server.port(), "/ws?watch=" + pair.watchCode);
    watcher.sendText(R"({"type":"hello","version":2,"watch":")" + pair.watchCode + "\"}");
    EXPECT_EQ(watcher.read().data, "{\"type\":\"watching\"}");
    EXPECT_EQ(watcher.read().data, pair.start.data);
    EXPECT_EQ(watcher.read().data, "\1" + keys(0, "\x11"));
    ASSERT_TRUE(pair.joiner->sendBinary(keys(0)));
    EXPECT_EQ(watcher.read().data, "\2" + keys(0));
    std::string metrics = httpBody(httpGet(server.port(), "/metrics"));
    EXPECT_NE(metrics.find("\nfacetoface_watchers 1\n"), std::string::npos) << metrics;
    watcher.sendBinary(keys(1));
    Message refused = watcher.readUntilClosed();
    EXPECT_EQ(refused.code, 4006) << describe(refused);
    // The players play on.
    ASSERT_TRUE(pair.maker->sendBinary(keys(1)));
    EXPECT_EQ(pair.joiner->read().data, keys(1));
}

TEST(Watch, AWatcherComeLateToAGameLongerThanAConnectionMayLeaveUnreadIsSentItAsItReads) {
    ServerProcess server;
    Pair pair = startedPair(server.port());
    // Over the 2 MiB a connection may leave unread: messages of a tag no game's, which the room keeps as
    // they came, each read by the partner.
    std::array<std::vector<std::string>, 2> sent;
    for (int i = 0; i < 20; ++i) {
        std::string big = "X" + std::string(120'000, static_cast<char>('a' + i));
        ASSERT_TRUE(pair.maker->sendBinary(big));
        ASSERT_EQ(pair.joiner->read().data, big);
        sent[0].push_back(big);
    }
    ASSERT_TRUE(pair.joiner->sendBinary(keys(0, "\x11")));
    ASSERT_EQ(pair.maker->read().data, keys(0, "\x11"));
    sent[1].push_back(keys(0, "\x11"));
    WsClient watcher(server.port(), "/ws?watch=" + pair.watchCode);
    watcher.sendText(R"({"type":"hello","version":2,"watch":")" + pair.watchCode + "\"}");
    EXPECT_EQ(watcher.read().data, "{\"type\":\"watching\"}");
    EXPECT_EQ(watcher.read().data, pair.start.data);
    std::this_thread::sleep_for(1s); // reading nothing meanwhile
    std::array<std::vector<std::string>, 2> got;
    for (size_t i = 0; i < sent[0].size() + sent[1].size(); ++i) {
        Message m = watcher.read();
        ASSERT_EQ(m.kind, Message::Kind::Binary) << describe(m);
        ASSERT_TRUE(m.data[0] == 1 || m.data[0] == 2);
        got[static_cast<size_t>(m.data[0] - 1)].push_back(m.data.substr(1));
    }
    EXPECT_EQ(got[0], sent[0]);
    EXPECT_EQ(got[1], sent[1]);
    ASSERT_TRUE(pair.maker->sendBinary(keys(0)));
    EXPECT_EQ(watcher.read().data, "\1" + keys(0)) << "then the game live";
    EXPECT_EQ(server.log().find("read nothing"), std::string::npos) << server.log();
}

} // namespace
