// Reading picture files, decoding their planes and programming the palette from them.
// Palette ports: 3C8h write index, 3C9h data (red, green, blue, 6 bits each).
#include "pictures.h"

#include <array>
#include <bit>
#include <cstring>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FTF_AVX2_DECODER 1
#endif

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

#ifdef FTF_AVX2_DECODER
// Two plane groups, 32 pixels, at a time on a processor with AVX2. A byte shuffle copies each plane's
// byte of a half group into its eight pixel bytes; each pixel byte keeps only its own bit of it (bit 7
// for the first pixel), a comparison turns a set bit into the plane's weight, and the four planes are
// combined. Still one pass, and the 32 pixels go out in one store, strictly in sequence.
[[gnu::target("avx2")]] inline __m256i planeOf(__m256i groups, int plane) {
    constexpr long long eachByte = 0x0101010101010101;
    const __m256i halfGroupBytes = _mm256_setr_epi64x(eachByte * (2 * plane), eachByte * (2 * plane + 1),
                                                      eachByte * (8 + 2 * plane), eachByte * (9 + 2 * plane));
    const __m256i ownBit = _mm256_set1_epi64x(0x0102040810204080);
    const __m256i bit = _mm256_and_si256(_mm256_shuffle_epi8(groups, halfGroupBytes), ownBit);
    return _mm256_and_si256(_mm256_cmpeq_epi8(bit, ownBit), _mm256_set1_epi8(static_cast<char>(1 << plane)));
}

[[gnu::target("avx2")]] void decodePlanesAvx2(const uint8_t* source, uint8_t* destination) {
    for (int group = 0; group < 4000; group += 2, source += 16, destination += 32) {
        const __m256i v =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)));
        const __m256i pixels = _mm256_or_si256(_mm256_or_si256(planeOf(v, 0), planeOf(v, 1)),
                                               _mm256_or_si256(planeOf(v, 2), planeOf(v, 3)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), pixels);
    }
}
#endif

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
#ifdef FTF_AVX2_DECODER
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        decodePlanesAvx2(source, destination);
        return;
    }
#endif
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
