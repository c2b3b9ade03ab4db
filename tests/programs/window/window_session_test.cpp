// The game in a real window, under a private X display with a window manager, as a player meets it:
// keys held on the keyboard move the figures and the window shows exactly what the replay tool shows for
// the same holds; F11 and Alt+Enter fill the screen with bars and come back; closing, signals and a
// window destroyed from outside end the run each its own way; focus leaving the window lets go of keys;
// a display lost, or out of reach under the open-file limit, is said so.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support.h"
#include "xsession.h"

namespace {

using testing_support::Background;
using testing_support::Capture;
using testing_support::XSession;

const std::string signOff = "Thanks for playing Face to Face!\r\n";
constexpr int screenWidth = 1280, screenHeight = 1024;

// A folder with the game's two pictures, as the build paints them.
struct GameFolder {
    testing_support::ScratchDir dir;
    GameFolder() {
        for (const char* name : {"a_sprita.pi1", "a_ringen.pi1"})
            std::filesystem::copy_file(std::string(FTF_DATA_DIR) + "/" + name, dir.file(name));
    }
};

size_t differingPixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return SIZE_MAX;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 3)
        n += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
    return n;
}

bool allBlack(const Capture& c, int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int k = 0; k < 3; ++k)
                if (c.rgb[static_cast<size_t>((y * c.width + x) * 3 + k)] != 0) return false;
    return true;
}

class RealWindow : public ::testing::Test {
  protected:
    XSession x{true, screenWidth, screenHeight};
    GameFolder folder;
    unsigned long window = 0;

    // Starts the game and waits for its window, with the keyboard focus on it.
    std::unique_ptr<Background> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), testing_support::builtProgram("programs/window/facetoface"));
        auto game = std::make_unique<Background>(args, folder.dir.path());
        window = x.waitForWindow(game->pid(), 20);
        if (window) x.activate(window);
        return game;
    }

    // What the replay tool shows after the first figure strode `first` times to the right and the second
    // `second` times to the left, from the start.
    std::vector<uint8_t> replayShot(int first, int second) {
        const std::string shot = "shot-" + std::to_string(first) + "-" + std::to_string(second) + ".png";
        // A key down at 30 ms acts from the first figure's step at 40 ms on, one at 50 ms from the
        // second's at 60 ms; a script's events go in time order.
        std::multimap<int, std::string> events{{1000, "shot " + shot}, {1010, "down esc"}};
        if (first) events.insert({{30, "down d"}, {30 + 40 * first, "up d"}});
        if (second) events.insert({{50, "down left"}, {50 + 40 * second, "up left"}});
        std::ofstream script(folder.dir.file("walk.txt"));
        for (const auto& [ms, event] : events)
            script << ms << " " << event << "\n";
        script.close();
        const auto r = testing_support::runProcess(
            {testing_support::builtProgram("programs/replay/facetoface-replay"), "walk.txt"},
            folder.dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return testing_support::readRgbPng(folder.dir.file(shot));
    }

    // The fewest pixels by which the window's frame differs from the replay's shots for strides
    // 0..maxStrides of the first figure and, if it walked too, of the second (at most one apart, as the
    // two keys were held together).
    std::pair<int, int> nearest;
    size_t nearestReplay(const std::vector<uint8_t>& frame, int maxStrides, bool secondWalked = true) {
        size_t best = SIZE_MAX;
        for (int first = 0; first <= maxStrides && best; ++first) {
            const int from = secondWalked ? std::max(0, first - 1) : 0, to = secondWalked ? first + 1 : 0;
            for (int second = from; second <= to && best; ++second) {
                const size_t differ = differingPixels(frame, replayShot(first, second));
                if (differ < best) nearest = {first, second};
                best = std::min(best, differ);
            }
        }
        return best;
    }

    Capture captureWhenSettled() { return x.captureSettled(window); }

    void expectEndedBySignal(Background& game) {
        EXPECT_EQ(game.wait(20), 255) << game.err();
        EXPECT_EQ(game.out(), "");
        EXPECT_EQ(x.run({"xdotool", "search", "--name", "Face to Face"}).out, "");
    }
};

