// GET /metrics as a host's monitoring reads it: Prometheus's own checker takes it without a complaint, and
// its counts follow a scripted game, a refused player and a room that never started.
#include <gtest/gtest.h>
#include <regex>
#include <thread>

#include "server_fixture.h"

using namespace server_testing;

namespace {

// The value of the sample so named ("facetoface_rooms_open", "facetoface_refusals_total{limit=\"rooms\"}"),
// or -1 when there is none.
double sample(const std::string& metrics, const std::string& name) {
    size_t at = metrics.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stod(metrics.substr(at + name.size() + 2));
}

// What promtool says of the metrics: its status and everything it wrote.
std::pair<int, std::string> promtoolCheck(const std::string& metrics) {
    testing_support::ScratchDir scratch;
    std::vector<uint8_t> bytes(metrics.begin(), metrics.end());
    testing_support::writeBytes(scratch.file("metrics.txt"), bytes);
    auto checked =
        testing_support::runProcess({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"",
                                     testing_support::toolOnPath("promtool"), scratch.file("metrics.txt")},
                                    "/");
    return {checked.status, checked.out + checked.err};
}

TEST(Metrics, PassPromtoolsCheckAndFollowAScriptedGame) {
    ServerProcess server({"--max-frame-bytes", "1000"});
    auto scrape = [&] {
        std::string response = httpGet(server.port(), "/metrics");
        EXPECT_EQ(httpStatus(response), 200) << response;
        EXPECT_EQ(httpHeader(response, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        // Appended, not added: GCC 12 at -O3 warns of an overlap in "\n" + std::string.
        return std::string("\n").append(httpBody(response));
    };
    std::string before = scrape();
    auto [status, said] = promtoolCheck(before.substr(1));
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "");
    EXPECT_EQ(sample(before, "facetoface_rooms_open"), 0);
    EXPECT_EQ(sample(before, "facetoface_watchers"), 0);
    EXPECT_EQ(sample(before, "facetoface_rooms_between_games"), 0);

    Pair pair = startedPair(server.port());
    std::string playing = scrape();
    EXPECT_EQ(sample(playing, "facetoface_rooms_open"), 1);
    EXPECT_EQ(sample(playing, "facetoface_players_seated"), 2);
    EXPECT_EQ(sample(playing, "facetoface_games_started_total"), 1);
    // Three waits' keys from the maker, two from the joiner: 5 + 6 + 7 and 5 + 9 bytes.
    size_t bytes = 0;
    for (const std::string& frame : {std::string("K\0\0\0\0", 5), std::string("K\1\0\0\0\x11", 6),
                                     std::string("K\2\0\0\0\x11\x91", 7)}) {
        ASSERT_TRUE(pair.maker->sendBinary(frame));
        EXPECT_EQ(pair.joiner->read().data, frame);
        bytes += frame.size();
    }
    for (const std::string& frame :
         {std::string("K\0\0\0\0", 5), std::string("K\1\0\0\0\x1e\x9e\x1f\x9f", 9)}) {
        ASSERT_TRUE(pair.joiner->sendBinary(frame));
        EXPECT_EQ(pair.maker->read().data, frame);
        bytes += frame.size();
    }
    // A maker refused for a message over the limit: its room ends before any game.
    WsClient big(server.port());
    big.sendText(helloMaking());
    EXPECT_EQ(big.read().field("type"), "seated");
    big.sendText(std::string(1001, ' '));
    EXPECT_EQ(big.readUntilClosed().code, 1009);
    pair.maker->closeNormally();
    EXPECT_EQ(pair.joiner->readUntilClosed().code, 4009);
    ASSERT_TRUE(server.waitForLog("seat 1 left"));

    std::string after = scrape();
    for (const auto& [name, value] : std::vector<std::pair<std::string, double>>{
             // The game a player left waits for another in its room.
             {"facetoface_rooms_open", 1},
             {"facetoface_rooms_between_games", 1},
             {"facetoface_players_seated", 0},
             {"facetoface_rooms_made_total", 2},
             {"facetoface_games_started_total", 1},
             {"facetoface_games_ended_total{how=\"left\"}", 1},
             {"facetoface_games_ended_total{how=\"lost\"}", 0},
             {"facetoface_rooms_ended_unstarted_total{how=\"refused\"}", 1},
             {"facetoface_messages_relayed_total", 5},
             {"facetoface_relayed_bytes_total", static_cast<double>(bytes)},
             {"facetoface_refusals_total{limit=\"message_bytes\"}", 1},
             {"facetoface_refusals_total{limit=\"rooms\"}", 0},
             {"facetoface_relay_added_latency_seconds_count", 5},
             {"facetoface_relay_added_latency_seconds_bucket{le=\"+Inf\"}", 5}})
        EXPECT_EQ(sample(after, name), value) << name << after;
    // Each relayed message took its partner's socket within a second of coming in.
    EXPECT_EQ(sample(after, "facetoface_relay_added_latency_seconds_bucket{le=\"1\"}"), 5);
    EXPECT_LT(sample(after, "facetoface_relay_added_latency_seconds_sum"), 5);
    std::tie(status, said) = promtoolCheck(after.substr(1));
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "");
}

} // namespace
