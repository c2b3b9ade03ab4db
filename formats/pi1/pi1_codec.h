// Writing and reading .pi1 files for the tools and the tests: 320x200 pixels of colour 0..15 and sixteen
// palette words (0000 0RRR 0GGG 0BBB) become the 32,034 bytes of the file and back. The game itself
// reads pictures with its own loader; this codec is for the people and programs who make them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pi1 {

inline constexpr int width = 320, height = 200;
inline constexpr size_t fileSize = 32034;

struct Picture {
    uint16_t resolution = 0;
    std::array<uint16_t, 16> palette{};
    std::vector<uint8_t> pixels = std::vector<uint8_t>(width * height); // 0..15, row by row
};

std::vector<uint8_t> encode(const Picture& picture);
// Decodes the first 32,034 bytes; false if there are fewer.
bool decode(const std::vector<uint8_t>& bytes, Picture& picture);

} // namespace pi1
