// Reading picture files, decoding their planes and programming the palette from them.
// Palette ports: 3C8h write index, 3C9h data (red, green, blue, 6 bits each).
#include "pictures.h"

#include "drawing.h"
#include "platform.h"

PictureRecord pictureRecord;

namespace {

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
    for (int group = 0; group < 4000; ++group, source += 8) {
        for (int half = 0; half < 2; ++half) {
            unsigned p0 = source[half], p1 = source[2 + half], p2 = source[4 + half], p3 = source[6 + half];
            for (int bit = 0; bit < 8; ++bit) {
                *destination++ =
                    static_cast<uint8_t>((p0 >> 7 & 1) | (p1 >> 6 & 2) | (p2 >> 5 & 4) | (p3 >> 4 & 8));
                p0 <<= 1;
                p1 <<= 1;
                p2 <<= 1;
                p3 <<= 1;
            }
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
