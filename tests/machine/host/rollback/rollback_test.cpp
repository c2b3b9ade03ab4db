// The rollback host in virtual time: seat 1 plays minutes of the soak's random play against a partner's
// recorded random arrows that come 0 to 0, 2, 5 or 8 waits late, with guesses forced wrong at random, and
// the trace of the waits it confirmed must be the trace facetoface-replay makes of the bytes it confirmed.
// And a meeting that the partner's late keys undo is never seen: the meeting picture reaches the host
// beneath only when the frame is let through unsure. A play the host cannot keep is refused.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "random_play.h"
#include "support.h"

namespace {

const std::string dataDir = FTF_DATA_DIR;
const std::string goldenScript = FTF_GOLDEN_SCRIPT;

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream whole;
    whole << file.rdbuf();
    return whole.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The lines of a script that steer seat 1 (the letters) or end the game, earlier by early_ms; the
// comments, shots and stray bytes left out.
std::string ownLines(const std::string& script, uint64_t early_ms = 0) {
    std::istringstream in(script);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string ms, action, key;
        if (!(fields >> ms >> action >> key) || (action != "down" && action != "up")) continue;
        if (key == "w" || key == "a" || key == "s" || key == "d" || key == "esc")
            kept += std::to_string(std::stoull(ms) - early_ms) + " " + action + " " + key + "\n";
    }
    return kept;
}

std::map<std::string, std::string> reportOf(const std::string& err) {
    std::map<std::string, std::string> report;
    std::istringstream lines(err);
    std::string name, rest;
    while (lines >> name && std::getline(lines, rest))
        report[name] = rest.empty() ? rest : rest.substr(1);
    return report;
}

uint64_t number(const std::map<std::string, std::string>& report, const std::string& key) {
    const auto found = report.find(key);
    return found == report.end() ? UINT64_MAX : std::stoull(found->second);
}

class RollbackRun {
  public:
    RollbackRun() {
        for (const char* picture : {"a_sprita.pi1", "a_ringen.pi1"})
            std::filesystem::copy_file(dataDir + "/" + picture, scratch_.file(picture));
    }

    // Plays seat 1 under the rollback host, then replays what it confirmed; the report of the first.
    std::map<std::string, std::string> play(const std::string& own, const std::string& partnerKeys,
                                            const std::vector<std::string>& options) {
        writeFile(scratch_.file("own.script"), own);
        writeFile(scratch_.file("partner.keys"), partnerKeys);
        std::vector<std::string> argv = {
            testing_support::builtProgram("tests/machine/host/rollback/rollback_game"), "own.script",
            "partner.keys"};
        argv.insert(argv.end(), options.begin(), options.end());
        const auto played = testing_support::runProcess(argv, scratch_.path(), false, 600);
        EXPECT_EQ(played.status, 0) << played.err;
        EXPECT_EQ(played.out, "Thanks for playing Face to Face!\r\n");
        const auto replayed =
            testing_support::runProcess({testing_support::builtProgram("programs/replay/facetoface-replay"),
                                         "confirmed.script", "--trace", "replay.trace"},
                                        scratch_.path(), false, 600);
        EXPECT_EQ(replayed.status, 0) << replayed.err;
        confirmedTrace = readFile(scratch_.file("confirmed.trace"));
        replayTrace = readFile(scratch_.file("replay.trace"));
        return reportOf(played.err);
    }

    std::string confirmedTrace, replayTrace;

  private:
    testing_support::ScratchDir scratch_;
};

// The partner's random arrows, wait by wait: now and then one of them goes down or up.
std::string randomArrows(uint32_t seed, uint64_t waits) {
    std::mt19937 random(seed);
    const uint8_t arrows[] = {0x48, 0x50, 0x4B, 0x4D};
    bool down[4] = {};
    std::string keys;
    for (uint64_t w = 0; w < waits; ++w) {
        if (random() % 6 != 0) continue;
        const size_t k = random() % 4;
        char line[32];
        std::snprintf(line, sizeof line, "%llu %02x\n", static_cast<unsigned long long>(w),
                      down[k] ? arrows[k] | 0x80 : arrows[k]);
        down[k] = !down[k];
        keys += line;
    }
    return keys;
}

struct Row {
    const char* name;
    const char* late;
    uint64_t ahead_waits = 8;
    std::vector<std::string> options = {};
};

const Row rows[] = {
    {"OnTime", "0"},
    {"UpToTwoWaitsLate", "2"},
    {"UpToFiveWaitsLate", "5"},
    {"UpToEightWaitsLate", "8"},
    {"UpToEightWaitsLateTwoWaitsOwnDelayFourAhead", "8", 4, {"--delay", "2", "--ahead", "4"}}};

class RandomLateness : public testing::TestWithParam<Row> {};

