// The SDL2 window host on the dummy video driver: keys pushed as SDL events reach the machine as set-1
// bytes in order, closing the window holds Esc, the clock is real time, and the window shows the frame
// through the palette at 4:3 with black bars, black in text mode.
#include <SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "frame.h"
#include "game.h"
#include "keys.h"
#include "pc.h"
#include "run_time.h"
#include "sdl_host.h"
#include "statistics.h"
#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

class WindowHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // Never a real window, however the test is started.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        host = host::SdlHost::open();
        ASSERT_NE(host, nullptr);
        startRunTime(*host);
    }
    void TearDown() override {
        if (host) host->finish(0);
    }

    static void pushKey(uint16_t usage, bool pressed, bool repeat = false) {
        SDL_Event e{};
        e.type = pressed ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = pressed ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = repeat ? 1 : 0;
        e.key.keysym.scancode = static_cast<SDL_Scancode>(usage);
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
    static void pushQuit() {
        SDL_Event e{};
        e.type = SDL_QUIT;
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }

    static SDL_Window* theWindow() {
        for (uint32_t id = 1; id < 16; ++id)
            if (SDL_Window* w = SDL_GetWindowFromID(id)) return w;
        return nullptr;
    }

    // The RGB of a window pixel as last presented.
    static std::array<uint8_t, 3> windowPixel(int x, int y) {
        SDL_Window* window = theWindow();
        SDL_Surface* s = window ? SDL_GetWindowSurface(window) : nullptr;
        if (!s) return {7, 7, 7};
        uint32_t pixel = 0;
        const auto* row = static_cast<const uint8_t*>(s->pixels) + y * s->pitch;
        std::memcpy(&pixel, row + x * s->format->BytesPerPixel, s->format->BytesPerPixel);
        std::array<uint8_t, 3> rgb{};
        SDL_GetRGB(pixel, s->format, &rgb[0], &rgb[1], &rgb[2]);
        return rgb;
    }

    std::unique_ptr<host::SdlHost> host;
};

