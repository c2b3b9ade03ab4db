// The frame watch: compares rows from the top, and within a changed row narrows in from both ends.
#include "frame_watch.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

// Keeps a copy of the last taken mode, palette, frame and counters, and answers each query by
// comparing the display with it. Only take() updates that copy, so the queries can be repeated
// without losing a change. A display without a mode pointer counts as text mode.
bool graphicsOf(const Display& display) {
    return display.graphicsMode && *display.graphicsMode;
}

} // namespace

bool FrameWatch::differs(const Display& display) const {
    const bool graphics = graphicsOf(display);
    if (!taken_ || graphics != graphics_) return true;
    return graphics && (std::memcmp(frame_, display.frame, sizeof frame_) != 0 ||
                        std::memcmp(dac_, display.dac, sizeof dac_) != 0);
}

// Both counter pointers must be set here, although take() accepts null. Testing for inequality
// also catches a counter that has wrapped round.
bool FrameWatch::countersMoved(const Display& display) const {
    return *display.windowWrites != windowWrites_ || *display.dacWrites != dacWrites_ ||
           graphicsOf(display) != graphics_;
}

bool FrameWatch::frameDiffers(const Display& display) const {
    return graphicsOf(display) && std::memcmp(frame_, display.frame, sizeof frame_) != 0;
}

FrameSpan FrameWatch::take(const Display& display, bool whole) {
    const bool graphics = graphicsOf(display);
    // A palette change can recolour pixels whose bytes stayed the same, so it calls for the whole
    // frame.
    whole = whole || !taken_ || graphics != graphics_ || std::memcmp(dac_, display.dac, sizeof dac_) != 0;
    FrameSpan changed{0, 0, frameWidth, frameHeight};
    if (!whole) {
        // The bounds start inside out; if no row differs they stay that way, and the span returned
        // is empty.
        int top = frameHeight, bottom = 0, left = frameWidth, right = 0;
        for (int y = 0; y < frameHeight; ++y) {
            const uint8_t* was = frame_ + y * frameWidth;
            const uint8_t* is = display.frame + y * frameWidth;
            if (std::memcmp(was, is, frameWidth) == 0) continue;
            top = std::min(top, y);
            bottom = y + 1;
            int x0 = 0, x1 = frameWidth;
            // Neither scan needs a bounds check, since memcmp has just shown that the row holds a
            // differing byte. If only columns 10 and 12 of row 5 differ, the span is {10, 5, 13,
            // 6}.
            while (was[x0] == is[x0])
                ++x0;
            while (was[x1 - 1] == is[x1 - 1])
                --x1;
            left = std::min(left, x0);
            right = std::max(right, x1);
        }
        changed = FrameSpan{left, top, right, bottom};
    }
    taken_ = true;
    graphics_ = graphics;
    windowWrites_ = display.windowWrites ? *display.windowWrites : 0;
    dacWrites_ = display.dacWrites ? *display.dacWrites : 0;
    // Copied only after the comparison, which needs the old bytes, and in text mode as well.
    std::memcpy(frame_, display.frame, sizeof frame_);
    std::memcpy(dac_, display.dac, sizeof dac_);
    return changed;
}

} // namespace host
