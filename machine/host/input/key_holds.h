// Who holds each key: the keyboard, and the controls that stand for keys (a pad's direction, a finger
// on a drawn pad, End). A key goes down when its first holder takes it and up when its last lets go, so
// a pad and a keyboard on the same key make one press, and every control reaches the machine as the
// set-1 bytes of the key it stands for. The same for the window and the page.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace host {

class KeyHolds {
  public:
    // Usages from 0 to this, less one, are held; SDL's scancodes and the page's keys are all below it.
    static constexpr size_t usages = 512;

    // The keyboard's key went down (a typematic repeat too) or up. True when its bytes go to the
    // machine: every press but a repeat of Pause, which has none on a PC keyboard; the release of a key
    // the keyboard held and no control holds. A release of a key the keyboard did not hold (let go
    // while the keyboard was elsewhere, and so let go of then) sends nothing.
    bool keyboard(uint16_t usage, bool pressed, bool repeat);
    // A control takes (pressed) or lets go of the key. True when its bytes go to the machine: the first
    // holder's press and the last one's release, none while the keyboard holds the key. Letting go of a
    // key no control holds does nothing, and a key takes at most 255 holders.
    bool control(uint16_t usage, bool pressed);
    // The keyboard no longer tells its keys: each it held goes up (`up` is called for every one no
    // control holds), and it holds none.
    template <typename Up> void releaseKeyboard(Up&& up) {
        for (size_t u = 0; u < usages; ++u)
            if (keyboard_.test(u) && controls_[u] == 0) up(static_cast<uint16_t>(u));
        keyboard_.reset();
    }
    // Whether any key is held, by the keyboard or a control.
    bool anyHeld() const;

  private:
    std::bitset<usages> keyboard_;
    uint8_t controls_[usages] = {}; // how many controls hold each key
};

} // namespace host
