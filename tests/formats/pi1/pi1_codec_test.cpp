// The .pi1 codec against netpbm, which reads and writes the same files on its own: what encode writes,
// pi1toppm shows pixel for pixel in the palette's colours, and what ppmtopi1 writes, decode reads back as
// the picture it was made from.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pi1_codec.h"
#include "support.h"

namespace {

using testing_support::runProcess;
using testing_support::ScratchDir;

// A palette word's red, green and blue, 0 to 7: 0000 0RRR 0GGG 0BBB, the bits between ignored.
std::vector<uint8_t> componentsOf(uint16_t word) {
    return {static_cast<uint8_t>(word >> 8 & 7), static_cast<uint8_t>(word >> 4 & 7),
            static_cast<uint8_t>(word & 7)};
}

TEST(Pi1Codec, WhatEncodeWritesPi1toppmShowsInThePalettesColours) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ScratchDir scratch;
        pi1::Picture picture = testing_support::randomPicture(seed);
        picture.resolution = 0; // pi1toppm reads low resolution only
        const std::vector<uint8_t> file = pi1::encode(picture);
        ASSERT_EQ(file.size(), pi1::fileSize);
        testing_support::writeBytes(scratch.file("p.pi1"), file);
        const auto shown = runProcess({testing_support::toolOnPath("pi1toppm"), scratch.file("p.pi1")}, ".");
        ASSERT_EQ(shown.status, 0) << shown.err;
        testing_support::Ppm ppm;
        ASSERT_TRUE(testing_support::parsePpm(shown.out, ppm));
        ASSERT_EQ(ppm.width, pi1::width);
        ASSERT_EQ(ppm.height, pi1::height);
        ASSERT_EQ(ppm.maxval, 7);
        int wrong = 0;
        for (size_t i = 0; i < picture.pixels.size(); ++i) {
            const std::vector<uint8_t> expected = componentsOf(picture.palette[picture.pixels[i]]);
            if (!std::equal(expected.begin(), expected.end(), ppm.samples.begin() + static_cast<long>(3 * i)))
                ++wrong;
        }
        EXPECT_EQ(wrong, 0) << "pixels pi1toppm shows in another colour";
    }
}

TEST(Pi1Codec, DecodeReadsWhatPpmtopi1Writes) {
    ScratchDir scratch;
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> colours(16);
    for (auto& c : colours)
        c = {static_cast<uint8_t>(random() % 8), static_cast<uint8_t>(random() % 8),
             static_cast<uint8_t>(random() % 8)};
    std::vector<uint8_t> chosen(pi1::width * pi1::height);
    std::string ppm = "P6 320 200 7\n";
    for (auto& index : chosen) {
        index = static_cast<uint8_t>(random() % 16);
        ppm.append(colours[index].begin(), colours[index].end());
    }
    testing_support::writeBytes(scratch.file("in.ppm"), std::vector<uint8_t>(ppm.begin(), ppm.end()));
    const auto made = runProcess({testing_support::toolOnPath("ppmtopi1"), scratch.file("in.ppm")}, ".");
    ASSERT_EQ(made.status, 0) << made.err;
    pi1::Picture picture;
    ASSERT_TRUE(pi1::decode(std::vector<uint8_t>(made.out.begin(), made.out.end()), picture));
    int wrong = 0;
    for (size_t i = 0; i < chosen.size(); ++i)
        if (componentsOf(picture.palette[picture.pixels[i]]) != colours[chosen[i]]) ++wrong;
    EXPECT_EQ(wrong, 0) << "pixels decoded in another colour";
    // And back: encoding what was decoded gives netpbm's file again, byte for byte.
    EXPECT_EQ(pi1::encode(picture), std::vector<uint8_t>(made.out.begin(), made.out.end()));
}

TEST(Pi1Codec, AFileTooShortIsNotDecoded) {
    pi1::Picture picture;
    EXPECT_FALSE(pi1::decode(std::vector<uint8_t>(pi1::fileSize - 1), picture));
    EXPECT_TRUE(pi1::decode(std::vector<uint8_t>(pi1::fileSize), picture));
}

} // namespace
