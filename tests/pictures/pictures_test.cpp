// Picture files: plane groups, palette words, what the loaders touch, and netpbm's pi1toppm as an
// independent reader of the same files.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "drawing.h"
#include "pictures.h"
#include "powered_pc.h"
#include "support.h"

namespace {

using testing_support::randomPicture;
using testing_support::ScratchDir;

// One group of the interleaved picture data: four big-endian 16-bit words, one for each plane,
// with the lowest bit of the pixel in the first. Pixel 0 takes the top bit of every word. In the
// first case below the words are 0x8001, 0xC000, 0 and 0xFF00, so pixel 0 is 1 + 2 + 8 = 11, pixel
// 1 is 2 + 8 = 10 and pixel 15 is 1.
struct GroupCase {
    uint8_t bytes[8];
    uint8_t pixels[16];
};

TEST(DecodePlanes, GroupsBecomeSixteenPixelsInTheirPlaceOfTheFrame) {
    const GroupCase cases[] = {
        {{0x80, 0x01, 0xC0, 0x00, 0x00, 0x00, 0xFF, 0x00},
         {11, 10, 8, 8, 8, 8, 8, 8, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15}},
        {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}, {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15}},
        {{0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0, 0x00, 0xFF},
         {0, 1, 2, 3, 4, 5, 6, 7, 8 + 7, 8 + 6, 8 + 5, 8 + 4, 8 + 3, 8 + 2, 8 + 1, 8}},
    };
    // 32000 bytes hold 4000 groups of 8, and at 16 pixels a group that makes the 64000 pixels of a
    // 320 by 200 frame.
    std::vector<uint8_t> planes(32000);
    const auto pixels = std::make_unique<uint8_t[]>(64000);
    // Every decoder this processor runs, and the one decodePlanes picks.
    const std::pair<const char*, std::function<void()>> decoders[] = {
        {"Gfni", [&] { decodePlanesWith(PlaneDecoder::Gfni, planes.data(), pixels.get()); }},
        {"Avx512", [&] { decodePlanesWith(PlaneDecoder::Avx512, planes.data(), pixels.get()); }},
        {"Avx2", [&] { decodePlanesWith(PlaneDecoder::Avx2, planes.data(), pixels.get()); }},
        {"Table", [&] { decodePlanesWith(PlaneDecoder::Table, planes.data(), pixels.get()); }},
        {"decodePlanes", [&] { decodePlanes(planes.data(), pixels.get()); }},
    };
    // Runs parallel to the first four entries of decoders, so keep both in the same order. The
    // fifth entry, decodePlanes, lies past the end of this array and is therefore tested on every
    // processor.
    const PlaneDecoder named[] = {PlaneDecoder::Gfni, PlaneDecoder::Avx512, PlaneDecoder::Avx2,
                                  PlaneDecoder::Table};
    // The table decoder has to run everywhere; the other three may be skipped below.
    ASSERT_TRUE(planeDecoderRuns(PlaneDecoder::Table));
    for (size_t d = 0; d < std::size(decoders); ++d) {
        if (d < std::size(named) && !planeDecoderRuns(named[d])) continue;
        for (const GroupCase& c : cases) {
            // The first group, its neighbour, one in the second row and the last of the frame.
            // Group 21 catches a decoder that lays groups out without regard to rows of 20.
            for (int group : {0, 1, 21, 3999}) {
                std::fill(planes.begin(), planes.end(), 0);
                std::copy(c.bytes, c.bytes + 8, planes.begin() + group * 8);
                // 0xAA is no possible pixel value, as those end at 15, so a pixel the decoder
                // fails to write can't pass for a 0.
                std::fill(pixels.get(), pixels.get() + 64000, 0xAA);
                decoders[d].second();
                // Twenty groups make a row: group 21 starts at 1 * 320 + 16 * 1 = 336, and group
                // 3999 at 199 * 320 + 16 * 19 = 63984, which ends exactly at the frame's last
                // pixel.
                const int first = (group / 20) * 320 + 16 * (group % 20);
                for (int i = 0; i < 64000; ++i) {
                    const uint8_t expected = i >= first && i < first + 16 ? c.pixels[i - first] : 0;
                    ASSERT_EQ(expected, pixels[i]) << decoders[d].first << ", group " << group << ", pixel "
                                                   << i << ", first byte " << int{c.bytes[0]};
                }
            }
        }
    }
}

struct PaletteCase {
    uint16_t word;
    uint8_t red, green, blue;
};

