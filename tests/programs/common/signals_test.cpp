// SIGINT, SIGTERM and SIGHUP end every program of the game alike: status 255, no failure report, the
// hooks given back and a trace whose every line is whole; before the run-time has started as well as in
// play. The programs run as children and get the signal from here.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "game_fixture.h"

namespace game_test {
namespace {

using testing_support::builtProgram;
using testing_support::Child;
using testing_support::finishProcess;
using testing_support::ProcessResult;
using testing_support::startProcess;
using testing_support::waitUntilCatching;

// A shot at one virtual second shows the run is in play; Esc comes a virtual day later.
const std::string longScript = "1000 shot playing.png\n86400000 down esc\n";

bool waitForFile(const std::string& path) {
    for (int tries = 0; tries < 2000; ++tries) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

ProcessResult signalled(Child& child, int signal) {
    EXPECT_TRUE(waitUntilCatching(child, signal)) << "the program never caught signal " << signal;
    kill(child.pid, signal);
    return finishProcess(child);
}

class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, BeforeTheRunTimeStartsIs255) {
    // The script is a named pipe nobody writes: the replay tool waits to open it, long before its run-time.
    GameDir dir;
    ASSERT_EQ(mkfifo(dir.file("script.txt").c_str(), 0600), 0);
    Child child = startProcess(
        {builtProgram("programs/replay/facetoface-replay"), "--trace", "trace.jsonl", "script.txt"},
        dir.dir().path());
    const ProcessResult result = signalled(child, GetParam());
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST_P(EndingSignal, BeforeTheRunTimeLeavesNoUnfinishedGif) {
    // The GIF's temporary file is made first; then the trace, a named pipe nobody reads, holds the
    // start-up, as the replay tool says.
    GameDir dir;
    writeText(dir.file("script.txt"), longScript);
    ASSERT_EQ(mkfifo(dir.file("trace.jsonl").c_str(), 0600), 0);
    Child child = startProcess({builtProgram("programs/replay/facetoface-replay"), "--gif", "out.gif",
                                "--trace", "trace.jsonl", "script.txt"},
                               dir.dir().path());
    const auto unfinished = [&] {
        for (const auto& e : std::filesystem::directory_iterator(dir.dir().path()))
            if (e.path().filename().string().rfind(".out.gif.", 0) == 0) return true;
        return false;
    };
    for (int tries = 0; tries < 2000 && !unfinished(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(unfinished());
    const ProcessResult result = signalled(child, GetParam());
    EXPECT_EQ(result.status, 255);
    // The signal may come before the replay has said what it waits for.
    const std::string waiting =
        "facetoface-replay: the trace trace.jsonl is a named pipe: waiting for a program to read it\n";
    EXPECT_TRUE(result.err.empty() || result.err == waiting) << result.err;
    EXPECT_FALSE(unfinished());
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.gif")));
}

TEST_P(EndingSignal, InPlayEndsTheReplayWithWholeTraceLines) {
    GameDir dir;
    writeText(dir.file("script.txt"), longScript);
    Child child = startProcess(
        {builtProgram("programs/replay/facetoface-replay"), "--trace", "trace.jsonl", "script.txt"},
        dir.dir().path());
    ASSERT_TRUE(waitForFile(dir.file("playing.png")));
    const ProcessResult result = signalled(child, GetParam());
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "") << "no failure report";
    EXPECT_EQ(result.err, "");
    ReplayRun run;
    run.readTrace(dir.file("trace.jsonl"));
    EXPECT_GE(run.trace.size(), 25u);
    EXPECT_TRUE(run.traceWellFormed) << run.traceText.substr(run.traceText.size() - 300);
}

TEST_P(EndingSignal, InPlayGivesTheHooksBack) {
    GameDir dir;
    writeText(dir.file("script.txt"), longScript);
    Child child = startProcess({builtProgram("tests/game/game_probe"), "script.txt"}, dir.dir().path());
    ASSERT_TRUE(waitForFile(dir.file("playing.png")));
    const ProcessResult result = signalled(child, GetParam());
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    for (const char* line : {"status 255\n", "keyboard-hooked yes\n", "vector09-given-back yes\n"})
        EXPECT_NE(result.err.find(line), std::string::npos) << line << "\n" << result.err;
}

TEST_P(EndingSignal, EndsTheWindowedGameAtStartUpAndInPlay) {
    const std::string game = builtProgram("programs/window/facetoface");
    if (!std::filesystem::exists(game)) GTEST_SKIP() << "built without the window host";
    // SDL's dummy driver draws nowhere, so no display is needed.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    for (const int pause_ms : {0, 300}) {
        GameDir dir;
        Child child = startProcess({game}, dir.dir().path());
        if (pause_ms) {
            ASSERT_TRUE(waitUntilCatching(child, GetParam()));
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        const ProcessResult result = signalled(child, GetParam());
        EXPECT_EQ(result.status, 255) << pause_ms << " ms\n" << result.err;
        EXPECT_EQ(result.out, "") << pause_ms << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

} // namespace
} // namespace game_test
