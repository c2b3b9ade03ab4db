// The tests' own support: a stuck child is ended and named within its time limit, a tool missing from
// PATH is a failure that names it, and the stable names every test gets from CTest.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "support.h"

namespace {

using testing_support::ProcessResult;

TEST(ChildProcess, AStuckChildIsKilledAtItsTimeLimitAndTheFailureNamesIt) {
    const std::string sleep = testing_support::toolOnPath("sleep");
    const auto started = std::chrono::steady_clock::now();
    ProcessResult result;
    EXPECT_NONFATAL_FAILURE(result = testing_support::runProcess({sleep, "600"}, ".", false, 0.5),
                            "still running after 0.5 s, so killed: " + sleep + " 600");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, 128 + SIGKILL);
}

TEST(ChildProcess, AChildWithinItsTimeLimitGivesItsOutputAndStatus) {
    const ProcessResult result = testing_support::runProcess(
        {testing_support::toolOnPath("sh"), "-c", "echo out; echo err >&2; exit 3"}, ".");
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");
}

TEST(ToolOnPath, FindsWhatTheShellFindsAndNamesWhatIsMissing) {
    EXPECT_EQ(testing_support::toolOnPath("sh").back(), 'h');
    try {
        testing_support::toolOnPath("ftf-no-such-tool");
        ADD_FAILURE() << "a missing tool was found";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("\"ftf-no-such-tool\""), std::string::npos) << e.what();
    }
}

} // namespace