// Each component is the low three bits of its nibble times 9, which stretches 0 to 7 over 0 to 63.
// The fourth bit and the top nibble count for nothing: 0x0FFF gives the same white as 0x0777,
// 0x0888 is black, and 0xF123 gives 9, 18, 27.
TEST(ConvertPalette, WordsBecomeSixBitComponents) {
    const PaletteCase cases[16] = {
        {0x0777, 63, 63, 63}, {0x0FFF, 63, 63, 63}, {0x0888, 0, 0, 0},    {0x0700, 63, 0, 0},
        {0xF123, 9, 18, 27},  {0x0070, 0, 63, 0},   {0x0007, 0, 0, 63},   {0x0345, 27, 36, 45},
        {0x0000, 0, 0, 0},    {0xFFFF, 63, 63, 63}, {0x0654, 54, 45, 36}, {0x8000, 0, 0, 0},
        {0x0100, 9, 0, 0},    {0x0010, 0, 9, 0},    {0x0001, 0, 0, 9},    {0x0562, 45, 54, 18},
    };
    uint8_t words[32];
    for (int i = 0; i < 16; ++i) {
        // The words are big-endian in the file, so the high byte goes first whatever the order of
        // the host.
        words[2 * i] = static_cast<uint8_t>(cases[i].word >> 8);
        words[2 * i + 1] = static_cast<uint8_t>(cases[i].word);
    }
    const auto colours = std::make_unique<uint8_t[]>(48);
    convertPalette(words, colours.get());
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(cases[i].red, colours[3 * i]) << std::hex << cases[i].word;
        EXPECT_EQ(cases[i].green, colours[3 * i + 1]) << std::hex << cases[i].word;
        EXPECT_EQ(cases[i].blue, colours[3 * i + 2]) << std::hex << cases[i].word;
    }
}

// Starts each test in mode 13h, one byte per pixel, with the display as the current surface. A
// test that selects a surface of its own must select the display again before that memory is
// freed.
class PictureLoading : public PoweredPc {
  protected:
    void SetUp() override {
        PoweredPc::SetUp();
        biosSetVideoMode(0x13);
        selectSurface(DisplayWindow);
    }
    ScratchDir dir;
};

TEST_F(PictureLoading, FilesOf32034BytesOrMoreLoadFromTheirFirst32034) {
    const pi1::Picture picture = randomPicture(7);
    std::vector<uint8_t> bytes = pi1::encode(picture);
    std::mt19937 random(8);
    for (size_t length : {size_t{32034}, size_t{32035}, size_t{40000}, size_t{100000}}) {
        // Cuts off the previous round's tail, so every round has the same picture with new random
        // bytes behind it.
        bytes.resize(32034);
        while (bytes.size() < length)
            bytes.push_back(static_cast<uint8_t>(random()));
        const std::string path = dir.file("picture.pi1");
        testing_support::writeBytes(path, bytes);
        // The frame ends at 64000, which leaves 1536 bytes of the window that must still hold this
        // filler after the load.
        std::memset(DisplayWindow, 0xAB, 65536);
        const std::vector<uint8_t> dacBefore(pc::dac(), pc::dac() + 768);

        loadPicturePixels(path.c_str());
        EXPECT_EQ(0, std::memcmp(picture.pixels.data(), DisplayWindow, 64000)) << length << " bytes";
        for (uint32_t i = 64000; i < 65536; ++i)
            ASSERT_EQ(0xAB, DisplayWindow[i]) << "byte " << i;
        EXPECT_EQ(0, std::memcmp(dacBefore.data(), pc::dac(), 768)) << "the palette was touched";
        // The loader leaves the file's leading bytes in pictureRecord just as they were read;
        // decoding must not alter them.
        EXPECT_EQ(0, std::memcmp(&pictureRecord, bytes.data(), sizeof pictureRecord));
    }
}

TEST_F(PictureLoading, ResolutionWordIsNeverExamined) {
    pi1::Picture picture = randomPicture(11);
    for (uint16_t resolution : {uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{0xFFFF}}) {
        picture.resolution = resolution;
        const std::string path = dir.file("picture.pi1");
        testing_support::writePicture(path, picture);
        // Clears the pixels of the round before, which are the same picture and would hide a load
        // that drew nothing.
        std::memset(DisplayWindow, 0, 64000);
        loadPicturePixels(path.c_str());
        EXPECT_EQ(0, std::memcmp(picture.pixels.data(), DisplayWindow, 64000)) << "resolution " << resolution;
    }
}

TEST_F(PictureLoading, PixelsGoToTheCurrentSurface) {
    const pi1::Picture picture = randomPicture(12);
    const std::string path = dir.file("sheet.pi1");
    testing_support::writePicture(path, picture);
    const auto work = std::make_unique<uint8_t[]>(64000);
    selectSurface(work.get());
    loadPicturePixels(path.c_str());
    EXPECT_EQ(0, std::memcmp(picture.pixels.data(), work.get(), 64000));
    // Nothing here clears the display first: the check counts on the window being all zero after
    // SetUp.
    for (uint32_t i = 0; i < 65536; ++i)
        ASSERT_EQ(0, DisplayWindow[i]) << "the display was written at " << i;
    selectSurface(DisplayWindow);
}

