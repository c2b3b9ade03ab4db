// A game played in the real window under a private X display, kept with --record and --trace: its
// recording replays to the very same trace and the same last picture, a game ended by SIGTERM keeps what
// was played, and a recording that cannot be written ends the program before any window shows.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gif_reader.h"
#include "passage_folder.h"
#include "pi1_codec.h"
#include "support.h"
#include "xsession.h"

namespace {

using testing_support::Background;
using testing_support::XSession;
using window_tests::PassageFolder;

const std::string signOff = "Thanks for playing Face to Face!\r\n";

struct Replayed {
    testing_support::ProcessResult result;
    std::string trace;
};

Replayed replay(const PassageFolder& folder, const std::string& script, std::vector<std::string> extra = {}) {
    std::ofstream(folder.dir.file("replay.txt"), std::ios::binary) << script;
    Replayed r;
    std::vector<std::string> argv{testing_support::builtProgram("programs/replay/facetoface-replay"),
                                  "--trace", "replayed.jsonl"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("replay.txt");
    r.result = testing_support::runProcess(argv, folder.dir.path());
    r.trace = testing_support::readText(folder.dir.file("replayed.jsonl"));
    return r;
}

class RecordedWindow : public ::testing::Test {
  protected:
    XSession x;
    PassageFolder folder;
    unsigned long window = 0;

    std::unique_ptr<Background> start() {
        auto game = std::make_unique<Background>(
            std::vector<std::string>{testing_support::builtProgram("programs/window/facetoface"), "--scale",
                                     "2", "--record", "recorded.txt", "--trace", "live.jsonl"},
            folder.dir.path());
        window = x.waitForWindow(game->pid(), 20);
        if (window) x.activate(window);
        // The game is running once its first wait is traced.
        XSession::waitUntil(
            10, [&] { return !testing_support::readText(folder.dir.file("live.jsonl")).empty(); });
        return game;
    }
    void hold(const std::vector<std::string>& keys, double seconds) {
        for (const std::string& k : keys)
            ASSERT_TRUE(x.key("keydown", k));
        testing_support::sleepSeconds(seconds);
        for (const std::string& k : keys)
            ASSERT_TRUE(x.key("keyup", k));
    }
};

TEST_F(RecordedWindow, AGameWithAMeetingReplaysToTheSameTraceAndPicture) {
    auto game = start();
    ASSERT_NE(window, 0u) << game->err();
    hold({"Up"}, 1.2);
    hold({"Left", "d"}, 2.0);
    // Nothing moves now: what the window shows stays until Esc.
    const testing_support::Capture shown = x.captureSettled(window);
    ASSERT_TRUE(x.key("keydown", "Escape"));
    const auto status = game->wait(10);
    x.key("keyup", "Escape");
    ASSERT_EQ(status, 0) << game->err();
    EXPECT_EQ(game->out(), signOff);

    const std::string recorded = testing_support::readText(folder.dir.file("recorded.txt"));
    EXPECT_EQ(recorded.rfind("# facetoface ", 0), 0u) << recorded.substr(0, 80);
    EXPECT_NE(recorded.find(", recorded "), std::string::npos);
    const std::string live = testing_support::readText(folder.dir.file("live.jsonl"));
    EXPECT_NE(live.find("\"wait\":1000000"), std::string::npos) << "the figures met";

    // The recording, with a shot taken as Esc arrives: the picture the window showed last.
    std::istringstream lines(recorded);
    std::string script, line;
    bool shotTaken = false;
    while (std::getline(lines, line)) {
        if (!shotTaken && line.find(" byte 01") != std::string::npos) {
            script += line.substr(0, line.find(' ')) + " shot end.png\n";
            shotTaken = true;
        }
        script += line + "\n";
    }
    ASSERT_TRUE(shotTaken) << recorded;
    const Replayed replayed = replay(folder, script, {"--gif", "replayed.gif", "--scale", "2"});
    EXPECT_EQ(replayed.result.status, 0) << replayed.result.err;
    EXPECT_EQ(replayed.result.out, signOff);
    EXPECT_EQ(replayed.trace, live);

    int width = 0, height = 0;
    const std::vector<uint8_t> shot =
        testing_support::readRgbPng(folder.dir.file("end.png"), &width, &height);
    ASSERT_EQ(width, 320);
    ASSERT_EQ(height, 200);
    EXPECT_TRUE(shot == testing_support::frameOf(shown)) << "the shot is not the window's last picture";

    // The replay's GIF at the window's scale ends on that picture, pixel for pixel: the same 4:3 rows.
    testing_support::GifMovieRead movie;
    ASSERT_TRUE(testing_support::readGif(folder.dir.file("replayed.gif"), movie));
    ASSERT_FALSE(movie.frames.empty());
    ASSERT_EQ(movie.width, shown.width);
    ASSERT_EQ(movie.height, shown.height);
    const std::vector<uint32_t>& last = movie.frames.back().rgb;
    int differingRows = 0;
    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x) {
            const size_t i = static_cast<size_t>(y * shown.width + x);
            const uint32_t w =
                uint32_t{shown.rgb[i * 3]} << 16 | uint32_t{shown.rgb[i * 3 + 1]} << 8 | shown.rgb[i * 3 + 2];
            if (w != last[i]) {
                ++differingRows;
                break;
            }
        }
    EXPECT_EQ(differingRows, 0);
}

TEST_F(RecordedWindow, EndedBySigtermTheRecordingReplaysToWhereItEnded) {
    auto game = start();
    ASSERT_NE(window, 0u) << game->err();
    hold({"Up"}, 0.5);
    testing_support::sleepSeconds(0.2);
    game->signal(SIGTERM);
    ASSERT_EQ(game->wait(10), 255) << game->err();

    const std::string live = testing_support::readText(folder.dir.file("live.jsonl"));
    ASSERT_FALSE(live.empty());
    EXPECT_NE(live.find("\"x\":280,\"y\":150,\"facing\":\"Up\""), std::string::npos)
        << "the second figure moved";
    // With no Esc the replay runs on for a minute after the last key and is then given up.
    const Replayed replayed = replay(folder, testing_support::readText(folder.dir.file("recorded.txt")));
    EXPECT_EQ(replayed.result.status, 124) << replayed.result.err;
    EXPECT_EQ(replayed.trace.substr(0, live.size()), live);
}

TEST(RecordingRefused, AFileThatCannotBeWrittenEndsTheGameBeforeAnyWindow) {
    XSession x(false);
    PassageFolder folder;
    const std::string game = testing_support::builtProgram("programs/window/facetoface");
    {
        Background refused({game, "--record", "/nonexistent/x.txt"}, folder.dir.path());
        EXPECT_EQ(x.waitForWindow(refused.pid(), 1), 0u);
        EXPECT_EQ(refused.wait(10), 73);
        EXPECT_NE(refused.err().find("facetoface: cannot write recording /nonexistent/x.txt: No such file"),
                  std::string::npos)
            << refused.err();
        EXPECT_EQ(refused.out(), "");
    }
    // A link to where the recording will be made, as a trace's name, would see the trace put in its place.
    std::filesystem::create_symlink("game.txt", folder.dir.file("game.lnk"));
    const std::vector<std::vector<std::string>> refused = {
        {"--record", "/dev/full", "cannot write recording /dev/full: No space left"},
        {"--record", "a_ringen.pi1", "cannot write recording a_ringen.pi1: it is the playfield"},
        {"--trace", "/nonexistent/x.jsonl", "cannot write trace /nonexistent/x.jsonl: No such file"},
        // A name cannot fake a line of ours.
        {"--record", "/nonexistent/x\nfacetoface: fake line",
         "cannot write recording /nonexistent/x\\x0Afacetoface: fake line: No such file"},
        {"--record", "game.txt", "--trace", "./game.txt",
         "cannot write trace ./game.txt: it is the recording"},
        {"--record", "game.txt", "--trace", "game.lnk", "cannot write trace game.lnk: it is the recording"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> argv{game};
        argv.insert(argv.end(), c.begin(), c.end() - 1);
        const auto result = testing_support::runProcess(argv, folder.dir.path());
        EXPECT_EQ(result.status, 73) << c[1];
        EXPECT_NE(result.err.find("facetoface: " + c.back()), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // The playfield is as it was, and nothing was made where the link points.
    EXPECT_EQ(std::filesystem::file_size(folder.dir.file("a_ringen.pi1")), 32034u);
    EXPECT_FALSE(std::filesystem::exists(folder.dir.file("game.txt")));
}

} // namespace
