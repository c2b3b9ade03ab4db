// Who holds each key.
#include "key_holds.h"

#include <algorithm>

#include "keys.h"

namespace host {

// Settles which key changes reach the machine when several sources hold one key. The keyboard has
// one bit per key, controls a count, and a release checks both.
bool KeyHolds::keyboard(uint16_t u, bool pressed, bool repeat) {
    if (u >= usages) return false;
    if (pressed) {
        if (repeat && u == usage::Pause) return false;
        keyboard_.set(u);
        return true;
    }
    if (!keyboard_.test(u)) return false;
    keyboard_.reset(u);
    return controls_[u] == 0;
}

bool KeyHolds::control(uint16_t u, bool pressed) {
    if (u >= usages) return false;
    uint8_t& holds = controls_[u];
    if (pressed) {
        // One more would wrap the byte to 0 and forget every holder.
        if (holds == 255) return false;
        return holds++ == 0 && !keyboard_.test(u);
    }
    if (holds == 0) return false;
    return --holds == 0 && !keyboard_.test(u);
}

bool KeyHolds::anyHeld() const {
    return keyboard_.any() ||
           std::any_of(std::begin(controls_), std::end(controls_), [](uint8_t h) { return h > 0; });
}

} // namespace host
