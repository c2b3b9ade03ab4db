// PNG in and out for the pi1 command. A picture goes out as a 320x200 indexed PNG whose 16 palette
// entries are the picture's colours (3-bit components widened by bit replication: 0, 36, 73, 109, 146,
// 182, 219, 255). It comes back from an indexed PNG index for index (palette entries it lacks taken from
// the reference), or from an RGB or grey PNG of at most
// 16 distinct colours, each taken to the nearest of the 512 colours a palette word can hold and numbered
// by a reference palette (see pictureFromRgb).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pi1_codec.h"
#include "rgb_picture.h"

namespace pi1 {

// The PNG file's bytes, ready to write.
std::vector<uint8_t> encodePng(const Picture& picture);

// The picture file's 32,034 bytes; empty with a message in `error` for anything that is not a 320x200
// PNG of at most 16 opaque colours whose indexes, if it has them, all lie in its palette.
std::vector<uint8_t> decodePng(const std::vector<uint8_t>& bytes, const Palette& reference,
                               std::string& error);

} // namespace pi1