TEST_F(RealWindow, HeldKeysShowWhatTheReplayShows) {
    auto game = start();
    ASSERT_NE(window, 0u) << game->err();
    ASSERT_EQ(x.activeWindow(), window);
    EXPECT_EQ(nearestReplay(testing_support::frameOf(captureWhenSettled()), 0, false), 0u);

    ASSERT_TRUE(x.keys("keydown", {"d", "Left"}));
    testing_support::sleepSeconds(0.2);
    ASSERT_TRUE(x.keys("keyup", {"d", "Left"}));
    // About five strides each in 0.2 s; real time is not exact, the nearest shot must match exactly.
    EXPECT_EQ(nearestReplay(testing_support::frameOf(captureWhenSettled()), 10), 0u)
        << "nearest: " << nearest.first << " and " << nearest.second << " strides";

    ASSERT_EQ(x.run({"wmctrl", "-i", "-c", std::to_string(window)}).status, 0);
    EXPECT_EQ(game->wait(20), 0) << game->err();
    EXPECT_EQ(game->out(), signOff);
}

TEST_F(RealWindow, FullscreenKeysFillTheScreenWithBarsAndComeBack) {
    auto game = start();
    ASSERT_NE(window, 0u) << game->err();
    const auto windowed = x.geometry(window);
    EXPECT_EQ(windowed.width, 960);
    EXPECT_EQ(windowed.height, 720);
    const std::vector<uint8_t> frame = testing_support::frameOf(captureWhenSettled());

    for (const char* key : {"F11", "alt+Return"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(x.key("key", key));
        EXPECT_TRUE(XSession::waitUntil(5, [&] { return x.geometry(window).width == screenWidth; }));
        EXPECT_EQ(x.geometry(window).height, screenHeight);
        const Capture full = captureWhenSettled();
        ASSERT_EQ(full.width, screenWidth);
        // 1280x1024 holds a 1280x960 picture: bars of 32 rows above and below.
        EXPECT_TRUE(allBlack(full, 0, 0, screenWidth, 32));
        EXPECT_TRUE(allBlack(full, 0, screenHeight - 32, screenWidth, screenHeight));
        EXPECT_EQ(differingPixels(testing_support::frameOf(full), frame), 0u);

        ASSERT_TRUE(x.key("key", key));
        EXPECT_TRUE(XSession::waitUntil(5, [&] { return x.geometry(window).width == windowed.width; }));
        EXPECT_EQ(x.geometry(window).height, windowed.height);
        EXPECT_EQ(differingPixels(testing_support::frameOf(captureWhenSettled()), frame), 0u);
    }
    // The game took the keys as any other and ignored them.
    ASSERT_EQ(x.run({"wmctrl", "-i", "-c", std::to_string(window)}).status, 0);
    EXPECT_EQ(game->wait(20), 0) << game->err();
    EXPECT_EQ(game->out(), signOff);
}

TEST_F(RealWindow, StartsFullscreenWithWholeNumberScaling) {
    auto game = start({"--fullscreen", "--integer"});
    ASSERT_NE(window, 0u) << game->err();
    EXPECT_TRUE(XSession::waitUntil(5, [&] { return x.geometry(window).width == screenWidth; }));
    const Capture full = captureWhenSettled();
    ASSERT_EQ(full.height, screenHeight);
    // Pixels 4 wide and 5 high (the nearest whole numbers to a 4:3 screen that fit): a 1280x1000
    // picture, 12 rows of bar above and below, and every screen pixel of a frame pixel alike.
    EXPECT_TRUE(allBlack(full, 0, 0, screenWidth, 12));
    EXPECT_TRUE(allBlack(full, 0, 1012, screenWidth, screenHeight));
    const std::vector<uint8_t> shot = replayShot(0, 0);
    size_t wrong = 0;
    for (int y = 0; y < 1000; ++y)
        for (int x = 0; x < screenWidth; ++x)
            for (int k = 0; k < 3; ++k)
                wrong += full.rgb[static_cast<size_t>(((12 + y) * screenWidth + x) * 3 + k)] !=
                         shot[static_cast<size_t>((y / 5 * 320 + x / 4) * 3 + k)];
    EXPECT_EQ(wrong, 0u);
    game->signal(SIGTERM);
    expectEndedBySignal(*game);
}

TEST_F(RealWindow, ClosedByTheWindowManagerSignsOff) {
    auto game = start();
    ASSERT_NE(window, 0u) << game->err();
    ASSERT_EQ(x.run({"wmctrl", "-i", "-c", std::to_string(window)}).status, 0);
    EXPECT_EQ(game->wait(20), 0) << game->err();
    EXPECT_EQ(game->out(), signOff);
    EXPECT_EQ(game->err(), "");
}

TEST_F(RealWindow, TellsTheWindowManagerItsMinimumSize) {
    auto game = start({"--scale", "2"});
    ASSERT_NE(window, 0u) << game->err();
    // The window shows before the host has made its renderer and set the size hints.
    XSession::Result hints;
    XSession::waitUntil(10, [&] {
        hints = x.run({"xprop", "-id", std::to_string(window), "WM_NORMAL_HINTS"});
        return hints.out.find("minimum size: 320 by 240") != std::string::npos;
    });
    EXPECT_NE(hints.out.find("minimum size: 320 by 240"), std::string::npos) << hints.out;
    // Its class is the one the desktop entry's StartupWMClass names, so that a dock ties the two.
    const auto wmClass = x.run({"xprop", "-id", std::to_string(window), "WM_CLASS"});
    EXPECT_NE(wmClass.out.find("\"facetoface\""), std::string::npos) << wmClass.out;
    // The icon the menus show is the window's too.
    const auto icon = x.run({"xprop", "-id", std::to_string(window), "-notype", "_NET_WM_ICON"});
    // xprop draws the icon it finds; its first line names the size.
    EXPECT_NE(icon.out.find("Icon (48 x 48)"), std::string::npos) << icon.out.substr(0, 80);
    EXPECT_EQ(x.geometry(window).width, 640);
    EXPECT_EQ(x.geometry(window).height, 480);
    // Asked to shrink below it, the window stays at the minimum.
    x.run({"xdotool", "windowsize", std::to_string(window), "200", "100"});
    XSession::waitUntil(2, [&] { return x.geometry(window).width == 320; });
    EXPECT_EQ(x.geometry(window).width, 320);
    EXPECT_EQ(x.geometry(window).height, 240);
}

// SIGTERM and SIGHUP end the run as Ctrl-C does: status 255, no sign-off line, the window gone; in
// start-up (the handler is in, the window not yet up) and in play with a key held.
TEST_F(RealWindow, TerminatingSignalsEndTheRunWith255) {
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        {
            Background game({testing_support::builtProgram("programs/window/facetoface")}, folder.dir.path());
            testing_support::Child seen;
            seen.pid = game.pid();
            ASSERT_TRUE(testing_support::waitUntilCatching(seen, signal));
            game.signal(signal);
            expectEndedBySignal(game);
        }
        auto game = start();
        ASSERT_NE(window, 0u) << game->err();
        ASSERT_TRUE(x.key("keydown", "s"));
        testing_support::sleepSeconds(0.2);
        game->signal(signal);
        expectEndedBySignal(*game);
        x.key("keyup", "s");
    }
}

