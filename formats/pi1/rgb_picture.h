// RGB pixels to a picture file, with no file and no PNG library in sight: the pi1 command hands it
// what libpng decoded from a PNG, the web page what the browser decoded. A picture's colours are
// palette words of three bits a component (0000 0RRR 0GGG 0BBB), shown widened to eight bits by bit
// replication: 0, 36, 73, 109, 146, 182, 219, 255.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pi1 {

using Palette = std::array<uint16_t, 16>;

// The palette of our own playfield, taken from assets/palette.txt when the program was built.
extern const Palette ourPalette;

uint8_t widenComponent(int component3); // 0..7 -> 0..255
int nearestComponent(int value8);       // 0..255 -> 0..7, the nearest widened value
std::array<uint8_t, 3> rgbOf(uint16_t paletteWord);
uint16_t wordOf(int red8, int green8, int blue8);

struct PictureFromRgb {
    std::vector<uint8_t> file; // the 32,034 bytes of the picture file; empty when refused
    std::string refusal;       // why it was refused, in a few words
};

// Makes a picture file of width x height pixels given row by row from the top left, `channels` bytes
// each: 3 (red, green, blue) or 4 (red, green, blue, alpha), eight bits a component. Refused unless it
// is 320x200 pixels, all opaque, of at most 16 colours. Each colour that, taken to the nearest colour a
// palette word holds, equals a colour of the reference keeps that colour's number (the first such, if
// the reference holds it twice); only the other colours take the numbers left free, lowest first, in
// the order they first appear. Numbers no pixel uses keep the reference's colour, and the resolution
// word is 0.
PictureFromRgb pictureFromRgb(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                              const Palette& reference = ourPalette);

} // namespace pi1
