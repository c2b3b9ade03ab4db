// `pi1 check`: is a playfield (and a sprite sheet) fit to play? The walk is worked out the way the game
// does it: a figure at (x, y) strides 10 pixels in a direction when its two probe pixels, 5 pixels beyond
// its 21x21 image and a quarter and three quarters along that edge, both read colour 0, and it never
// reverses in one step. Probes beyond the frame read the 64 KiB display window at (y*320 + x) mod 65,536,
// whose last 1,536 bytes hold 0, as the game's do.
#pragma once

#include <string>
#include <vector>

#include "pi1_codec.h"

namespace pi1 {

struct CheckReport {
    std::vector<std::string> lines; // plain sentences, one finding each
    bool fitToPlay = true;
};

CheckReport checkPictures(const Picture& playfield, const Picture* sheet);

} // namespace pi1
