// Frames as pictures, for every host that shows or keeps them: the 320x200 frame of palette indexes
// through the VGA DAC as 8-bit RGB triples. A DAC component has 6 bits; its 8-bit value is
// (c * 255 + 31) / 63, the nearest one. Nothing here writes a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host.h"

namespace host {

inline constexpr int frameWidth = 320, frameHeight = 200;
inline constexpr size_t frameRgbBytes = size_t{frameWidth} * frameHeight * 3;

// A display that shows nothing: text mode, black, its counters still. A host shows it before the machine
// is attached.
extern const Display blankDisplay;

// Converts a 6-bit DAC component to 8 bits, rounding to nearest.
constexpr uint8_t dacTo8(uint8_t c) {
    return static_cast<uint8_t>((c * 255 + 31) / 63);
}

// The 256 DAC entries as 8-bit red, green, blue.
struct RgbPalette {
    uint8_t rgb[256 * 3];
};
RgbPalette rgbPalette(const uint8_t* dac);

// Renders the frame through the palette as frameRgbBytes of RGB triples, rows of 320 from the top. Text
// mode renders black.
void renderFrame(const Display& display, uint8_t* rgb);

} // namespace host
