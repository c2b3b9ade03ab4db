// PNG in and out for the pi1 command. A picture goes out as a 320x200 indexed PNG whose 16 palette
// entries are the picture's colours (3-bit components widened by bit replication: 0, 36, 73, 109, 146,
// 182, 219, 255). It comes back from an indexed PNG index for index, or from an RGB or grey PNG of at most
// 16 distinct colours, each taken to the nearest of the 512 colours a palette word can hold.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pi1_codec.h"

namespace pi1 {

uint8_t widenComponent(int component3); // 0..7 -> 0..255
int nearestComponent(int value8);       // 0..255 -> 0..7
std::array<uint8_t, 3> rgbOf(uint16_t paletteWord);
uint16_t wordOf(int red8, int green8, int blue8);

// The PNG file's bytes, ready to write.
std::vector<uint8_t> encodePng(const Picture& picture);

// False with a message in `error` for anything that is not a 320x200 PNG of at most 16 colours.
bool decodePng(const std::vector<uint8_t>& bytes, Picture& picture, std::string& error);

} // namespace pi1
