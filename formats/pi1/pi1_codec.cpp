// The .pi1 codec.
#include "pi1_codec.h"

namespace pi1 {

// Packs sixteen pixels at a time into four big-endian words, one per colour bit, behind a 34-byte
// header of resolution and palette. `picture.pixels` must hold 64,000 entries, since its size is
// not tested here.
std::vector<uint8_t> encode(const Picture& picture) {
    std::vector<uint8_t> out(fileSize, 0);
    out[0] = static_cast<uint8_t>(picture.resolution >> 8);
    out[1] = static_cast<uint8_t>(picture.resolution);
    for (int i = 0; i < 16; ++i) {
        out[2 + 2 * i] = static_cast<uint8_t>(picture.palette[i] >> 8);
        out[3 + 2 * i] = static_cast<uint8_t>(picture.palette[i]);
    }
    // 4,000 groups of 16 pixels make the 64,000 of the picture; at 8 bytes each they fill bytes 34
    // to 32,033.
    for (int group = 0; group < 4000; ++group) {
        uint16_t words[4] = {};
        for (int p = 0; p < 16; ++p) {
            // Only the low four bits reach the file: 17 is written as 1.
            const uint8_t colour = picture.pixels[static_cast<size_t>(group * 16 + p)] & 0x0F;
            for (int plane = 0; plane < 4; ++plane)
                if (colour >> plane & 1) words[plane] = static_cast<uint16_t>(words[plane] | (0x8000 >> p));
        }
        // The leftmost pixel is the top bit. Colour 5 at p = 3 sets 0x1000 in words 0 and 2.
        for (int plane = 0; plane < 4; ++plane) {
            out[static_cast<size_t>(34 + group * 8 + plane * 2)] = static_cast<uint8_t>(words[plane] >> 8);
            out[static_cast<size_t>(35 + group * 8 + plane * 2)] = static_cast<uint8_t>(words[plane]);
        }
    }
    return out;
}

bool decode(const std::vector<uint8_t>& bytes, Picture& picture) {
    // Tested before anything is stored, so a refused file leaves `picture` untouched.
    if (bytes.size() < fileSize) return false;
    picture.resolution = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    for (int i = 0; i < 16; ++i)
        picture.palette[i] = static_cast<uint16_t>(bytes[2 + 2 * i] << 8 | bytes[3 + 2 * i]);
    // Sets the size whatever the vector held before, which keeps the indexed writes below in
    // range.
    picture.pixels.assign(width * height, 0);
    for (int group = 0; group < 4000; ++group) {
        for (int p = 0; p < 16; ++p) {
            uint8_t colour = 0;
            for (int plane = 0; plane < 4; ++plane) {
                const size_t at = static_cast<size_t>(34 + group * 8 + plane * 2);
                const uint16_t word = static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
                if (word & (0x8000 >> p)) colour = static_cast<uint8_t>(colour | (1 << plane));
            }
            picture.pixels[static_cast<size_t>(group * 16 + p)] = colour;
        }
    }
    return true;
}

} // namespace pi1
