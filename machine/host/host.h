// The one interface between the emulated PC and the world it runs in.
//
// What the host provides to the machine:
//   - the clock, in microseconds since the run began;
//   - waiting until a deadline, handing back in one call every keyboard byte (scan code set 1) that has
//     arrived before it, in arrival order and each with its time, so the machine can raise each as
//     interrupt 9 at its own time;
//   - a look at each wait as it begins (replays trace it), and the say in when it begins: the machine
//     then tells the host when it ends;
//   - showing the window and presenting the 320x200 frame through the DAC palette;
//   - a last word when the run ends.
//
// What the machine provides to the host (the Display below):
//   - the video window (its first 64,000 bytes the visible ones), the 256 DAC entries (6 bits per
//     component) and whether the display is in the 320x200 graphics mode;
//   - the keyboard service's table of the keys held, which an online game's hash reads with the window
//     and the DAC;
//   - counters of what may have changed them: the writes that changed the window through the machine
//     (the copy service, a mode set) and every write to the DAC. The program may also store into the window
//     directly, as picture decoding does, which no counter sees;
//   - watchWindow, which a host that tells changed frames from still ones by windowWrites calls when it
//     is attached: only then does the copy service compare what it copies into the window with what it
//     replaces, so that a copy that changes nothing moves no counter. A host that never shows the frame
//     as it runs (the script host), or compares the frame itself, spares every copy that compare;
//   - endRun, which ends the run the way the machine ends it (hooks given back, then the exit status).
//
// A host may wrap another (the recorder, the lockstep host): it passes each call on to the host beneath
// and looks at what comes back, the display included.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

inline constexpr size_t videoWindow_bytes = 65'536;
inline constexpr size_t keyTable_bytes = 128;

struct Display {
    const uint8_t* frame = nullptr;         // the video window: 64,000 palette indexes in rows of 320, then
                                            // the 1,536 bytes no mode-13h picture shows
    const uint8_t* dac = nullptr;           // 256 x (red, green, blue), 0..63 each
    const bool* graphicsMode = nullptr;     // true in mode 13h, false in text mode
    const uint32_t* windowWrites = nullptr; // moves on with every change to the window the machine sees
    const uint32_t* dacWrites = nullptr;    // moves on with every DAC write and palette reset
    void (*watchWindow)() = nullptr;        // counts only copies into the window that change it
    void (*endRun)(int status) = nullptr;   // does not return
    const uint8_t* keyTable = nullptr;      // keyTable_bytes, 1 for a key held (by set-1 code)
};

// A keyboard byte, and the host's clock when it arrived.
struct KeyByte {
    uint64_t at_us;
    uint8_t byte;
};

// The bytes one call hands over, in arrival order. The room is fixed, so that a wait allocates nothing; a
// host with more bytes than room keeps the rest for its next call.
class KeyBytes {
  public:
    static constexpr size_t room = 64;
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == room; }
    size_t size() const { return count_; }
    const KeyByte& operator[](size_t i) const { return bytes_[i]; }
    const KeyByte* begin() const { return bytes_; }
    const KeyByte* end() const { return bytes_ + count_; }
    // Nothing is added once full.
    void add(uint64_t at_us, uint8_t byte) {
        if (count_ < room) bytes_[count_++] = KeyByte{at_us, byte};
    }
    void clear() { count_ = 0; }

  private:
    KeyByte bytes_[room];
    size_t count_ = 0;
};

class Host {
  public:
    virtual ~Host() = default;

    // Called once when the machine starts, before anything else.
    virtual void attach(const Display& display) = 0;

    // Microseconds since the run began; never goes backwards.
    virtual uint64_t now_us() = 0;

    // Waits until the clock reaches deadline_us, or until keyboard bytes arrive at or before it. Adds to
    // `arrived` every byte that has arrived by then (as many as it has room for), in arrival order, each
    // with its arrival time, and returns with the clock at the last one's time or later; returns with
    // none only once the clock has reached the deadline. A deadline already passed returns at once (with
    // any bytes already due).
    virtual void waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) = 0;

    // A BIOS wait of duration_us begins. The answer is the clock it begins at, from which the machine
    // fixes its end: the clock now, or, for a host that takes a late wake from the wait that follows it
    // (the web host), the end of the wait before, even when the clock has been read since. A host that
    // wraps another answers what the host beneath answered, so that every host of the stack and the
    // machine agree on when each wait ends.
    virtual uint64_t waitBegins(uint32_t duration_us) {
        (void)duration_us;
        return now_us();
    }

    // The wait under way ends at end_us, its beginning plus its duration; told right after waitBegins.
    // Its last waitForKeyboard call has that deadline (or two such calls, when a timer tick falls on
    // it); the calls before end at the timer's ticks.
    virtual void waitEnds(uint64_t end_us) { (void)end_us; }

    // The display mode changed (a window may show, clear or hide).
    virtual void modeChanged() {}

    // The run ends with this status; the process exits right after.
    virtual void finish(int status) { (void)status; }
};

} // namespace host