TEST_F(WindowHost, KeysArriveAsSetOneBytesInOrder) {
    using namespace host::usage;
    pushKey(Up, true);
    pushKey(W, true);
    pushKey(Up, true, true); // typematic repeat
    pushKey(W, false);
    pushKey(Up, false);
    pushKey(0x00, true); // no set-1 code: nothing
    biosWait(20'000);
    EXPECT_EQ(pc::biosKeyboardBuffer(), (Bytes{0xE0, 0x48, 0x11, 0xE0, 0x48, 0x91, 0xE0, 0xC8}));
}

// F11 goes fullscreen and back; its bytes reach the keyboard controller all the same, as any key's.
TEST_F(WindowHost, FullscreenKeyTogglesAndStillReachesTheMachine) {
    const uint16_t f11 = SDL_SCANCODE_F11;
    pushKey(f11, true);
    pushKey(f11, true, true); // a typematic repeat toggles nothing
    pushKey(f11, false);
    biosWait(20'000);
    EXPECT_TRUE(SDL_GetWindowFlags(theWindow()) & SDL_WINDOW_FULLSCREEN);
    pushKey(f11, true);
    pushKey(f11, false);
    biosWait(20'000);
    EXPECT_FALSE(SDL_GetWindowFlags(theWindow()) & SDL_WINDOW_FULLSCREEN);
    EXPECT_EQ(pc::biosKeyboardBuffer(), (Bytes{0x57, 0x57, 0xD7, 0x57, 0xD7}));
}

TEST_F(WindowHost, ClosingTheWindowHoldsEsc) {
    pushKey(host::usage::A, true);
    pushQuit();
    // Whatever comes after the close can no longer let go of Esc.
    pushKey(host::usage::Escape, false);
    pushQuit();
    biosWait(20'000);
    EXPECT_EQ(pc::biosKeyboardBuffer(), (Bytes{0x1E, 0x01}));
}

TEST_F(WindowHost, ClockRunsInRealTimeAcrossAWait) {
    const uint64_t before_us = host->now_us();
    const auto wallBefore = std::chrono::steady_clock::now();
    biosWait(120'000);
    const uint64_t after_us = host->now_us();
    const auto wall_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wallBefore)
            .count();
    EXPECT_GE(after_us - before_us, 120'000u);
    EXPECT_GE(wall_us, 120'000);
    // The timer's 18.2 Hz ticks came in real time too: two fall within 120 ms of power-on.
    EXPECT_GE(pc::biosTimeOfDay(), 2u);
}

TEST_F(WindowHost, ShowsTheFrameThroughThePaletteAt4To3) {
    int w = 0, h = 0;
    SDL_Window* window = theWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(SDL_GetWindowTitle(window), "Face to Face");
    SDL_GetWindowSize(window, &w, &h);
    ASSERT_GT(w, 0);
    EXPECT_EQ(w * 3, h * 4);
    // A frame goes out in a wait with time left for it, a resized window's once the resize has settled:
    // on a busy machine that can be a later wait, though never later than the host's longest hold-back.
    const auto waitUntilShown = [](int x, int y, std::array<uint8_t, 3> colour) {
        for (int i = 0; i < 10 && windowPixel(x, y) != colour; ++i)
            biosWait(20'000);
    };
    const std::array<uint8_t, 3> magenta{255, 0, 85}, black{0, 0, 0};

    biosSetVideoMode(0x13);
    outPort(0x3C8, 5);
    for (const uint8_t c : {uint8_t{63}, uint8_t{0}, uint8_t{21}})
        outPort(0x3C9, c);
    // Through the copy service, as the game draws.
    const std::vector<uint8_t> row(320, 5);
    for (int y = 0; y < 200; ++y)
        copyBytes(row.data(), videoWindow + y * 320, 320);
    biosWait(40'000);
    waitUntilShown(0, 0, magenta);
    EXPECT_EQ(windowPixel(0, 0), magenta);
    EXPECT_EQ(windowPixel(w - 1, h - 1), magenta);

    // A wider window keeps the picture 4:3 in the middle, black bars at the sides.
    SDL_SetWindowSize(window, h * 2, h);
    biosWait(40'000);
    waitUntilShown(h, h / 2, magenta);
    EXPECT_EQ(windowPixel(h / 8, h / 2), black);
    EXPECT_EQ(windowPixel(h, h / 2), magenta);
    EXPECT_EQ(windowPixel(2 * h - h / 8, h / 2), black);
    w = h * 2;

    biosSetVideoMode(0x03);
    biosWait(20'000);
    waitUntilShown(w / 2, h / 2, black);
    EXPECT_EQ(windowPixel(w / 2, h / 2), black);
}

// A still frame costs nothing: it is presented again only after a write to the window or the DAC, and
// a store the machine does not see (picture decoding writes the window directly) still shows soon.
TEST_F(WindowHost, PresentsOnlyWhatChanged) {
    // A present the host holds back for time in a later wait (a loaded machine makes presents dear) still
    // comes within a second of waits; none comes beyond the one expected.
    const auto presentsAfterWaits = [&](uint64_t expected) {
        for (int i = 0; i < 25 && host->presents() < expected; ++i)
            biosWait(40'000);
        biosWait(40'000);
        return host->presents();
    };
    // The mode switch's own present may be held back too: it is awaited before the frame counts as still.
    const uint64_t before = host->presents();
    biosSetVideoMode(0x13);
    const uint64_t shown = presentsAfterWaits(before + 1);
    biosWait(400'000);
    EXPECT_EQ(host->presents(), shown);

    const uint8_t colour = 7;
    copyBytes(&colour, videoWindow + 100, 1);
    EXPECT_EQ(presentsAfterWaits(shown + 1), shown + 1);
    // The same bytes again change nothing, as when a figure is drawn where it stands.
    copyBytes(&colour, videoWindow + 100, 1);
    biosWait(40'000);
    EXPECT_EQ(host->presents(), shown + 1);
    outPort(0x3C8, 7);
    for (const uint8_t c : {uint8_t{0}, uint8_t{63}, uint8_t{0}})
        outPort(0x3C9, c);
    EXPECT_EQ(presentsAfterWaits(shown + 2), shown + 2);
    EXPECT_EQ(windowPixel(0, 0), (std::array<uint8_t, 3>{0, 0, 0}));

    for (int i = 0; i < 64000; ++i)
        videoWindow[i] = 7;
    EXPECT_EQ(presentsAfterWaits(shown + 3), shown + 3);
    EXPECT_EQ(windowPixel(0, 0), (std::array<uint8_t, 3>{0, 255, 0}));
    biosWait(300'000);
    EXPECT_EQ(host->presents(), shown + 3);
}

// The whole game, in a child: the window is closed before the first step, and the run ends the way Esc
// ends it, with the sign-off line and status 0.
TEST(WindowHostGame, ClosingTheWindowEndsTheGameLikeEsc) {
    testing_support::ScratchDir dir;
    const std::vector<uint8_t> blank(32034, 0);
    testing_support::writeBytes(dir.file("a_sprita.pi1"), blank);
    testing_support::writeBytes(dir.file("a_ringen.pi1"), blank);
    const std::string out = dir.file("stdout");
    EXPECT_EXIT(
        {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
            alarm(20); // a run that never ends fails rather than hangs
            if (chdir(dir.path().c_str()) != 0) _exit(90);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(91);
            static auto window = host::SdlHost::open();
            if (!window) _exit(92);
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
            startRunTime(*window);
            runGame();
        },
        testing::ExitedWithCode(0), "");
    const std::vector<uint8_t> written = testing_support::readBytes(out);
    EXPECT_EQ(std::string(written.begin(), written.end()), std::string(signOffLine) + "\r\n");
}

// A title given from outside (online play gives its own) keeps the part saying which pad steers which
// set, and a pad's later event keeps that title.
TEST(WindowHostPads, ATitleGivenFromOutsideKeepsWhichPadSteersWhat) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // The dummy driver's window never has the keyboard, and SDL holds pads back from a window without it.
    setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
    using namespace host::usage;
    static const host::Steering sets[] = {{W, S, A, D, "W A S D set", "W A S D"},
                                          {Up, Down, Left, Right, "arrow set", "arrows"}};
    host::Controls controls;
    controls.keySets = sets;
    controls.endKey = Escape;
    auto window = host::SdlHost::open({}, controls);
    ASSERT_NE(window, nullptr);
    startRunTime(*window);
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.name = "Test Pad";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(index, 0) << SDL_GetError();
    SDL_Joystick* pad = SDL_JoystickOpen(index);
    ASSERT_NE(pad, nullptr) << SDL_GetError();
    const auto title = [] {
        for (uint32_t id = 1; id < 16; ++id)
            if (SDL_Window* w = SDL_GetWindowFromID(id)) return std::string(SDL_GetWindowTitle(w));
        return std::string("no window");
    };
    biosWait(20'000);
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 1);
    biosWait(20'000);
    EXPECT_EQ(title(), "Face to Face (Pad 1: W A S D set, Test Pad)");
    window->setTitle("Face to Face - online");
    EXPECT_EQ(title(), "Face to Face - online (Pad 1: W A S D set, Test Pad)");
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0);
    biosWait(20'000);
    EXPECT_EQ(title(), "Face to Face - online (Pad 1: W A S D set, Test Pad)");
    SDL_JoystickClose(pad);
    window->finish(0);
    unsetenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS");
}

TEST(WindowHostFailure, NoVideoIsAClearMessageAndNoHost) {
    setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
    testing::internal::CaptureStderr();
    const auto failed = host::SdlHost::open();
    const std::string err = testing::internal::GetCapturedStderr();
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(err.rfind("facetoface: cannot open a window: ", 0), 0u) << err;
    EXPECT_GT(err.size(), std::string("facetoface: cannot open a window: \n").size()) << err;
    EXPECT_EQ(SDL_WasInit(0), 0u);
}

// With no display, SDL would settle for a driver that draws nowhere; the player must hear of it instead.
// In a child, since the graphics libraries that driver loads keep memory the leak checker would count.
TEST(WindowHostFailure, NoDisplayIsAClearMessageUnlessADrawNowhereDriverIsAskedFor) {
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            // Offscreen is the one such driver SDL picks by itself; asked for by name it still opens.
            setenv("SDL_VIDEODRIVER", "offscreen", 1);
            if (!host::SdlHost::open()) _exit(10);
            unsetenv("SDL_VIDEODRIVER");
            const auto failed = host::SdlHost::open();
            if (failed) {
                const char* driver = SDL_GetCurrentVideoDriver();
                std::fprintf(stderr, "opened on %s\n", driver ? driver : "?");
                _exit(driver && std::string(driver) == "offscreen" ? 11 : 0);
            }
            _exit(SDL_WasInit(0) == 0 ? 0 : 12);
        },
        testing::ExitedWithCode(0),
        "facetoface: cannot open a window: no display to show it on|opened on [a-z]");
}

} // namespace

namespace {

// Where the picture goes in a window: the largest 4:3 area, centred; with whole-number scaling, pixels
// a whole number of screen pixels wide and high (the height nearest 1.2 times the width, or the one
// below, whichever fits first), centred.
struct RectCase {
    int width, height;
    bool integer;
    host::PictureRect expected;
};

TEST(PictureRect, LargestFourToThreeOrWholeNumbersCentred) {
    for (const RectCase& c : std::vector<RectCase>{
             {960, 720, false, {0, 0, 960, 720}},
             {1280, 1024, false, {0, 32, 1280, 960}},
             {1920, 1080, false, {240, 0, 1440, 1080}},
             {320, 240, false, {0, 0, 320, 240}},
             {1000, 500, false, {167, 0, 666, 500}},
             {960, 720, true, {0, 60, 960, 600}},       // 3 wide: 4 high does not fit, 3 does
             {1280, 1024, true, {0, 12, 1280, 1000}},   // 4 wide, 5 high
             {1920, 1080, true, {320, 40, 1280, 1000}}, // 6 and 5 wide find no height that fits
             {1600, 1200, true, {0, 0, 1600, 1200}},    // 5 wide, 6 high: exactly 4:3
             {320, 240, true, {0, 20, 320, 200}},
             {330, 1000, true, {5, 400, 320, 200}},
         }) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.integer ? " integer" : ""));
        EXPECT_EQ(host::pictureRect(c.width, c.height, c.integer), c.expected);
    }
}

} // namespace

namespace {

// The window's size: the player's scale or the preferred 3, cut down until it fits the screen's free
// part (never below 1); with whole-number scaling, frame pixels as wide as the scale and as high as the
// whole number nearest 1.2 times that.
struct ScaleCase {
    int asked;
    bool integer;
    std::optional<host::ScreenSize> usable;
    int scale;
    host::ScreenSize size;
};

TEST(WindowScale, CutDownToFitTheScreen) {
    for (const ScaleCase& c : std::vector<ScaleCase>{
             {0, false, host::ScreenSize{1920, 1080}, 3, {960, 720}},
             {0, true, host::ScreenSize{1920, 1080}, 3, {960, 800}},
             {5, false, host::ScreenSize{1920, 1080}, 4, {1280, 960}},
             {5, true, host::ScreenSize{1920, 1080}, 4, {1280, 1000}},
             {5, true, host::ScreenSize{1600, 1200}, 5, {1600, 1200}},
             {3, false, host::ScreenSize{800, 600}, 2, {640, 480}},
             {0, true, host::ScreenSize{800, 600}, 2, {640, 400}},
             {1, true, host::ScreenSize{800, 600}, 1, {320, 200}},
             {2, false, host::ScreenSize{200, 100}, 1, {320, 240}},
             {16, false, std::nullopt, 16, {5120, 3840}},
             {0, false, std::nullopt, 3, {960, 720}},
         }) {
        std::ostringstream trace;
        trace << c.asked << (c.integer ? " integer" : "");
        if (c.usable) trace << " on " << c.usable->w << "x" << c.usable->h;
        SCOPED_TRACE(trace.str());
        const int scale = host::windowScale(c.asked, c.integer, c.usable);
        EXPECT_EQ(scale, c.scale);
        EXPECT_EQ(host::windowSize(scale, c.integer), c.size);
    }
}

} // namespace

namespace {

// Resident memory of this process, in bytes.
long residentBytes() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A day of waits (4.3 million) costs the pace's measure no memory, whether it is asked for or not.
class WindowStatistics : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowStatistics, KeepFlatMemoryOverADayOfWaits) {
    setenv("FACETOFACE_HOST_STATS", GetParam(), 1);
    host::Statistics stats;
    const long before = residentBytes();
    for (uint64_t wait = 0; wait < 4'320'000; ++wait) {
        stats.waitBegins(wait * 20'000, 20'000);
        stats.waitEnded(static_cast<double>(wait % 300));
    }
    EXPECT_LT(residentBytes() - before, 1l << 20);
    unsetenv("FACETOFACE_HOST_STATS");
}

INSTANTIATE_TEST_SUITE_P(Window, WindowStatistics, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(*info.param == '1' ? "Asked" : "NotAsked");
                         });

} // namespace
