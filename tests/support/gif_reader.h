// Reading an animated GIF back, frame by frame, with giflib: each frame as the whole picture stands once it
// is drawn over the ones before, with its delay and disposal.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace testing_support {

struct GifFrame {
    std::vector<uint32_t> rgb; // width x height colours, 0xRRGGBB
    int delay_cs = 0;
    int disposal = 0;
};
struct GifMovieRead {
    int width = 0, height = 0;
    std::vector<GifFrame> frames;
};

::testing::AssertionResult readGif(const std::string& path, GifMovieRead& movie);

} // namespace testing_support