TEST_P(RandomLateness, ConfirmedWaitsTraceAsThePlainReplay) {
    const Row& row = GetParam();
    RollbackRun run;
    std::vector<std::string> options = {row.late, "confirmed.trace", "confirmed.script", "--seed",
                                        "11",     "--wrong-guesses"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const auto report = run.play(ownLines(soak::randomScript(3, 600'000)), randomArrows(5, 40'000), options);
    const uint64_t waits = number(report, "waits"), rollbacks = number(report, "rollbacks");
    EXPECT_GE(waits, 29'000u);
    EXPECT_FALSE(run.confirmedTrace.empty());
    EXPECT_TRUE(run.confirmedTrace == run.replayTrace) << "the confirmed trace differs from the replay's";
    if (std::string(row.late) == "0") {
        EXPECT_EQ(rollbacks, 0u);
    } else {
        // The forced wrong guesses alone undo a wait every few; none goes back further than it may run
        // ahead.
        EXPECT_GT(rollbacks, waits / 20);
        EXPECT_LE(number(report, "longest-rollback"), row.ahead_waits);
    }
    std::cout << row.name << ": " << waits << " waits, " << number(report, "predicted") << " on a guess, "
              << rollbacks << " rollbacks running " << number(report, "rerun-waits")
              << " waits again, the longest " << number(report, "longest-rollback") << ", "
              << number(report, "stalls") << " stalls\n";
}

INSTANTIATE_TEST_SUITE_P(Rows, RandomLateness, testing::ValuesIn(rows), testing_support::caseName);

// The golden script's walk to the meeting, its arrows as the partner's, wait by wait.
std::string goldenArrows(const std::string& extra) {
    std::istringstream in(readFile(goldenScript));
    const std::map<std::string, uint8_t> arrows = {
        {"up", 0x48}, {"down", 0x50}, {"left", 0x4B}, {"right", 0x4D}};
    std::string keys;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line.substr(0, line.find('#')));
        uint64_t ms = 0;
        std::string action, key;
        if (!(fields >> ms >> action >> key) || !arrows.count(key)) continue;
        // A wait of 20 ms each, but for the meeting's second from 1,000 ms.
        const uint64_t wait = ms < 1000 ? ms / 20 : 51 + (ms - 2000) / 20;
        char text[32];
        std::snprintf(text, sizeof text, "%llu e0 %02x\n", static_cast<unsigned long long>(wait),
                      action == "down" ? arrows.at(key) : arrows.at(key) | 0x80);
        keys += text;
    }
    return keys + extra;
}

TEST(Meeting, OneTheLateKeysUndoIsNeverSeen) {
    // The own keys reach the game a wait after the plain replay's: taken that much earlier, the walk is
    // the golden one.
    const std::string own = ownLines(readFile(goldenScript), 20);
    // On time the figures meet: the wait of a second.
    RollbackRun onTime;
    onTime.play(own, goldenArrows(""), {"0", "confirmed.trace", "confirmed.script"});
    EXPECT_TRUE(onTime.confirmedTrace == onTime.replayTrace);
    std::istringstream lines(onTime.confirmedTrace);
    uint64_t meeting = 0;
    for (std::string line; std::getline(lines, line) && line.find("\"wait\":1000000") == std::string::npos;)
        ++meeting;
    ASSERT_GT(meeting, 10u) << onTime.confirmedTrace;
    ASSERT_NE(onTime.confirmedTrace.find("\"wait\":1000000"), std::string::npos);

    // The partner's figure steps down out of the corridor just before, and the keys that take it come
    // eight waits late: the guess meets, the confirmed game does not.
    std::ostringstream turn;
    turn << meeting - 6 << " e0 50\n" << meeting - 4 << " e0 d0\n";
    for (const bool shown : {false, true}) {
        RollbackRun late;
        std::vector<std::string> options = {"8", "confirmed.trace", "confirmed.script"};
        if (shown) options.push_back("--show-guesses");
        const auto report = late.play(own, goldenArrows(turn.str()), options);
        EXPECT_TRUE(late.confirmedTrace == late.replayTrace) << shown;
        EXPECT_EQ(late.confirmedTrace.find("\"wait\":1000000"), std::string::npos) << late.confirmedTrace;
        EXPECT_GE(number(report, "meetings-guessed"), 1u) << shown;
        EXPECT_GE(number(report, "rollbacks"), 1u) << shown;
        if (shown) {
            EXPECT_GE(number(report, "meetings-seen"), 1u) << "the unsure frame shown makes the flash seen";
        } else {
            EXPECT_EQ(number(report, "meetings-seen"), 0u);
            EXPECT_GE(number(report, "held-frames"), 1u);
        }
    }
}

// The player's own Esc ends the game; the partner's keys come a wait late, and the guess of them is now
// and then wrong in the very wait the Esc is given to, so that the wait is put back as it ends and run
// again. The game goes on live from there: every wait's own bytes, to the last the game runs, are still
// handed out for the partner, who awaits them to end its own game, and the confirmed waits replay alike.
TEST(Ending, AnEndKeyOnAWrongGuessStillHandsOutEveryWaitsOwnBytes) {
    uint64_t undoneAtTheEnd = 0;
    for (uint64_t esc_ms = 200; esc_ms <= 700; esc_ms += 20) {
        RollbackRun run;
        const auto report = run.play(std::to_string(esc_ms) + " down esc\n", "",
                                     {"1", "confirmed.trace", "confirmed.script", "--wrong-guesses"});
        EXPECT_TRUE(run.confirmedTrace == run.replayTrace) << esc_ms;
        EXPECT_GE(number(report, "own-through"), number(report, "last-wait")) << esc_ms;
        undoneAtTheEnd += number(report, "rollbacks") > 0;
    }
    EXPECT_GT(undoneAtTheEnd, 0u);
}

TEST(Options, APlayThatCannotBeIsRefusedBeforeTheFirstWait) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--ahead", "0"}, {"--ahead", "65"}, {"--delay", "26"}}) {
        testing_support::ScratchDir scratch;
        writeFile(scratch.file("own.script"), "100 down esc\n");
        writeFile(scratch.file("partner.keys"), "");
        std::vector<std::string> argv = {
            testing_support::builtProgram("tests/machine/host/rollback/rollback_game"),
            "own.script",
            "partner.keys",
            "0",
            "confirmed.trace",
            "confirmed.script"};
        argv.insert(argv.end(), options.begin(), options.end());
        const auto result = testing_support::runProcess(argv, scratch.path());
        EXPECT_EQ(result.status, 1) << options[0] << " " << options[1];
        EXPECT_NE(result.err.find("cannot be played"), std::string::npos) << result.err;
    }
}

} // namespace
