// Clipped placement of images of any size at any position (all of int16) on a surface with guard bands
// on both sides, against a per-pixel reference: pixel (c, r) of the image lands on (x + c, y + r) exactly
// when that lies in the 320x200 frame, and nothing else of the surface, the bands included, changes.
//
// An input is a list of eight-byte placements: x and y (little-endian int16), a 16-bit word whose low
// nine bits give the width (1 + bits mod 400) and whose top two bits the call (putImage, placeClipped,
// restoreScreen), the height less one, and a seed for the image's pixels. Widths and heights run past
// the frame's on purpose: no such image exists in the game, but none may write outside the frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "drawing.h"

namespace {

constexpr size_t guard = 65536;
constexpr size_t frame = 64000;
constexpr size_t total = guard + frame + 1536 + guard;
constexpr uint8_t untouched = 0xEE;

int16_t int16At(const uint8_t* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> surface(total), reference(total);
    std::memset(surface.data(), untouched, total);
    std::memset(reference.data(), untouched, total);
    uint8_t* const target = surface.data() + guard;
    placementTarget = target;

    for (size_t at = 0; at + 8 <= size; at += 8) {
        const uint8_t* p = data + at;
        int16_t x = int16At(p), y = int16At(p + 2);
        const auto word = static_cast<uint16_t>(p[4] | p[5] << 8);
        const auto w = static_cast<uint16_t>(1 + (word & 0x1FF) % 400);
        const auto h = static_cast<uint16_t>(1 + p[6]);
        const int call = word >> 14;

        const size_t pixels = size_t{w} * h;
        std::unique_ptr<uint8_t[]> block(new uint8_t[sizeof(Image) + pixels]);
        auto* image = reinterpret_cast<Image*>(block.get());
        image->width = w;
        image->height = h;
        uint32_t state = p[7] * 2654435761u + 1;
        for (size_t i = 0; i < pixels; ++i) {
            state = state * 1664525u + 1013904223u;
            image->pixels()[i] = static_cast<uint8_t>(state >> 24);
        }

        if (call == 0) {
            putImage(x, y, image);
        } else if (call == 1) {
            placeClipped(x, y, image);
        } else {
            restoreScreen(image);
            x = y = 0;
        }

        for (int r = 0; r < h; ++r) {
            const int ty = y + r;
            if (ty < 0 || ty > 199) continue;
            for (int c = 0; c < w; ++c) {
                const int tx = x + c;
                if (tx >= 0 && tx <= 319)
                    reference[guard + size_t(ty * 320 + tx)] = image->pixels()[r * w + c];
            }
        }
        if (std::memcmp(surface.data(), reference.data(), total) != 0) {
            size_t i = 0;
            while (surface[i] == reference[i])
                ++i;
            const long index = static_cast<long>(i) - static_cast<long>(guard);
            std::fprintf(stderr, "fuzz_placement: %ux%u at (%d, %d): byte %ld of the frame is %u, not %u\n",
                         w, h, x, y, index, surface[i], reference[i]);
            std::abort();
        }
    }
    return 0;
}
