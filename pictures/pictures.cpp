// Reading picture files, decoding their planes and programming the palette from them.
// Palette ports: 3C8h write index, 3C9h data (red, green, blue, 6 bits each).
#include "pictures.h"

#include <array>
#include <bit>
#include <cstring>

#include "drawing.h"
#include "platform.h"

PictureRecord pictureRecord;

namespace {

// Bit 7 - i of a byte as byte i of a word in memory order: the first pixel's bit lands in the first byte.
constexpr std::array<uint64_t, 256> makePlaneSpread() {
    std::array<uint64_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i) {
            const unsigned shift = std::endian::native == std::endian::little ? 8 * i : 8 * (7 - i);
            table[b] |= uint64_t{(b >> (7 - i)) & 1u} << shift;
        }
    return table;
}
constexpr std::array<uint64_t, 256> planeSpread = makePlaneSpread();

void readPicture(const char* fileName) {
    const uint16_t handle = dosOpen(fileName);
    dosRead(handle, &pictureRecord, sizeof pictureRecord);
    dosClose(handle);
}

} // namespace

void loadPicturePixels(const char* fileName) {
    readPicture(fileName);
    decodePlanes(pictureRecord.planes, currentSurface);
}

void loadPicturePalette(const char* fileName) {
    // Entries 16 to 255 are never used by a picture; they go out as black.
    uint8_t palette[768] = {};
    readPicture(fileName);
    convertPalette(pictureRecord.palette, palette);
    uploadPalette(palette);
}

void decodePlanes(const uint8_t* source, uint8_t* destination) {
    // Eight pixels at once: each plane byte of a half group looks up its eight bits spread one to a
    // pixel byte, the four planes' spreads are shifted to their weights and combined, and the eight
    // pixels go out in one store, still one pass and strictly in sequence.
    for (int group = 0; group < 4000; ++group, source += 8) {
        for (int half = 0; half < 2; ++half, destination += 8) {
            const uint64_t pixels = planeSpread[source[half]] | planeSpread[source[2 + half]] << 1 |
                                    planeSpread[source[4 + half]] << 2 | planeSpread[source[6 + half]] << 3;
            std::memcpy(destination, &pixels, sizeof pixels);
        }
    }
}

void convertPalette(const uint8_t* source, uint8_t* destination) {
    for (int i = 0; i < 16; ++i, source += 2) {
        const uint8_t h = source[0], l = source[1];
        *destination++ = static_cast<uint8_t>((h & 7) * 9);
        *destination++ = static_cast<uint8_t>((l >> 4 & 7) * 9);
        *destination++ = static_cast<uint8_t>((l & 7) * 9);
    }
}

void uploadPalette(const uint8_t* source) {
    outPort(0x3C8, 0);
    for (int i = 0; i < 768; ++i)
        outPort(0x3C9, source[i]);
}
