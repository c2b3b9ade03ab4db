// The page's drawn pads, one for each key set, by the pad rules' own measure: a finger is followed from
// the moment it lands to the moment it lifts, and where it stands on its pad (the stronger axis from the
// pad's middle, nothing in the middle itself, nothing off the pad) is the direction it holds, as the
// key of that set. Sliding from one arrow to another turns without lifting; leaving the pad lets go.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host_controls.h"

namespace host {

// The middle of a drawn pad that holds nothing, as a part of the pad's width.
inline constexpr float padMiddle = 0.125f;

class Touches {
  public:
    using Hold = std::function<void(uint16_t usage, bool pressed)>;
    void setControls(const Controls& controls) { controls_ = controls; }
    void setHold(Hold hold) { hold_ = std::move(hold); }

    // Finger `pointer` landed (`landing`) or moved on the pad of key set `set`, (dx, dy) from the
    // pad's middle, on a pad width by height. Returns the usage it holds now, 0 none. A finger not seen
    // landing (it landed before this run began) takes nothing until it moves to another direction.
    uint16_t move(int32_t pointer, int set, float dx, float dy, float width, float height, bool landing);
    // The finger lifted, or the pad lost it.
    void lift(int32_t pointer);

  private:
    struct Finger {
        int32_t pointer;
        uint16_t usage; // the direction it stands on
        bool held;      // and whether it holds that key (one not seen landing does not)
    };
    Controls controls_;
    Hold hold_;
    std::vector<Finger> fingers_;
};

} // namespace host
