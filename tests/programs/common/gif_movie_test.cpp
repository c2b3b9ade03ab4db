// The GIF writer on displays the game never shows: all 256 colours at once, a palette that changes under
// an unchanged picture, text mode, times that fall between hundredths and a frame longer than a GIF delay
// can hold. Read back with giflib, every frame must be the display as rendered, for its own time.
#include <gtest/gtest.h>

#include <cstring>

#include "frame.h"
#include "gif_movie.h"
#include "gif_reader.h"
#include "support.h"

namespace {

struct Screen {
    uint8_t frame[64000] = {};
    uint8_t dac[768] = {};
    bool graphics = true;
    host::Display display() const { return host::Display{frame, dac, &graphics, nullptr}; }
    std::vector<uint32_t> rendered() const {
        std::vector<uint8_t> rgb(host::frameRgbBytes);
        const host::Display d = display();
        host::renderFrame(d, rgb.data());
        std::vector<uint32_t> out(64000);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = uint32_t{rgb[i * 3]} << 16 | uint32_t{rgb[i * 3 + 1]} << 8 | rgb[i * 3 + 2];
        return out;
    }
};

// What the movie should show: each look at the display, from its time on.
struct Look {
    uint64_t t_us;
    std::vector<uint32_t> rgb;
};

TEST(GifMovie, EveryFrameIsTheDisplayForItsOwnTime) {
    testing_support::ScratchDir dir;
    std::vector<uint8_t> file;
    replay::GifMovie movie(1, [&](const uint8_t* bytes, size_t size, std::string&) {
        file.insert(file.end(), bytes, bytes + size);
        return true;
    });
    Screen s;
    // All 256 entries in use, each a colour of its own.
    for (int i = 0; i < 256; ++i) {
        s.dac[i * 3] = static_cast<uint8_t>(i & 63);
        s.dac[i * 3 + 1] = static_cast<uint8_t>(i >> 6 << 4);
        s.dac[i * 3 + 2] = static_cast<uint8_t>(63 - (i & 63));
    }
    for (int p = 0; p < 64000; ++p)
        s.frame[p] = static_cast<uint8_t>(p * 7 % 256);

    std::vector<Look> looks;
    const auto show = [&](uint64_t t_us) {
        movie.show(s.display(), t_us);
        looks.push_back({t_us, s.rendered()});
    };
    show(0);
    show(15'000); // unchanged: no frame
    for (int y = 50; y < 60; ++y)
        std::memset(s.frame + y * 320 + 100, 3, 40);
    show(27'000); // a changed rectangle, 27 ms in: 0.02 s for the first frame, carried on
    s.dac[3 * 3] = 63;
    show(1'004'000); // the palette alone changes
    show(1'006'000); // the same again
    s.frame[0] = 9;
    show(1'013'000); // shown for 2 ms within one hundredth: left out
    s.frame[1] = 9;
    show(1'015'000);
    s.graphics = false;
    show(2'000'000); // text mode: black
    s.graphics = true;
    show(702'000'000); // after 700 s of black: more than one GIF delay holds
    std::string error;
    ASSERT_TRUE(movie.finish(s.display(), 702'345'678, error)) << error;
    testing_support::writeBytes(dir.file("m.gif"), file);

    testing_support::GifMovieRead read;
    ASSERT_TRUE(testing_support::readGif(dir.file("m.gif"), read));
    ASSERT_EQ(read.width, 320);
    ASSERT_EQ(read.height, 240);
    // Frames start at these hundredths: 0, 2, 100, 101, 200, 200 + 65535 (nothing changes), 70200.
    const std::vector<int> delays{2, 98, 1, 99, 65535, 4465, 34};
    ASSERT_EQ(read.frames.size(), delays.size());
    uint64_t start_cs = 0;
    for (size_t i = 0; i < read.frames.size(); ++i) {
        EXPECT_EQ(read.frames[i].delay_cs, delays[i]) << "frame " << i;
        // The look on show at the frame's start.
        const Look* shown = &looks.front();
        for (const Look& l : looks)
            if (l.t_us / 10000 <= start_cs) shown = &l;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                const uint32_t want = shown->rgb[static_cast<size_t>((2 * y + 1) * 200 / 480 * 320 + x)];
                const uint32_t got = read.frames[i].rgb[static_cast<size_t>(y * 320 + x)];
                if (want != got) {
                    ADD_FAILURE() << "frame " << i << " at (" << x << ", " << y << ") shows " << std::hex
                                  << got << ", not " << want;
                    y = 240;
                    break;
                }
            }
        start_cs += static_cast<uint64_t>(read.frames[i].delay_cs);
    }
    EXPECT_EQ(start_cs, 70234u) << "the delays add up to the run";
}

TEST(GifMovie, AWriteThatFailsIsReported) {
    replay::GifMovie movie(4, [](const uint8_t*, size_t, std::string& error) {
        error = "No space left on device";
        return false;
    });
    Screen s;
    movie.show(s.display(), 0);
    std::string error;
    EXPECT_FALSE(movie.finish(s.display(), 40'000, error));
    EXPECT_EQ(error, "No space left on device");
}

} // namespace
