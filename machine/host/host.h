// The one interface between the emulated PC and the world it runs in.
//
// What the host provides to the machine:
//   - the clock, in microseconds since the run began;
//   - waiting until a deadline, handing back each keyboard byte (scan code set 1) that arrives before it,
//     one at a time and in arrival order, so the machine can raise it as interrupt 9 at its own time;
//   - a look at each wait as it begins (replays trace it);
//   - showing the window and presenting the 320x200 frame through the DAC palette;
//   - a last word when the run ends.
//
// What the machine provides to the host (the Display below):
//   - the 64,000 visible bytes of the video window, the 256 DAC entries (6 bits per component) and
//     whether the display is in the 320x200 graphics mode;
//   - counters of what may have changed them: the writes that changed the window through the machine
//     (the copy service, a mode set) and every write to the DAC. The program may also store into the window
//     directly, as picture decoding does, which no counter sees;
//   - endRun, which ends the run the way the machine ends it (hooks given back, then the exit status).
#pragma once

#include <cstdint>

namespace host {

struct Display {
    const uint8_t* frame = nullptr;         // 64,000 palette indexes, rows of 320
    const uint8_t* dac = nullptr;           // 256 x (red, green, blue), 0..63 each
    const bool* graphicsMode = nullptr;     // true in mode 13h, false in text mode
    const uint32_t* windowWrites = nullptr; // moves on with every change to the window the machine sees
    const uint32_t* dacWrites = nullptr;    // moves on with every DAC write and palette reset
    void (*endRun)(int status) = nullptr;   // does not return
};

class Host {
  public:
    virtual ~Host() = default;

    // Called once when the machine starts, before anything else.
    virtual void attach(const Display& display) = 0;

    // Microseconds since the run began; never goes backwards.
    virtual uint64_t now_us() = 0;

    // Waits until the clock reaches deadline_us. Returns true, with the clock at the byte's arrival time,
    // as soon as a keyboard byte arrives at or before the deadline; false once the deadline is reached.
    // A deadline already passed returns at once (with any byte already due).
    virtual bool waitForKeyboard(uint64_t deadline_us, uint8_t& byte) = 0;

    // A BIOS wait of duration_us begins now.
    virtual void waitBegins(uint32_t duration_us) { (void)duration_us; }

    // The display mode changed (a window may show, clear or hide).
    virtual void modeChanged() {}

    // Whether the host looks at windowWrites to tell changed frames from still ones. One that never shows
    // the frame as it runs (the script host) spares every copy into the window its compare.
    virtual bool watchesWindow() const { return true; }

    // The run ends with this status; the process exits right after.
    virtual void finish(int status) { (void)status; }
};

} // namespace host
