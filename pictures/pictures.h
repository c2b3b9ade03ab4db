// Picture files in the 32,034-byte low-resolution layout: a big-endian resolution word, 16 big-endian
// palette words (0000 0RRR 0GGG 0BBB, 3 bits a component), then 4,000 plane groups of four big-endian
// words, plane 0 first, each group 16 pixels left to right with bit 15 the leftmost and plane k giving
// bit k of the colour index.
#pragma once

#include <cstdint>

struct PictureRecord {
    uint8_t resolution[2];
    uint8_t palette[32];
    uint8_t planes[32000];
};
static_assert(sizeof(PictureRecord) == 32034);

// The last picture read; every load overwrites all of it.
extern PictureRecord pictureRecord;

void loadPicturePixels(const char* fileName);
void loadPicturePalette(const char* fileName);
// Decodes the 32,000 plane bytes into 64,000 pixels, by the fastest of the decoders below that this
// processor runs. Every decoder makes the same pixels.
void decodePlanes(const uint8_t* source, uint8_t* destination);
enum class PlaneDecoder : uint8_t { Gfni, Avx512, Avx2, Table };
bool planeDecoderRuns(PlaneDecoder decoder);
// The named decoder, which must run here.
void decodePlanesWith(PlaneDecoder decoder, const uint8_t* source, uint8_t* destination);
void convertPalette(const uint8_t* source, uint8_t* destination);
void uploadPalette(const uint8_t* source);