TEST_F(PictureLoading, PaletteLoadSetsAll256EntriesAndNoSurface) {
    const pi1::Picture picture = randomPicture(13);
    const std::string path = dir.file("ground.pi1");
    testing_support::writePicture(path, picture);
    // Port 0x3C8 sets the entry to write and 0x3C9 takes red, green and blue in turn, moving on by
    // itself, so 768 writes fill all 256 entries. 0x2A is 42, neither 0 nor a multiple of 9, so an
    // entry the loader leaves alone fails the checks below.
    outPort(0x3C8, 0);
    for (int i = 0; i < 768; ++i)
        outPort(0x3C9, 0x2A);
    fillFrame(DisplayWindow);

    loadPicturePalette(path.c_str());
    const uint8_t* dac = pc::dac();
    for (int i = 0; i < 16; ++i) {
        const uint16_t word = picture.palette[static_cast<size_t>(i)];
        EXPECT_EQ((word >> 8 & 7) * 9, dac[3 * i]) << "colour " << i;
        EXPECT_EQ((word >> 4 & 7) * 9, dac[3 * i + 1]) << "colour " << i;
        EXPECT_EQ((word & 7) * 9, dac[3 * i + 2]) << "colour " << i;
    }
    // The file has only 16 colours; entries 16 to 255 must come out black instead of keeping their
    // old values.
    for (int i = 48; i < 768; ++i)
        ASSERT_EQ(0, dac[i]) << "palette byte " << i;
    for (uint32_t i = 0; i < 64000; ++i)
        ASSERT_EQ(framePattern(i), DisplayWindow[i]) << "pixel " << i;
}

TEST_F(PictureLoading, EveryPixelHasTheColourPi1toppmReads) {
    const std::string pi1toppm = testing_support::toolOnPath("pi1toppm");
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        // The resolution word stays 0: pi1toppm reads nothing else.
        std::vector<uint8_t> bytes(32034, 0);
        std::set<uint16_t> colours;
        // Draws until the three bits of each component that count make a colour not yet used. With
        // two equal colours, a wrong pixel index could still show the right colour. The ignored
        // bits stay random in the file, so both readers have to mask them.
        for (int i = 0; i < 16; ++i) {
            uint16_t word;
            do
                word = static_cast<uint16_t>(random());
            while (!colours.insert(word & 0x0777).second);
            bytes[static_cast<size_t>(2 + 2 * i)] = static_cast<uint8_t>(word >> 8);
            bytes[static_cast<size_t>(3 + 2 * i)] = static_cast<uint8_t>(word);
        }
        // The planes follow the 2-byte resolution word and the 32 bytes of palette. Any bytes are
        // valid here, since every mix of four plane bits is a colour index.
        for (size_t i = 34; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(random());
        const std::string path = dir.file("random.pi1");
        testing_support::writeBytes(path, bytes);

        const auto work = std::make_unique<uint8_t[]>(64000);
        selectSurface(work.get());
        loadPicturePixels(path.c_str());
        // Both loads are needed: the first gives indices in work, the second the DAC entries they
        // are looked up in.
        loadPicturePalette(path.c_str());
        selectSurface(DisplayWindow);

        const testing_support::ProcessResult oracle =
            testing_support::runProcess({pi1toppm, path}, dir.path());
        ASSERT_EQ(0, oracle.status) << oracle.err;
        testing_support::Ppm ppm;
        ASSERT_TRUE(testing_support::parsePpm(oracle.out, ppm));
        ASSERT_EQ(320, ppm.width);
        ASSERT_EQ(200, ppm.height);
        // pi1toppm reports components of three bits, 0 to 7, where the DAC holds nine times as
        // much.
        ASSERT_EQ(7, ppm.maxval);
        const uint8_t* dac = pc::dac();
        for (size_t i = 0; i < 64000; ++i) {
            const uint8_t index = work[i];
            ASSERT_LT(index, 16) << "pixel " << i;
            for (size_t c = 0; c < 3; ++c) {
                const uint8_t ours = dac[index * 3 + c];
                // Checked before the division, which would otherwise round a wrong value such as
                // 28 down to the right 3.
                ASSERT_EQ(0, ours % 9) << "pixel " << i;
                ASSERT_EQ(ppm.samples[i * 3 + c], ours / 9)
                    << "pixel " << i << " (" << i % 320 << ", " << i / 320 << "), component " << c;
            }
        }
    }
}

} // namespace
