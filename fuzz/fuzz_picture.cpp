// Any bytes as a picture file: the plane decoder writes exactly the 64,000 pixels, each 0..15, and the
// palette conversion gives 6-bit components that are multiples of 9.
#include <cstdint>
#include <cstring>
#include <vector>

#include "pictures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> record(sizeof(PictureRecord), 0);
    std::memcpy(record.data(), data, size < record.size() ? size : record.size());
    std::vector<uint8_t> pixels(64000 + 16, 0xAA);
    decodePlanes(record.data() + 34, pixels.data());
    for (size_t i = 0; i < 64000; ++i)
        if (pixels[i] > 15) __builtin_trap();
    for (size_t i = 64000; i < pixels.size(); ++i)
        if (pixels[i] != 0xAA) __builtin_trap();
    uint8_t palette[48];
    convertPalette(record.data() + 2, palette);
    for (uint8_t c : palette)
        if (c > 63 || c % 9 != 0) __builtin_trap();
    return 0;
}
