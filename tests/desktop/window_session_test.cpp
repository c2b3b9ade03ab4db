// The game in a real window, under a private X display with a window manager, as a player meets it:
// what ends the run and how, and what the window manager is told about the window.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "support.h"
#include "xsession.h"

namespace {

using testing_support::Background;
using testing_support::XSession;

const std::string signOff = "Thanks for playing Face to Face!\r\n";

// A folder with the game's two pictures, as the build paints them.
struct GameFolder {
    testing_support::ScratchDir dir;
    GameFolder() {
        for (const char* name : {"a_sprita.pi1", "a_ringen.pi1"})
            std::filesystem::copy_file(std::string(FTF_DATA_DIR) + "/" + name, dir.file(name));
    }
};

class RealWindow : public ::testing::Test {
  protected:
    XSession x;
    GameFolder folder;

    // Starts the game and waits for its window.
    std::unique_ptr<Background> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), testing_support::builtProgram("game/facetoface"));
        auto game = std::make_unique<Background>(args, folder.dir.path());
        window = x.waitForWindow(game->pid(), 20);
        return game;
    }
    unsigned long window = 0;
};

TEST_F(RealWindow, ClosedByTheWindowManagerSignsOff) {
    auto game = start();
    ASSERT_NE(window, 0u) << game->err();
    ASSERT_EQ(x.run({"wmctrl", "-i", "-c", std::to_string(window)}).status, 0);
    EXPECT_EQ(game->wait(10), 0) << game->err();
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
    EXPECT_EQ(x.geometry(window).width, 640);
    EXPECT_EQ(x.geometry(window).height, 480);
    // Asked to shrink below it, the window stays at the minimum.
    x.run({"xdotool", "windowsize", std::to_string(window), "200", "100"});
    XSession::waitUntil(2, [&] { return x.geometry(window).width == 320; });
    EXPECT_EQ(x.geometry(window).width, 320);
    EXPECT_EQ(x.geometry(window).height, 240);
}

} // namespace