TEST_F(RealWindow, FocusLeavingTheWindowLetsGoOfHeldKeys) {
    // Another window, clear of the game's, is there before the key goes down: on a busy machine it can
    // take longer to appear than the figure takes to reach the hedge.
    Background other({"xmessage", "-geometry", "+0+0", "other"}, ".");
    const unsigned long otherWindow = x.waitForWindowNamed("xmessage", 10);
    ASSERT_NE(otherWindow, 0u);
    auto game = start();
    ASSERT_NE(window, 0u) << game->err();
    ASSERT_TRUE(x.activate(window));
    ASSERT_TRUE(x.key("keydown", "d"));
    testing_support::sleepSeconds(0.15);
    // The other window takes the focus while d stays down.
    ASSERT_TRUE(x.activate(otherWindow));
    const std::vector<uint8_t> stopped = testing_support::frameOf(captureWhenSettled());
    testing_support::sleepSeconds(0.6);
    const std::vector<uint8_t> later = testing_support::frameOf(x.capture(window));
    x.key("keyup", "d");
    EXPECT_EQ(differingPixels(stopped, later), 0u);
    // Held on, the first figure would have walked to the hedge eleven strides away.
    EXPECT_NE(differingPixels(stopped, replayShot(11, 0)), 0u);
    EXPECT_EQ(nearestReplay(stopped, 10, false), 0u);
}

