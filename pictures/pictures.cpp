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
// On a processor with GFNI the decoding is a transposition of bits, which one instruction does for eight
// pixels at a time: given a word whose bytes 7, 6, 5, 4 are a half group's four plane bytes (plane 0
// in byte 7, bytes 0 to 3 clear), the affine transformation of the byte 1 << (7 - i) gathers bit
// 7 - i of every plane, that is pixel i, with plane k as bit k. A byte shuffle puts two groups' plane
// bytes in place for 32 pixels, which go out in one store, strictly in sequence.
[[gnu::target("avx2,gfni")]] void decodePlanesGfni(const uint8_t* source, uint8_t* destination) {
    constexpr char clear = static_cast<char>(0x80);
    const __m256i planeBytes = _mm256_setr_epi8(
        clear, clear, clear, clear, 6, 4, 2, 0, clear, clear, clear, clear, 7, 5, 3, 1, //
        clear, clear, clear, clear, 14, 12, 10, 8, clear, clear, clear, clear, 15, 13, 11, 9);
    const __m256i pixelBits = _mm256_set1_epi64x(0x0102040810204080);
    for (int group = 0; group < 4000; group += 2, source += 16, destination += 32) {
        const __m256i v =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)));
        const __m256i pixels =
            _mm256_gf2p8affine_epi64_epi8(pixelBits, _mm256_shuffle_epi8(v, planeBytes), 0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), pixels);
    }
}

// Four plane groups, 64 pixels, at a time on a processor with AVX-512 but not GFNI. As with AVX2 below,
// a byte shuffle copies each plane's byte of a half group into its eight pixel bytes; a test of each
// pixel byte's own bit (bit 7 for the first pixel) gives one mask bit a pixel, which adds the plane's
// weight to that pixel. The 64 pixels go out in one store, strictly in sequence.
[[gnu::target("avx512f,avx512bw")]] void decodePlanesAvx512(const uint8_t* source, uint8_t* destination) {
    constexpr long long eachByte = 0x0101010101010101;
    const __m512i ownBit = _mm512_set1_epi64(0x0102040810204080);
    // Groups 0 and 1 in the lower two 128-bit lanes, groups 2 and 3 in the upper two.
    const __m512i lanes = _mm512_setr_epi64(0, 1, 0, 1, 2, 3, 2, 3);
    __m512i halfGroupBytes[4];
    for (int plane = 0; plane < 4; ++plane)
        halfGroupBytes[plane] =
            _mm512_setr_epi64(eachByte * (2 * plane), eachByte * (2 * plane + 1), eachByte * (8 + 2 * plane),
                              eachByte * (9 + 2 * plane), eachByte * (2 * plane), eachByte * (2 * plane + 1),
                              eachByte * (8 + 2 * plane), eachByte * (9 + 2 * plane));
    for (int group = 0; group < 4000; group += 4, source += 32, destination += 64) {
        // The masked forms, whose unmasked ones GCC 12 takes for reading an undefined register.
        const __m512i v = _mm512_maskz_permutexvar_epi64(
            0xFF, lanes,
            _mm512_maskz_broadcast_i64x4(0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source))));
        __m512i pixels = _mm512_setzero_si512();
        for (int plane = 0; plane < 4; ++plane) {
            const __mmask64 set =
                _mm512_test_epi8_mask(_mm512_shuffle_epi8(v, halfGroupBytes[plane]), ownBit);
            pixels =
                _mm512_mask_add_epi8(pixels, set, pixels, _mm512_set1_epi8(static_cast<char>(1 << plane)));
        }
        _mm512_storeu_si512(destination, pixels);
    }
}

// Two plane groups, 32 pixels, at a time on a processor with AVX2 but not GFNI. A byte shuffle copies
// each plane's byte of a half group into its eight pixel bytes; each pixel byte keeps only its own bit
// of it (bit 7 for the first pixel), a comparison turns a set bit into the plane's weight, and the four
// planes are combined. Still one pass, and the 32 pixels go out in one store, strictly in sequence.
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

namespace {

// Eight pixels at once: each plane byte of a half group looks up its eight bits spread one to a pixel
// byte, the four planes' spreads are shifted to their weights and combined, and the eight pixels go out
// in one store, still one pass and strictly in sequence.
void decodePlanesByTable(const uint8_t* source, uint8_t* destination) {
    for (int group = 0; group < 4000; ++group, source += 8) {
        for (int half = 0; half < 2; ++half, destination += 8) {
            const uint64_t pixels = planeSpread[source[half]] | planeSpread[source[2 + half]] << 1 |
                                    planeSpread[source[4 + half]] << 2 | planeSpread[source[6 + half]] << 3;
            std::memcpy(destination, &pixels, sizeof pixels);
        }
    }
}

PlaneDecoder fastestPlaneDecoder() {
    for (const PlaneDecoder decoder : {PlaneDecoder::Gfni, PlaneDecoder::Avx512, PlaneDecoder::Avx2})
        if (planeDecoderRuns(decoder)) return decoder;
    return PlaneDecoder::Table;
}

} // namespace

bool planeDecoderRuns(PlaneDecoder decoder) {
#ifdef FTF_AVX2_DECODER
    static const bool avx2 = __builtin_cpu_supports("avx2"), gfni = avx2 && __builtin_cpu_supports("gfni"),
                      avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    if (decoder == PlaneDecoder::Gfni) return gfni;
    if (decoder == PlaneDecoder::Avx512) return avx512;
    if (decoder == PlaneDecoder::Avx2) return avx2;
#endif
    return decoder == PlaneDecoder::Table;
}

void decodePlanesWith(PlaneDecoder decoder, const uint8_t* source, uint8_t* destination) {
    switch (decoder) {
#ifdef FTF_AVX2_DECODER
    case PlaneDecoder::Gfni:
        decodePlanesGfni(source, destination);
        return;
    case PlaneDecoder::Avx512:
        decodePlanesAvx512(source, destination);
        return;
    case PlaneDecoder::Avx2:
        decodePlanesAvx2(source, destination);
        return;
#endif
    default:
        decodePlanesByTable(source, destination);
    }
}

void decodePlanes(const uint8_t* source, uint8_t* destination) {
    static const PlaneDecoder fastest = fastestPlaneDecoder();
    decodePlanesWith(fastest, source, destination);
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
