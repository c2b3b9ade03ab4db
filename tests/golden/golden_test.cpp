// The golden replay: meeting.script walks both figures through our garden to a meeting and on; its trace
// and its two shots must come out exactly as committed (shots compared by their pixels). Run with
// FTF_GOLDEN_UPDATE=1 (tests/golden/update does) to write what the build makes over the committed files,
// after saying what changed.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "support.h"

namespace {

using testing_support::readBytes;
using testing_support::ScratchDir;

const std::string goldenDir = FTF_GOLDEN_DIR;
const std::string dataDir = FTF_DATA_DIR;
// Each name is looked up in both the scratch directory and goldenDir, so the replay must write its
// shots under exactly these names.
const char* const shots[] = {"meeting.png", "walked-on.png"};

bool updating() {
    const char* v = std::getenv("FTF_GOLDEN_UPDATE");
    // Only the exact value "1" turns updating on; unset, empty or "0" still compares. The null
    // test comes first because a std::string can't be built from a null pointer.
    return v && std::string(v) == "1";
}

std::vector<std::string> linesOf(const std::string& path) {
    // Binary mode keeps a carriage return as part of its line, so a change of line endings counts
    // as a difference.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// "" when the traces agree, else where they first part.
std::string traceDifference(const std::vector<std::string>& made, const std::vector<std::string>& expected) {
    for (size_t i = 0; i < std::max(made.size(), expected.size()); ++i) {
        const std::string a = i < made.size() ? made[i] : "(no line)";
        const std::string b = i < expected.size() ? expected[i] : "(no line)";
        if (a != b)
            return "trace line " + std::to_string(i + 1) + " is\n  " + a + "\nexpected\n  " + b + "\n(" +
                   std::to_string(made.size()) + " lines made, " + std::to_string(expected.size()) +
                   " expected)";
    }
    return "";
}

// "" when both pictures have the same pixels, else how many differ and where.
std::string shotDifference(const std::string& made, const std::string& expected) {
    int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    const auto a = testing_support::readRgbPng(made, &w1, &h1);
    const auto b = testing_support::readRgbPng(expected, &w2, &h2);
    if (a.empty()) return made + " is not a readable PNG";
    if (b.empty()) return expected + " is missing or not a readable PNG";
    // The sizes must match before the loop, which uses one index for both pixel buffers.
    if (w1 != w2 || h1 != h2) return "the shot is " + std::to_string(w1) + "x" + std::to_string(h1);
    // The box starts inside out, so the first differing pixel sets all four edges and later ones
    // only widen it. In a picture 320 wide, i = 645 is x = 5, y = 2, and alone gives (5, 2)-(5,
    // 2).
    int count = 0, x1 = w1, y1 = h1, x2 = -1, y2 = -1;
    for (int i = 0; i < w1 * h1; ++i) {
        // Three bytes to a pixel, rows one after another.
        const auto at = static_cast<size_t>(3 * i);
        if (std::equal(&a[at], &a[at] + 3, &b[at])) continue;
        ++count;
        x1 = std::min(x1, i % w1), x2 = std::max(x2, i % w1);
        y1 = std::min(y1, i / w1), y2 = std::max(y2, i / w1);
    }
    if (count == 0) return "";
    return std::to_string(count) + " pixels differ, within (" + std::to_string(x1) + ", " +
           std::to_string(y1) + ")-(" + std::to_string(x2) + ", " + std::to_string(y2) + ")";
}

TEST(GoldenReplay, OurGardenPlaysExactlyAsCommitted) {
    ScratchDir scratch;
    for (const char* picture : {"a_sprita.pi1", "a_ringen.pi1"})
        std::filesystem::copy_file(dataDir + "/" + picture, scratch.file(picture));
    // The replay runs in the scratch directory, so it finds its inputs there by bare name and its
    // outputs stay apart from the committed files.
    std::filesystem::copy_file(goldenDir + "/meeting.script", scratch.file("meeting.script"));
    const auto result =
        testing_support::runProcess({testing_support::builtProgram("programs/replay/facetoface-replay"),
                                     "--trace", "trace.jsonl", "meeting.script"},
                                    scratch.path());
    // A failed run stops here, before an update could copy its output over the committed files.
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Thanks for playing Face to Face!\r\n");
    EXPECT_EQ(result.err, "");

    std::vector<std::pair<std::string, std::string>> changes; // made, committed
    const std::string trace =
        traceDifference(linesOf(scratch.file("trace.jsonl")), linesOf(goldenDir + "/meeting.trace.jsonl"));
    // Only files that differ are listed, so an update leaves matching ones untouched.
    if (!trace.empty()) changes.emplace_back(scratch.file("trace.jsonl"), goldenDir + "/meeting.trace.jsonl");
    std::vector<std::string> shotsChanged;
    for (const char* shot : shots) {
        const std::string difference = shotDifference(scratch.file(shot), goldenDir + "/" + shot);
        if (difference.empty()) continue;
        shotsChanged.push_back(std::string(shot) + ": " + difference);
        changes.emplace_back(scratch.file(shot), goldenDir + "/" + shot);
    }
    if (updating()) {
        for (const auto& [made, committed] : changes) {
            // Without overwrite_existing, copy_file fails when the target exists.
            std::filesystem::copy_file(made, committed, std::filesystem::copy_options::overwrite_existing);
            std::printf("wrote %s\n", committed.c_str());
        }
        if (!trace.empty()) std::printf("%s\n", trace.c_str());
        for (const auto& s : shotsChanged)
            std::printf("%s\n", s.c_str());
        if (changes.empty()) std::printf("the golden replay is unchanged\n");
        // Updating ends before the checks below, so the differences just written don't fail the
        // test.
        return;
    }
    EXPECT_TRUE(trace.empty()) << trace << "\nif the art changed on purpose, run tests/golden/update";
    for (const auto& s : shotsChanged)
        ADD_FAILURE() << s << "; if the art changed on purpose, run tests/golden/update";
}

} // namespace
