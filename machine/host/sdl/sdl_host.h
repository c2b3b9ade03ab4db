// The SDL2 window host: real time, the keyboard of the machine the game runs on, and a window that shows
// the 320x200 frame through the DAC palette on a 4:3 screen, as a VGA monitor shows mode 13h.
//
// Keys reach the machine as the set-1 bytes a PC keyboard would send, press and release, typematic
// repeats included. Closing the window is taken as Esc pressed and never released, so the game ends
// its own way: keyboard given back, text mode, sign-off line.
//
// Nothing of SDL shows in this header, so the program entry can hold a host without knowing SDL. The host
// is split by concern: this file's .cpp holds the Host methods and the pace; opening.* starts SDL and
// makes the window; events.* turns what the player does into bytes; presenter.h and its two
// implementations put the frame in the window; geometry.* says where; statistics.* measures the pace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "geometry.h"
#include "host.h"
#include "host_controls.h"

namespace host {

class SdlHost : public Host {
  public:
    // Opens the window, for the game whose keys are `controls` (which must outlive the host). On failure
    // writes "facetoface: cannot open a window: <reason>" to standard error and returns nullptr; the
    // caller ends the program with status 1.
    static std::unique_ptr<SdlHost> open(const WindowOptions& options = {}, const Controls& controls = {});
    ~SdlHost() override;
    SdlHost(const SdlHost&) = delete;
    SdlHost& operator=(const SdlHost&) = delete;

    void attach(const Display& display) override;
    uint64_t now_us() override;
    uint64_t waitBegins(uint32_t duration_us) override;
    void waitEnds(uint64_t end_us) override;
    void waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) override;
    // Closes the window and shuts SDL down; the host takes no more part in the run.
    void finish(int status) override;

    // Frames presented so far.
    uint64_t presents() const;
    // The window's title ("Face to Face" until told otherwise).
    void setTitle(const std::string& title);
    // Shows a picture of the program's own until a run is attached: online play's words before the game,
    // where fullscreen hides the title. It is drawn when its counters move, within the waits for the
    // keyboard; the display must last until a run is attached or the window is finished.
    void showBeforeRun(const Display& display);
    // What the program leaves behind if the window ends the process (the display lost, the window
    // destroyed by another program) before a run is attached, so before any run's ending could tidy
    // it: tidy is called just before the process ends with status 1. It may be called from Xlib's
    // error handler, so it does only what a signal handler may (unlink, rmdir).
    void tidyIfLostBeforeRun(void (*tidy)());

  private:
    struct State;
    explicit SdlHost(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace host