// Destroyed by another program, or cut off from the display, the window cannot go on: a clear message
// and status 1, not Xlib's report of a failed request.
TEST_F(RealWindow, AWindowTakenFromOutsideEndsTheRunWithStatus1) {
    struct Case {
        const char* action;
        const char* says;
    };
    for (const Case c : {Case{"windowclose", "the window was destroyed by another program"},
                         Case{"windowkill", "the connection to the display was lost"}}) {
        SCOPED_TRACE(c.action);
        auto game = start();
        ASSERT_NE(window, 0u) << game->err();
        x.run({"xdotool", c.action, std::to_string(window)});
        EXPECT_EQ(game->wait(20), 1) << game->err();
        EXPECT_EQ(game->err(), std::string("facetoface: ") + c.says + "; the game ends\n");
        EXPECT_EQ(game->out(), "");
    }
}

} // namespace

namespace {

// A window never larger than the screen it opens on: on a small screen and a wide one, an explicit
// --scale too large is cut down to the largest that fits (and the player is told so, in one line), and
// --integer sizes the window so that whole-pixel scaling fills it as near to 4:3 as it can, with no bars.
struct ScreenCase {
    const char* name;
    int screenWidth, screenHeight;
    std::vector<std::string> args;
    int width, height;          // the window's
    int columnWidth, rowHeight; // with --integer, each frame pixel's size on the screen; 0 without
    bool toldOfTheCut;
    int pictureX = 0, pictureY = 0; // where the picture lies in the window, black around it
};
void PrintTo(const ScreenCase& c, std::ostream* os) {
    *os << c.name;
}

class ScreenSizes : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenSizes, WindowFitsTheScreen) {
    const ScreenCase& c = GetParam();
    XSession x{true, c.screenWidth, c.screenHeight};
    GameFolder folder;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), testing_support::builtProgram("programs/window/facetoface"));
    Background game(args, folder.dir.path());
    const unsigned long window = x.waitForWindow(game.pid(), 20);
    ASSERT_NE(window, 0u) << game.err();
    XSession::Geometry g;
    XSession::waitUntil(5, [&] {
        g = x.geometry(window);
        return g.width == c.width && g.height == c.height;
    });
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.height);
    EXPECT_GE(g.x, 0);
    EXPECT_GE(g.y, 0);
    EXPECT_LE(g.x + g.width, c.screenWidth);
    EXPECT_LE(g.y + g.height, c.screenHeight);
    if (c.columnWidth) {
        // Every screen pixel of the picture shows its frame pixel; around it, black.
        const Capture shown = x.captureSettled(window);
        ASSERT_EQ(shown.width, c.width);
        ASSERT_EQ(shown.height, c.height);
        std::ofstream(folder.dir.file("start.txt")) << "1000 shot start.png\n1010 down esc\n";
        const auto r = testing_support::runProcess(
            {testing_support::builtProgram("programs/replay/facetoface-replay"), "start.txt"},
            folder.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> shot = testing_support::readRgbPng(folder.dir.file("start.png"));
        const int right = c.pictureX + 320 * c.columnWidth, bottom = c.pictureY + 200 * c.rowHeight;
        size_t wrong = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const bool inside = x >= c.pictureX && x < right && y >= c.pictureY && y < bottom;
                for (int k = 0; k < 3; ++k) {
                    const uint8_t expected =
                        inside ? shot[static_cast<size_t>(((y - c.pictureY) / c.rowHeight * 320 +
                                                           (x - c.pictureX) / c.columnWidth) *
                                                              3 +
                                                          k)]
                               : 0;
                    wrong += shown.rgb[static_cast<size_t>((y * c.width + x) * 3 + k)] != expected;
                }
            }
        EXPECT_EQ(wrong, 0u);
    }
    ASSERT_EQ(x.run({"wmctrl", "-i", "-c", std::to_string(window)}).status, 0);
    EXPECT_EQ(game.wait(20), 0) << game.err();
    const std::string err = game.err(), cut = "facetoface: --scale ";
    if (c.toldOfTheCut) {
        EXPECT_EQ(err.rfind(cut, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
        EXPECT_EQ(err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Window, ScreenSizes,
    ::testing::Values(
        ScreenCase{"SmallScreenScale5", 800, 600, {"--scale", "5"}, 640, 480, 0, 0, true},
        ScreenCase{"SmallScreenInteger", 800, 600, {"--integer"}, 640, 400, 2, 2, false},
        ScreenCase{"WideScreenScale5", 1920, 1080, {"--scale", "5"}, 1280, 960, 0, 0, true},
        ScreenCase{"WideScreenInteger", 1920, 1080, {"--integer"}, 960, 800, 3, 4, false},
        ScreenCase{"SmallScreenFullscreenInteger",
                   800,
                   600,
                   {"--fullscreen", "--integer"},
                   800,
                   600,
                   2,
                   2,
                   false,
                   80,
                   100},
        ScreenCase{"WideScreenFullscreenInteger",
                   1920,
                   1080,
                   {"--fullscreen", "--integer"},
                   1920,
                   1080,
                   4,
                   5,
                   false,
                   320,
                   40},
        ScreenCase{
            "WideScreenScale5Integer", 1920, 1080, {"--scale=5", "--integer"}, 1280, 1000, 4, 5, true}),
    testing_support::caseName);

// The display lost at any moment while the window opens: always the game's own message and status 1,
// never Xlib's words.
// A game still on its way to a display that was lost must not find another test's new X server at its
// number (and play there, to be ended by that test's keys with status 0).
TEST(LostDisplay, ItsNumberIsNotTakenByTheNextServer) {
    XSession lost(false, 320, 200);
    lost.stopServer();
    XSession next(false, 320, 200);
    EXPECT_NE(next.display(), lost.display());
}

TEST(LostDisplay, WhileTheWindowOpensIsTheGamesMessage) {
    GameFolder folder;
    for (int delay_ms = 0; delay_ms < 60; delay_ms += 5) {
        XSession x(false, 800, 600);
        Background game({testing_support::toolOnPath("env"), "ASAN_OPTIONS=detect_leaks=0",
                         testing_support::builtProgram("programs/window/facetoface")},
                        folder.dir.path());
        testing_support::sleepSeconds(delay_ms / 1000.0);
        x.stopServer();
        EXPECT_EQ(game.wait(20), 1) << delay_ms << " ms: " << game.err();
        const std::string err = game.err();
        EXPECT_EQ(err.rfind("facetoface: ", 0), 0u) << delay_ms << " ms: " << err;
        EXPECT_EQ(err.find("XIO"), std::string::npos) << delay_ms << " ms: " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << delay_ms << " ms: " << err;
    }
}

// An open-file limit too low for the window to reach a display that answers is named as the cause, not
// the display (descriptors the test's process left open closed, so that the game has those below it).
TEST(OpenFileLimit, IsNamedInsteadOfTheDisplay) {
    GameFolder folder;
    XSession x(false, 800, 600);
    const auto r = testing_support::runProcess({testing_support::toolOnPath("sh"), "-c",
                                                "exec 3<&- 4<&- 5<&- && ulimit -n 6 && exec \"$0\"",
                                                testing_support::builtProgram("programs/window/facetoface")},
                                               folder.dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("facetoface: cannot open a window: the display at DISPLAY=" + x.display() +
                              " cannot be reached: the open-file limit (ulimit -n 6) leaves ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.err.find("no display answers"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

} // namespace
