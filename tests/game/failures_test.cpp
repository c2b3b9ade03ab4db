// The failures of a run as the user sees them: the one-line report on standard output and the code as exit
// status from facetoface-replay, and from the probe what the display and the keyboard went through.
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>

#include "game_fixture.h"

namespace game_test {
namespace {

// What start-up needs of the heap: the work buffer, the 16 figure images and the 2 meeting pictures; then
// the background, which does not fit where the work buffer was, since it is 4 bytes larger.
constexpr int workBuffer = 64000, images = 16 * 445 + 2 * 6565, background = 64004;
constexpr int leastHeap = workBuffer + images + background;

struct FailureCase {
    const char* name;
    std::function<void(const GameDir&)> prepare;
    std::vector<std::string> args;
    int code;
    const char* allocations; // as the run ends, from the probe
    bool displaySwitched;    // and with it the keyboard hooked, and given back before the end
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

void remove(const GameDir& d, const char* name) {
    std::filesystem::remove(d.file(name));
}

void cutTo(const GameDir& d, const char* name, size_t length) {
    std::vector<uint8_t> bytes = testing_support::readBytes(d.file(name));
    bytes.resize(length, 0x5A);
    testing_support::writeBytes(d.file(name), bytes);
}

void nothing(const GameDir&) {}

class Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failure, EndsTheRunWithItsReportAndCode) {
    const FailureCase& c = GetParam();
    GameDir dir;
    c.prepare(dir);
    const ReplayRun run = replay(dir, "0 down esc\n", c.args);
    EXPECT_EQ(run.result.status, c.code);
    if (c.code == 0) {
        EXPECT_EQ(run.result.out, signOff);
    } else {
        EXPECT_TRUE(
            std::regex_match(run.result.out, std::regex(testing_support::failureReportPattern(c.code))))
            << run.result.out;
        EXPECT_TRUE(run.trace.empty()) << "start-up has no waits";
    }
    EXPECT_EQ(run.result.err, "");

    const ProbeRun seen = probe(dir, "0 down esc\n", c.args);
    EXPECT_EQ(seen.result.status, c.code);
    EXPECT_TRUE(std::regex_match(
        seen.result.out, std::regex(c.code == 0 ? signOff : testing_support::failureReportPattern(c.code))));
    EXPECT_EQ(seen.report.at("finish").substr(0, seen.report.at("finish").find(' ')), c.allocations);
    const char* switched = c.displaySwitched ? "yes" : "no";
    EXPECT_EQ(seen.report.at("graphics-entered"), switched);
    EXPECT_EQ(seen.report.at("keyboard-hooked"), switched);
    EXPECT_EQ(seen.report.at("vector09-given-back"), "yes");
    if (c.code == 0 || !c.displaySwitched) {
        EXPECT_EQ(seen.report.at("text-mode-at-end"), "yes");
    }
}

std::vector<std::string> heap(int bytes) {
    return {"--heap", std::to_string(bytes)};
}

INSTANTIATE_TEST_SUITE_P(
    Game, Failure,
    ::testing::Values(
        FailureCase{
            "MissingSpriteSheet", [](const GameDir& d) { remove(d, "a_sprita.pi1"); }, {}, 2, "1", false},
        FailureCase{
            "MissingPlayfield", [](const GameDir& d) { remove(d, "a_ringen.pi1"); }, {}, 2, "19", true},
        FailureCase{"ShortSpriteSheet",
                    [](const GameDir& d) { cutTo(d, "a_sprita.pi1", 32033); },
                    {},
                    100,
                    "1",
                    false},
        FailureCase{
            "EmptySpriteSheet", [](const GameDir& d) { cutTo(d, "a_sprita.pi1", 0); }, {}, 100, "1", false},
        FailureCase{
            "ShortPlayfield", [](const GameDir& d) { cutTo(d, "a_ringen.pi1", 32033); }, {}, 100, "19", true},
        FailureCase{"LongerSpriteSheetLoads",
                    [](const GameDir& d) { cutTo(d, "a_sprita.pi1", 32035); },
                    {},
                    0,
                    "20",
                    true},
        FailureCase{"SpriteSheetIsADirectory",
                    [](const GameDir& d) {
                        remove(d, "a_sprita.pi1");
                        std::filesystem::create_directory(d.file("a_sprita.pi1"));
                    },
                    {},
                    5,
                    "1",
                    false},
        FailureCase{"NoHeapForTheWorkBuffer", nothing, heap(0), 203, "1", false},
        FailureCase{"NoHeapForTheFirstCut", nothing, heap(workBuffer), 203, "2", false},
        FailureCase{"NoHeapForTheLastCut", nothing, heap(workBuffer + images - 1), 203, "19", false},
        FailureCase{"NoHeapForTheBackground", nothing, heap(workBuffer + images), 203, "20", true},
        FailureCase{"OneByteShortForTheBackground", nothing, heap(leastHeap - 1), 203, "20", true},
        FailureCase{"JustEnoughHeap", nothing, heap(leastHeap), 0, "20", true}),
    testing_support::caseName);

TEST(Game, AClosedStandardOutputAtTheSignOffLineIsCode6) {
    GameDir dir;
    const ReplayRun run = replay(dir, "0 down esc\n", {}, true);
    EXPECT_EQ(run.result.status, 6);
    EXPECT_EQ(run.result.err, "");
    // The run itself went as usual: one pass.
    EXPECT_EQ(run.trace.size(), 2u);
    EXPECT_TRUE(run.traceWellFormed) << run.traceText;
}

// Runs the replay tool with the shell's redirections for it, in the directory.
testing_support::ProcessResult replayRedirected(const GameDir& dir, const std::string& redirections) {
    std::ofstream(dir.file("script.txt")) << "0 down esc\n";
    return testing_support::runProcess({testing_support::toolOnPath("sh"), "-c",
                                        "exec \"$0\" --trace trace.jsonl script.txt " + redirections,
                                        testing_support::builtProgram("programs/replay/facetoface-replay")},
                                       dir.dir().path());
}

TEST(Game, StandardInputAndOutputBothClosedIsStillCode6) {
    // With the lowest descriptors free, the trace would be opened as standard output.
    GameDir dir;
    const testing_support::ProcessResult result = replayRedirected(dir, "<&- >&-");
    EXPECT_EQ(result.status, 6);
    std::ifstream trace(dir.file("trace.jsonl"));
    std::string line;
    int lines = 0;
    while (std::getline(trace, line)) {
        EXPECT_EQ(line.rfind("{\"t\":", 0), 0u) << line;
        ++lines;
    }
    EXPECT_EQ(lines, 2);
}

TEST(Game, AFullDiskAtTheSignOffLineIsCode101) {
    GameDir dir;
    const testing_support::ProcessResult result = replayRedirected(dir, ">/dev/full");
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, "");
}

TEST(Game, AFileSizeLimitAtTheSignOffLineIsCode101) {
    // The limit cuts the line short; the write must come back short, not end the process by a signal.
    GameDir dir;
    std::ofstream(dir.file("out.txt")) << std::string(1014, 'x');
    const testing_support::ProcessResult result = replayRedirected(dir, ">>out.txt");
    const testing_support::ProcessResult limited = testing_support::runProcess(
        {testing_support::toolOnPath("sh"), "-c", "ulimit -f 1 && exec \"$0\" script.txt >>out.txt",
         testing_support::builtProgram("programs/replay/facetoface-replay")},
        dir.dir().path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(limited.status, 101);
    EXPECT_EQ(limited.err, "");
}

} // namespace
} // namespace game_test
