// Frames as pictures: the DAC converted once per frame into a 256-entry table, then one lookup a pixel.
#include "frame.h"

#include <cstring>

namespace host {
namespace {

const uint8_t blankFrame[frameWidth * frameHeight] = {};
const uint8_t blankDac[256 * 3] = {};
const bool blankGraphics = false;
const uint32_t blankCount = 0;

} // namespace

const Display blankDisplay{blankFrame, blankDac, &blankGraphics, &blankCount, &blankCount, nullptr, nullptr};

RgbPalette rgbPalette(const uint8_t* dac) {
    RgbPalette palette;
    for (size_t i = 0; i < sizeof palette.rgb; ++i)
        palette.rgb[i] = dacTo8(dac[i]);
    return palette;
}

void renderFrame(const Display& display, uint8_t* rgb) {
    if (!(display.graphicsMode && *display.graphicsMode)) {
        std::memset(rgb, 0, frameRgbBytes);
        return;
    }
    const RgbPalette palette = rgbPalette(display.dac);
    for (int i = 0; i < frameWidth * frameHeight; ++i)
        std::memcpy(rgb + i * 3, palette.rgb + display.frame[i] * 3, 3);
}

} // namespace host
