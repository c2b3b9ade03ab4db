// The SDL2 window host: real time, the keyboard of the machine the game runs on, and a window that shows
// the 320x200 frame through the DAC palette on a 4:3 screen, as a VGA monitor shows mode 13h.
//
// Keys reach the machine as the set-1 bytes a PC keyboard would send, press and release, typematic
// repeats included. Closing the window is taken as Esc pressed and never released, so the game ends
// its own way: keyboard given back, text mode, sign-off line.
//
// Nothing of SDL shows in this header, so the program entry can hold a host without knowing SDL.
#pragma once

#include <cstdint>
#include <memory>

#include "host.h"

namespace host {

// How the window shows the picture; the player's choice on the command line.
struct WindowOptions {
    bool fullscreen = false; // start in desktop fullscreen (Alt+Enter and F11 toggle it)
    int scale = 0;           // a window of scale times 320x240; 0 picks 3, or less on a small screen
    bool integer = false;    // frame pixels a whole number of screen pixels wide and high, bars around
};
inline constexpr int maxWindowScale = 16;

// Where the 320x200 frame goes in an output of the given size: a 4:3 picture as large as fits, centred,
// or with `integer`, pixels a whole number of screen pixels wide and high, as near to 4:3 as that
// allows, centred. What is left over is black.
struct PictureRect {
    int x, y, w, h;
    friend bool operator==(const PictureRect&, const PictureRect&) = default;
};
PictureRect pictureRect(int outputWidth, int outputHeight, bool integer);

class SdlHost : public Host {
  public:
    // Opens the window. On failure writes "facetoface: cannot open a window: <reason>" to standard error
    // and returns nullptr; the caller ends the program with status 1.
    static std::unique_ptr<SdlHost> open(const WindowOptions& options = {});
    ~SdlHost() override;
    SdlHost(const SdlHost&) = delete;
    SdlHost& operator=(const SdlHost&) = delete;

    void attach(const Display& display) override;
    uint64_t now_us() override;
    void waitBegins(uint32_t duration_us) override;
    bool waitForKeyboard(uint64_t deadline_us, uint8_t& byte) override;
    // Closes the window and shuts SDL down; the host takes no more part in the run.
    void finish(int status) override;

    // Frames presented so far.
    uint64_t presents() const;

  private:
    struct Window;
    explicit SdlHost(std::unique_ptr<Window> window);
    std::unique_ptr<Window> window_;
};

} // namespace host
