// Surfaces, images, cutting and clipped placement.
//
// A Surface is a run of bytes, one palette index per pixel, in rows of 320; its first 64,000 bytes are
// the frame. Pixel (x, y) lies at the pixel index (y * 320 + x) mod 65,536: reads and cuts wrap without
// any test, placement clips to the frame and writes nothing outside it.
#pragma once

#include <cstdint>

#include "platform.h"

using Surface = uint8_t*;

// The video window of mode 13h: 65,536 bytes, the frame shown and 1,536 bytes never shown.
inline Surface const DisplayWindow = videoWindow;

// An allocated block of 4 + width * height bytes: the two sizes, then the pixels row by row. Blocks lie
// where the heap puts them, at any byte, so the record asks for no alignment.
struct [[gnu::packed]] Image {
    uint16_t width;
    uint16_t height;
    uint8_t* pixels() { return reinterpret_cast<uint8_t*>(this) + sizeof(Image); }
    const uint8_t* pixels() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(Image); }
};
static_assert(sizeof(Image) == 4 && alignof(Image) == 1);

extern Surface currentSurface;
extern Surface placementTarget;

void selectSurface(Surface surface);
void setPlacementTarget(Surface surface);
uint8_t readPixel(int16_t x, int16_t y);
Image* newImage(uint16_t width, uint16_t height);
void copyFromSurface(int16_t x, int16_t y, Image* image);
void grabImage(int16_t x1, int16_t y1, int16_t x2, int16_t y2, Image*& image);
void saveScreen(Image*& image);

void putImage(int16_t x, int16_t y, const Image* image);
void restoreScreen(const Image* image);
void placeClipped(int16_t x, int16_t y, const Image* image);

// The pixel index of (x, y), taken modulo 65,536.
inline uint16_t pixelIndex(int16_t x, int16_t y) {
    return static_cast<uint16_t>(static_cast<uint16_t>(y) * 320u + static_cast<uint16_t>(x));
}
