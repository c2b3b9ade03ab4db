// facetoface-replay --gif: the animation, decoded with giflib, shows frame for frame what the replay's
// shots show at the same times, for as long as the game showed it, in the window's 4:3 shape.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "game_fixture.h"
#include "gif_reader.h"

namespace game_test {
namespace {

using Movie = testing_support::GifMovieRead;
using MovieFrame = testing_support::GifFrame;

::testing::AssertionResult decode(const std::string& path, Movie& movie) {
    return testing_support::readGif(path, movie);
}

// The display row that output row y of a 240N-row picture shows: the one under the row's centre.
int sourceRow(int y, int scale) {
    return static_cast<int>((y + 0.5) * 200.0 / (240.0 * scale));
}

// The frame, scaled back to the display, equals the shot; and every output pixel is the display pixel
// under its centre.
::testing::AssertionResult showsShot(const Movie& movie, const MovieFrame& frame,
                                     const std::vector<uint8_t>& shot, int scale) {
    if (shot.size() != 320 * 200 * 3) return ::testing::AssertionFailure() << "no shot";
    for (int y = 0; y < movie.height; ++y)
        for (int x = 0; x < movie.width; ++x) {
            const size_t s = static_cast<size_t>(sourceRow(y, scale) * 320 + x / scale) * 3;
            const uint32_t expected = uint32_t{shot[s]} << 16 | uint32_t{shot[s + 1]} << 8 | shot[s + 2];
            const uint32_t shown = frame.rgb[static_cast<size_t>(y * movie.width + x)];
            if (shown != expected)
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") shows " << std::hex
                                                     << shown << ", the shot " << expected;
        }
    return ::testing::AssertionSuccess();
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Both figures walk until they meet; the meeting picture shows for a second; Esc.
Script meetingWalk() {
    Script s;
    s.first("s", 1, 15).first("d", 16, 16).second("left", 1, 24);
    return s.at(2100, "down esc");
}

struct GifRun {
    ReplayRun run;
    Movie movie;
    std::vector<uint64_t> start_cs; // when each frame begins, from the sum of the delays before it
    uint64_t end_cs = 0;
};

GifRun gifOf(const GameDir& dir, const Script& script, int scale) {
    GifRun g;
    std::vector<std::string> extra{"--gif", "out.gif"};
    if (scale != 1) extra.insert(extra.end(), {"--scale", std::to_string(scale)});
    g.run = replay(dir, script.text(), extra);
    EXPECT_EQ(g.run.result.status, 0) << g.run.result.err;
    EXPECT_TRUE(decode(dir.file("out.gif"), g.movie));
    for (const MovieFrame& f : g.movie.frames) {
        g.start_cs.push_back(g.end_cs);
        g.end_cs += static_cast<uint64_t>(f.delay_cs);
    }
    return g;
}

// Takes a shot in the middle of every wait of the run and checks it against the frame on show then.
void expectFramesMatchShots(const GameDir& dir, const Script& script, const GifRun& g, int scale) {
    Script withShots = script;
    for (const TraceLine& l : g.run.trace)
        withShots.at((l.t + l.wait / 2) / 1000, "shot w" + std::to_string(l.t) + ".png");
    const ReplayRun shots = replay(dir, withShots.text());
    ASSERT_EQ(shots.result.status, 0) << shots.result.err;
    ASSERT_EQ(shots.traceText, g.run.traceText) << "shots change nothing";
    std::vector<bool> frameSeen(g.movie.frames.size(), false);
    for (const TraceLine& l : g.run.trace) {
        const uint64_t mid_cs = (l.t + l.wait / 2) / 10000;
        size_t i = 0;
        while (i + 1 < g.start_cs.size() && g.start_cs[i + 1] <= mid_cs)
            ++i;
        // Appended, not added: GCC 12 at -O3 warns of an overlap in "w" + std::to_string(...).
        std::string name = "w";
        name.append(std::to_string(l.t)).append(".png");
        const auto shot = testing_support::readRgbPng(dir.file(name));
        EXPECT_TRUE(showsShot(g.movie, g.movie.frames[i], shot, scale))
            << "wait at " << l.t << " us, frame " << i;
        frameSeen[i] = true;
    }
    for (size_t i = 0; i < frameSeen.size(); ++i)
        EXPECT_TRUE(frameSeen[i]) << "frame " << i << " is shown during no wait";
}

TEST(Gif, FramesAreTheShotsForAsLongAsTheGameShowedThem) {
    GameDir dir;
    const Script script = meetingWalk();
    const GifRun g = gifOf(dir, script, 1);
    ASSERT_FALSE(g.movie.frames.empty());
    EXPECT_EQ(g.movie.width, 320);
    EXPECT_EQ(g.movie.height, 240);

    // The run ends as its last wait does; the delays add up to it, and each frame starts as a wait does.
    const TraceLine& last = g.run.trace.back();
    EXPECT_EQ(g.end_cs * 10000, last.t + last.wait);
    for (uint64_t start : g.start_cs) {
        bool atAWait = false;
        for (const TraceLine& l : g.run.trace)
            atAWait = atAWait || l.t == start * 10000;
        EXPECT_TRUE(atAWait) << "a frame begins at " << start << " cs";
    }
    // One frame for each change: none repeats the one before, and the meeting's lasts its second.
    for (size_t i = 1; i < g.movie.frames.size(); ++i)
        EXPECT_NE(g.movie.frames[i].rgb, g.movie.frames[i - 1].rgb) << "frame " << i;
    bool meetingFrame = false;
    for (const MovieFrame& f : g.movie.frames) {
        EXPECT_EQ(f.disposal, DISPOSE_DO_NOT);
        meetingFrame = meetingFrame || f.delay_cs == 100;
    }
    EXPECT_TRUE(meetingFrame);
    expectFramesMatchShots(dir, script, g, 1);
}

TEST(Gif, ScaledInTheFourToThreeShapeWithSharpPixels) {
    GameDir dir;
    Script script;
    script.first("s", 1, 4).second("left", 1, 3).at(200, "down esc");
    for (int scale : {2, 3, 4}) {
        const GifRun g = gifOf(dir, script, scale);
        EXPECT_EQ(g.movie.width, 320 * scale);
        EXPECT_EQ(g.movie.height, 240 * scale);
        EXPECT_EQ(g.end_cs * 10000, g.run.trace.back().t + g.run.trace.back().wait);
        expectFramesMatchShots(dir, script, g, scale);
    }
    // At scale 3 each display row takes three or four rows, as in the window.
    std::vector<int> rows(200, 0);
    for (int y = 0; y < 720; ++y)
        ++rows[static_cast<size_t>(sourceRow(y, 3))];
    for (int count : rows)
        EXPECT_TRUE(count == 3 || count == 4) << count;
}

TEST(Gif, AWriteCutShortLeavesNoFileBehind) {
    // The file-size limit lets the replay run and fail only as the picture is written.
    GameDir dir;
    writeText(dir.file("script.txt"), meetingWalk().text());
    const auto result =
        testing_support::runProcess({testing_support::toolOnPath("sh"), "-c",
                                     "ulimit -f 4 && exec \"$0\" --gif out.gif --scale 4 script.txt",
                                     testing_support::builtProgram("programs/replay/facetoface-replay")},
                                    dir.dir().path());
    EXPECT_EQ(result.status, 73);
    EXPECT_EQ(result.out, signOff);
    EXPECT_NE(result.err.find("cannot write GIF out.gif"), std::string::npos) << result.err;
    for (const auto& entry : std::filesystem::directory_iterator(dir.dir().path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "script.txt" || name == "a_sprita.pi1" || name == "a_ringen.pi1") << name;
    }
}

TEST(Gif, TheReadmesMeetingIsWhatTheBuildMakes) {
    const std::string renew = "renew the committed copy: cmake --build build/release --target meeting_gif && "
                              "cp build/release/docs/meeting.gif docs/meeting.gif";
    Movie committed, built;
    ASSERT_TRUE(decode(std::string(FTF_SOURCE_DIR) + "/docs/meeting.gif", committed));
    ASSERT_TRUE(decode(std::string(FTF_BINARY_DIR) + "/docs/meeting.gif", built));
    ASSERT_EQ(committed.width, built.width) << renew;
    ASSERT_EQ(committed.height, built.height) << renew;
    ASSERT_EQ(committed.frames.size(), built.frames.size()) << renew;
    for (size_t i = 0; i < built.frames.size(); ++i) {
        EXPECT_EQ(committed.frames[i].delay_cs, built.frames[i].delay_cs) << "frame " << i << "; " << renew;
        EXPECT_TRUE(committed.frames[i].rgb == built.frames[i].rgb) << "frame " << i << "; " << renew;
    }
}

} // namespace
} // namespace game_test
