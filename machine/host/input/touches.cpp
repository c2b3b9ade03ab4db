// The page's drawn pads.
#include "touches.h"

#include <algorithm>
#include <cmath>

namespace host {

// Keeps one record per finger in fingers_: move works out the usage under the finger and calls
// hold_ only where that differs from the record, and lift releases what is still held before
// dropping the record.
uint16_t Touches::move(int32_t pointer, int set, float dx, float dy, float width, float height,
                       bool landing) {
    uint16_t usage = 0;
    const bool onPad = std::fabs(dx) <= width / 2 && std::fabs(dy) <= height / 2;
    // Both axes are measured against the width: on a pad 200 wide, the stronger offset must reach
    // 25.
    if (set >= 0 && static_cast<size_t>(set) < controls_.keySets.size() && onPad &&
        std::max(std::fabs(dx), std::fabs(dy)) >= width * padMiddle) {
        const Steering& keys = controls_.keySets[static_cast<size_t>(set)];
        // A tie goes to the vertical axis: (30, 30) gives down.
        usage = std::fabs(dx) > std::fabs(dy) ? (dx < 0 ? keys.left : keys.right)
                                              : (dy < 0 ? keys.up : keys.down);
    }
    auto it = std::find_if(fingers_.begin(), fingers_.end(),
                           [pointer](const Finger& f) { return f.pointer == pointer; });
    if (it == fingers_.end()) {
        // Starting a landing finger at 0 makes its first direction count as a change below.
        fingers_.push_back(Finger{pointer, landing ? uint16_t{0} : usage, false});
        it = fingers_.end() - 1;
    }
    if (it->usage != usage) {
        // The old key goes up before the new one goes down, so a finger never holds two.
        if (it->held && hold_) hold_(it->usage, false);
        it->usage = usage;
        it->held = usage != 0;
        if (it->held && hold_) hold_(usage, true);
    }
    return usage;
}

void Touches::lift(int32_t pointer) {
    const auto it = std::find_if(fingers_.begin(), fingers_.end(),
                                 [pointer](const Finger& f) { return f.pointer == pointer; });
    if (it == fingers_.end()) return;
    if (it->held && hold_) hold_(it->usage, false);
    fingers_.erase(it);
}

} // namespace host
