// A day of random play on our own pictures, in the build's data folder, taking seconds: every invariant
// holds at every wait, the figures meet again and again, the run-time allocates, releases and opens
// nothing after start-up and nothing of the host or the machine allocates in play, and both picture files
// are exactly as they were, down to their timestamps.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "support.h"

namespace {

const std::string dataDir = FTF_DATA_DIR;

struct FileState {
    std::vector<uint8_t> bytes;
    timespec modified{}, changed{};
};

FileState stateOf(const std::string& path) {
    FileState state;
    state.bytes = testing_support::readBytes(path);
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    state.modified = status.st_mtim;
    state.changed = status.st_ctim;
    return state;
}

bool same(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::map<std::string, std::string> reportOf(const std::string& err) {
    std::map<std::string, std::string> report;
    std::istringstream lines(err);
    std::string name, rest;
    while (lines >> name && std::getline(lines, rest))
        if (name != "violation") report[name] = rest.empty() ? rest : rest.substr(1);
    return report;
}

uint64_t number(const std::map<std::string, std::string>& report, const std::string& key) {
    const auto found = report.find(key);
    return found == report.end() ? 0 : std::stoull(found->second);
}

// Random play corners the two figures for good within minutes (in a bend of a path two cells wide, one
// blocks the other's only way on, and neither may turn back), so the day is played as 144 games of ten
// minutes each, four at a time.
TEST(Soak, ADayOfRandomPlayOnOurPictures) {
    constexpr int games = 144, minutes = 10, atOnce = 4;
    std::map<std::string, FileState> before;
    for (const char* name : {"a_sprita.pi1", "a_ringen.pi1"})
        before[name] = stateOf(dataDir + "/" + name);

    const auto started = std::chrono::steady_clock::now();
    uint64_t virtualMs = 0, meetings = 0, strides = 0, waits = 0, heapNews = 0, gamesWithMeetings = 0;
    for (int first = 0; first < games; first += atOnce) {
        std::vector<testing_support::Child> running;
        for (int seed = first; seed < std::min(games, first + atOnce); ++seed)
            running.push_back(
                testing_support::startProcess({testing_support::builtProgram("tests/soak/game_soak"),
                                               std::to_string(seed), std::to_string(minutes)},
                                              dataDir));
        for (auto& child : running) {
            const auto result = testing_support::finishProcess(child);
            const auto report = reportOf(result.err);
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, "Thanks for playing Face to Face!\r\n");
            EXPECT_EQ(number(report, "violations"), 0u) << result.err;
            EXPECT_EQ(number(report, "running-changes"), 0u)
                << "the run-time allocated, released or opened after start-up\n"
                << result.err;
            // Esc is held from the game's last millisecond and seen at the end of the pass after it.
            EXPECT_GE(number(report, "virtual-ms"), minutes * 60'000u);
            EXPECT_LE(number(report, "virtual-ms"), minutes * 60'000u + 1'100u);
            virtualMs += number(report, "virtual-ms");
            meetings += number(report, "meetings");
            gamesWithMeetings += number(report, "meetings") > 0;
            strides += number(report, "strides");
            waits += number(report, "waits");
            heapNews += number(report, "heap-news");
            EXPECT_EQ(number(report, "heap-news"), 0u) << "the host or the machine allocated in play\n"
                                                       << result.err;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("soak: %d games, %.2f h of virtual time in %.1f s: %llu waits, %llu strides, %llu meetings "
                "(in %llu games), %llu heap allocations by the host and the machine in play\n",
                games, static_cast<double>(virtualMs) / 3.6e6, seconds,
                static_cast<unsigned long long>(waits), static_cast<unsigned long long>(strides),
                static_cast<unsigned long long>(meetings), static_cast<unsigned long long>(gamesWithMeetings),
                static_cast<unsigned long long>(heapNews));
    EXPECT_GE(virtualMs, 86'400'000u);
    EXPECT_GE(meetings, 24u); // one an hour: 48 with these seeds and our art
    EXPECT_GE(strides, 50'000u);

    for (const auto& [file, was] : before) {
        const FileState now = stateOf(dataDir + "/" + file);
        EXPECT_TRUE(now.bytes == was.bytes) << file << " changed";
        EXPECT_TRUE(same(now.modified, was.modified)) << file << "'s modification time changed";
        EXPECT_TRUE(same(now.changed, was.changed)) << file << "'s status change time changed";
    }
}

} // namespace
