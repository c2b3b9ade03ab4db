// The SyncTest: at every wait the whole machine is put back 1, 2 or 8 waits and run forward again, over
// the golden script and a virtual hour of the soak's random play, and every wait must come out as it did
// the first time; with a piece the game changes in play left out of the snapshot, every one of those runs
// must say that it came out otherwise, and which piece differs.
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

#include "support.h"

namespace {

const std::string dataDir = FTF_DATA_DIR;
const std::string goldenScript = FTF_GOLDEN_SCRIPT;

struct Row {
    const char* name;
    const char* rollback;
    bool hourOfRandomPlay; // else the golden script
};

const Row rows[] = {
    {"GoldenScriptBackOneWait", "1", false},     {"GoldenScriptBackTwoWaits", "2", false},
    {"GoldenScriptBackEightWaits", "8", false},  {"HourOfRandomPlayBackOneWait", "1", true},
    {"HourOfRandomPlayBackTwoWaits", "2", true}, {"HourOfRandomPlayBackEightWaits", "8", true},
};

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
    return found == report.end() ? 0 : std::stoull(found->second);
}

class SyncTest : public testing::TestWithParam<Row> {
  protected:
    testing_support::ProcessResult run(const Row& row, const std::string& leaveOut = "") {
        for (const char* picture : {"a_sprita.pi1", "a_ringen.pi1"})
            std::filesystem::copy_file(dataDir + "/" + picture, scratch_.file(picture));
        std::vector<std::string> argv = {
            testing_support::builtProgram("tests/machine/host/synctest/synctest_game"), row.rollback};
        if (row.hourOfRandomPlay)
            argv.insert(argv.end(), {"--soak", "1", "60"});
        else
            argv.push_back(goldenScript);
        if (!leaveOut.empty()) argv.insert(argv.end(), {"--leave-out", leaveOut});
        return testing_support::runProcess(argv, scratch_.path(), false, 600);
    }

  private:
    testing_support::ScratchDir scratch_;
};

TEST_P(SyncTest, EveryWaitRunAgainComesOutAsTheFirstTime) {
    const Row& row = GetParam();
    const auto result = run(row);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Thanks for playing Face to Face!\r\n");
    const auto report = reportOf(result.err);
    const uint64_t waits = number(report, "waits"), rollback = std::stoull(row.rollback);
    // Every wait from the rollback's on goes back, and each goes back the whole way.
    EXPECT_GE(waits, row.hourOfRandomPlay ? 179'000u : 70u) << result.err;
    EXPECT_EQ(number(report, "reruns"), waits - rollback) << result.err;
    EXPECT_EQ(number(report, "rerun-waits"), (waits - rollback) * rollback) << result.err;
    // The golden script's shots make strings of their own; random play has none, and nothing of the
    // machine, its snapshots or the SyncTest allocates in play.
    if (row.hourOfRandomPlay) {
        EXPECT_EQ(number(report, "heap-news"), 0u) << result.err;
    }
}

TEST_P(SyncTest, NoticesTheFirstFigureLeftOutOfTheSnapshot) {
    const auto result = run(GetParam(), "firstFigure");
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("came out otherwise when run again from wait"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(" differ"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, SyncTest, testing::ValuesIn(rows), testing_support::caseName);

// Each piece of state the game changes in play, left out, is noticed going back two waits over the
// golden script: the devices (the timer's next tick among them) as a wait whose end the re-run asks for
// otherwise, the others by the pieces that then differ. What play never changes (the heap, the vector
// table, the pictures) no re-run can miss.
TEST(SyncTestPieces, EachPieceThePlayChangesIsMissedWhenLeftOut) {
    struct Case {
        const char* piece;
        const char* says;
    };
    for (const Case& c : {Case{"video window", " differ"}, Case{"devices", "asked the host for keys"},
                          Case{"keyboard and tick data", " differ"}, Case{"secondFigure", " differ"},
                          Case{"arrangement", " differ"}}) {
        testing_support::ScratchDir scratch;
        for (const char* picture : {"a_sprita.pi1", "a_ringen.pi1"})
            std::filesystem::copy_file(dataDir + "/" + picture, scratch.file(picture));
        const auto result = testing_support::runProcess(
            {testing_support::builtProgram("tests/machine/host/synctest/synctest_game"), "2", goldenScript,
             "--leave-out", c.piece},
            scratch.path());
        EXPECT_EQ(result.status, 1) << c.piece << "\n" << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << c.piece << "\n" << result.err;
    }
}

TEST(SyncTestPieces, AnUnknownPieceIsRefused) {
    testing_support::ScratchDir scratch;
    const auto result = testing_support::runProcess(
        {testing_support::builtProgram("tests/machine/host/synctest/synctest_game"), "2", goldenScript,
         "--leave-out", "no such piece"},
        scratch.path());
    EXPECT_EQ(result.status, 64);
    EXPECT_NE(result.err.find("no piece named no such piece"), std::string::npos) << result.err;
}

} // namespace
