// Recording a live game: the times the recorder gives keyboard bytes, and a game recorded on a host whose
// real clock runs unevenly (bytes at the very start of a wait, on its deadline, after it, several at
// once) that replays to the very same trace.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "game_fixture.h"
#include "recorder.h"

namespace game_test {
namespace {

struct ByteTimeCase {
    uint64_t waitStart_us;
    uint32_t duration_us;
    uint64_t elapsed_us;
    uint64_t ms;
};

TEST(Recorder, ByteTimesLandInTheWaitTheByteCameIn) {
    const ByteTimeCase cases[] = {
        {0, 20000, 0, 1},                 // the first wait: still after the clock's start
        {40000, 20000, 0, 41},            // as the wait began: after the end of the wait before
        {40000, 20000, 999, 41},          //
        {40000, 20000, 5500, 45},         // whole milliseconds that had passed
        {40000, 20000, 20000, 60},        // on the deadline
        {40000, 20000, 35000, 60},        // after the deadline: at most the wait's length
        {1040000, 1000000, 999999, 2039}, // the meeting's second
        {40500, 300, 0, 41},              // too short for a millisecond of its own: the next
        {uint64_t{1} << 40, 20000, 7000, 1099511634},
    };
    for (const ByteTimeCase& c : cases)
        EXPECT_EQ(host::RecordingHost::byteTime_ms(c.waitStart_us, c.duration_us, c.elapsed_us), c.ms)
            << c.waitStart_us << " + " << c.elapsed_us << " of " << c.duration_us;
}

// The keys of a game that meets, by wait: the first figure walks down 15 strides and right one, the
// second left 24, they meet face to face after wait 49, the meeting's second is wait 50, and Esc is held
// from wait 56 on. Each event's bytes are given with the offset the case picks.
struct KeyEvent {
    uint32_t wait;
    std::vector<uint8_t> bytes;
};
const std::vector<KeyEvent> meetingGame = {
    {1, {0x1F}},  {2, {0xE0, 0x4B}},  {30, {0x9F}}, {30, {0x20}},
    {32, {0xA0}}, {49, {0xE0, 0xCB}}, {56, {0x01}},
};

struct UnevenCase {
    const char* name;
    uint64_t busy_us;
    // The offset of the i-th event after its wait began, and how late the host wakes in that wait.
    uint64_t (*offset)(size_t i);
    uint64_t late_us;
};
void PrintTo(const UnevenCase& c, std::ostream* os) {
    *os << c.name;
}

std::string schedule(const UnevenCase& c) {
    std::ostringstream s;
    s << "busy " << c.busy_us << "\n";
    for (size_t i = 0; i < meetingGame.size(); ++i) {
        const KeyEvent& e = meetingGame[i];
        for (uint8_t b : e.bytes) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            s << e.wait << " " << c.offset(i) << " " << hex << "\n";
        }
        if (c.late_us) s << "late " << e.wait << " " << c.late_us << "\n";
    }
    return s.str();
}

class Recording : public ::testing::TestWithParam<UnevenCase> {};

TEST_P(Recording, ReplaysToTheSameTrace) {
    GameDir dir;
    { std::ofstream(dir.file("schedule.txt")) << schedule(GetParam()); }
    const auto live =
        testing_support::runProcess({testing_support::builtProgram("tests/programs/common/record_probe"),
                                     "schedule.txt", "recorded.txt", "live.jsonl"},
                                    dir.dir().path());
    ASSERT_EQ(live.status, 0) << live.err;
    EXPECT_EQ(live.out, signOff);
    const std::string liveTrace = readText(dir.file("live.jsonl"));
    const std::string recorded = readText(dir.file("recorded.txt"));

    // A comment first, then one byte a line in time order.
    std::istringstream lines(recorded);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "# record_probe");
    const std::regex byteLine("(0|[1-9][0-9]*) byte [0-9a-f]{2}");
    uint64_t last_ms = 0;
    size_t bytes = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_match(line, byteLine)) << line;
        const uint64_t ms = std::stoull(line);
        EXPECT_GE(ms, last_ms) << line;
        last_ms = ms;
        ++bytes;
    }
    EXPECT_EQ(bytes, 9u);

    const ReplayRun replayed = replay(dir, recorded);
    EXPECT_EQ(replayed.result.status, 0) << replayed.result.err;
    EXPECT_EQ(replayed.traceText, liveTrace);
    // The game did meet, and met where the keys took it.
    ASSERT_TRUE(replayed.traceWellFormed);
    bool met = false;
    for (const TraceLine& l : replayed.trace)
        if (l.wait == 1'000'000u) {
            met = true;
            EXPECT_EQ(l.first, (Position{20, 160, "Left"}));
            EXPECT_EQ(l.second, (Position{40, 160, "Right"}));
        }
    EXPECT_TRUE(met);
}

INSTANTIATE_TEST_SUITE_P(
    UnevenClocks, Recording,
    ::testing::Values(UnevenCase{"AsEachWaitBegins", 1500, [](size_t) { return uint64_t{0}; }, 0},
                      UnevenCase{"OnTheDeadline", 0, [](size_t) { return uint64_t{20000}; }, 0},
                      UnevenCase{"AfterTheDeadline", 700, [](size_t) { return uint64_t{20400}; }, 900},
                      UnevenCase{"WithinTheLastMillisecond", 300, [](size_t) { return uint64_t{19999}; }, 0},
                      UnevenCase{"Scattered", 2500, [](size_t i) { return uint64_t{(i * 7919 + 3) % 20000}; },
                                 300}),
    [](const ::testing::TestParamInfo<UnevenCase>& info) { return std::string(info.param.name); });

TEST(Recorder, AWriteThatFailsDuringTheGameIsStatus73) {
    // The file-size limit lets the script's first lines through and fails the rest.
    GameDir dir;
    std::string keys;
    for (int wait = 1; wait <= 200; ++wait)
        keys += std::to_string(wait) + " 0 " + (wait % 2 ? "1e" : "9e") + "\n";
    keys += "201 0 01\n";
    std::ofstream(dir.file("schedule.txt")) << keys;
    const auto result =
        testing_support::runProcess({testing_support::toolOnPath("sh"), "-c",
                                     "ulimit -f 2 && exec \"$0\" schedule.txt recorded.txt /dev/null",
                                     testing_support::builtProgram("tests/programs/common/record_probe")},
                                    dir.dir().path());
    EXPECT_EQ(result.status, 73) << result.err;
    EXPECT_EQ(result.err, "record_probe: File too large\n");
    EXPECT_EQ(result.out, signOff);
    // Every line was written whole or not at all: the recording replays up to where the limit came.
    const std::string recorded = readText(dir.file("recorded.txt"));
    EXPECT_EQ(recorded.rfind("# record_probe\n", 0), 0u);
    EXPECT_EQ(recorded.back(), '\n');
    EXPECT_GT(recorded.size(), 900u);
    const auto replayed = testing_support::runProcess(
        {testing_support::builtProgram("programs/replay/facetoface-replay"), "recorded.txt"},
        dir.dir().path());
    EXPECT_EQ(replayed.status, 124) << replayed.err;
}

} // namespace
} // namespace game_test
