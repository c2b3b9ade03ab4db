// What a host last showed of the display, so that it shows the frame again only when something it would
// show has changed: the mode, the palette, or the frame's bytes. Text mode shows black whatever the window
// and the DAC hold. The machine's counters (host.h) tell a change at once; a store the program makes into
// the window directly moves none of them, and only a compare of the bytes finds it.
#pragma once

#include <cstdint>

#include "frame.h"
#include "host.h"

namespace host {

// Frame columns and rows, first and one past the last.
struct FrameSpan {
    int left, top, right, bottom;
    bool empty() const { return left >= right || top >= bottom; }
};

class FrameWatch {
  public:
    // Whether the display shows something other than what was last taken: nothing was taken yet, the
    // mode changed, or in graphics mode the frame's bytes or the palette differ.
    bool differs(const Display& display) const;
    // Whether the machine's counters have moved since the last take: a change to the window it saw, a
    // DAC write, another mode.
    bool countersMoved(const Display& display) const;
    // Whether, in graphics mode, the frame's bytes differ from those last taken.
    bool frameDiffers(const Display& display) const;

    // Takes the display as now shown. Returns the part of the frame whose bytes differ from the last
    // take: all of it when `whole`, on the first take, or when the palette or the mode changed; none
    // when nothing did.
    FrameSpan take(const Display& display, bool whole = false);

    // What was taken last.
    const uint8_t* frame() const { return frame_; }
    const uint8_t* dac() const { return dac_; }
    bool graphics() const { return graphics_; }

  private:
    bool taken_ = false, graphics_ = false;
    uint32_t windowWrites_ = 0, dacWrites_ = 0;
    uint8_t frame_[frameWidth * frameHeight] = {};
    uint8_t dac_[256 * 3] = {};
};

} // namespace host
