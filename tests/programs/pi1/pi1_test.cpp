// The pi1 tool: topng agrees with netpbm's pi1toppm; frompng undoes topng; check finds the faults a
// playfield can have; bad input is refused with a message, status 1 and no output file.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <png.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "pi1_codec.h"
#include "rgb_picture.h"
#include "support.h"

using testing_support::builtProgram;
using testing_support::decodeFile;
using testing_support::namesIn;
using testing_support::randomPicture;
using testing_support::readBytes;
using testing_support::runProcess;
using testing_support::ScratchDir;
using testing_support::writeBytes;
using testing_support::writePicture;

namespace {

// The folder comes from a macro, so it is fixed when the tests are compiled and not looked up
// while they run.
const std::string dataDir = FTF_DATA_DIR;
const std::string assetsDir = std::string(FTF_SOURCE_DIR) + "/assets";

// Runs the built tool with `args` after its own path, which takes the place of argv[0]. Relative
// names in `args` are looked up from `cwd`, so a test either gives full scratch paths and leaves
// `cwd` alone, or passes the scratch folder and uses bare names. The second way also makes the
// tool's messages show bare names, which some of the expected texts below need.
testing_support::ProcessResult runPi1(const std::vector<std::string>& args, const std::string& cwd = ".") {
    std::vector<std::string> argv{builtProgram("programs/pi1/pi1")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, cwd);
}

// What comes through a named pipe opened for reading without waiting (O_NONBLOCK), up to its writer's end:
// the hang-up poll reports once a writer has come and gone, and the pipe is empty. A writer that never
// comes or never ends fails the test after a minute instead of holding it.
std::vector<uint8_t> readPipeToItsEnd(int fd) {
    std::vector<uint8_t> got;
    // The steady clock is not moved when the system's time is set, so the minute stays a minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A time-out (0) and an interrupted poll (-1) both lead back to the deadline test, so a
        // silent pipe holds the loop at most about a tenth of a second past the deadline.
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buffer[65536];
        // Reading comes before the hang-up is looked at: a writer may have gone while its last
        // bytes are still in the pipe, and poll then reports both. Those bytes give n > 0 and
        // another turn, and the end is believed once a read finds nothing and the hang-up is set.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            got.insert(got.end(), buffer, buffer + n);
        else if (n == 0 && (p.revents & POLLHUP))
            return got;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    // Reached by the deadline and by a read error alike. The failure is not fatal, so the caller
    // still gets the bytes that came and can go on to collect its child.
    ADD_FAILURE() << "the named pipe's writer did not finish";
    return got;
}

// Spreads a 3-bit level over 8 bits by repeating its bits, so that 0 stays 0 and 7 becomes 255.
// For 3 it is 96 | 12 | 1 = 109, for 5 it is 160 | 20 | 2 = 182. `c` must be 0 to 7; higher bits
// would run out of the byte or into the repeated ones.
uint8_t widen(int c) {
    return static_cast<uint8_t>(c << 5 | c << 2 | c >> 1);
}

// pi1toppm writes a P6 of maxval 7; this widens it the way an 8-bit display would.
std::vector<uint8_t> pi1toppm(const std::string& path) {
    const auto result = runProcess({testing_support::toolOnPath("pi1toppm"), path}, ".");
    // These are EXPECTs because gtest's ASSERTs return without a value and so do not compile in a
    // function that returns one. After a failure the function carries on and returns whatever was
    // parsed.
    EXPECT_EQ(result.status, 0) << result.err;
    testing_support::Ppm ppm;
    EXPECT_TRUE(testing_support::parsePpm(result.out, ppm));
    // The widening below supposes 3-bit samples; with any other maxval it would give wrong
    // colours, and the comparison would blame topng.
    EXPECT_EQ(ppm.maxval, 7);
    for (auto& v : ppm.samples)
        v = widen(v);
    return ppm.samples;
}

// `rgb` must hold 3 * width * height bytes, as the row stride of 0 tells libpng that the rows lie
// one after another without gaps. A failed ASSERT here leaves this helper but not the test that
// called it.
void writeRgbPng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) << image.message;
}

// The size is fixed, so `rgba` must hold 320 * 200 * 4 = 256,000 bytes.
void writeRgbaPng(const std::string& path, const std::vector<uint8_t>& rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 320;
    image.height = 200;
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr)) << image.message;
}

// Entry i of the palette is the red (15 * i, 0, 0), which keeps entries apart while 15 * i fits a
// byte: the 17 entries used below end at 240. The indexes must lie below `entries`; for one that
// does not there is writeLooseIndexedPng.
void writeIndexedPng(const std::string& path, const std::vector<uint8_t>& indexes, int entries) {
    std::vector<uint8_t> colourMap(static_cast<size_t>(3 * entries));
    for (int i = 0; i < entries; ++i)
        colourMap[static_cast<size_t>(3 * i)] = static_cast<uint8_t>(i * 15);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 320;
    image.height = 200;
    image.format = PNG_FORMAT_RGB_COLORMAP;
    image.colormap_entries = static_cast<png_uint_32>(entries);
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, indexes.data(), 0, colourMap.data()))
        << image.message;
}

// An indexed PNG of 8 bits a pixel through libpng's own writer, which, unlike its simple interface, takes
// indexes past the palette; `alphas` become a tRNS chunk.
void writeLooseIndexedPng(const std::string& path, const std::vector<uint8_t>& indexes, int entries,
                          const std::vector<uint8_t>& alphas = {}) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    // Turns off libpng's own comparison of the pixels with the palette, since the file is meant to
    // hold an index the palette lacks.
    png_set_check_for_invalid_index(png, 0);
    png_set_IHDR(png, info, 320, 200, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> colours(static_cast<size_t>(entries));
    for (size_t i = 0; i < colours.size(); ++i)
        colours[i] = {static_cast<uint8_t>(i * 15), 0, 0};
    png_set_PLTE(png, info, colours.data(), entries);
    // The list may be shorter than the palette: by the PNG standard the entries it does not reach
    // are opaque. {0xFF, 0xFF, 0x80} over four entries makes entry 2 see-through and leaves 3
    // opaque. It has to be set before png_write_info, which writes the palette and this chunk.
    if (!alphas.empty()) png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
    png_write_info(png, info);
    for (size_t y = 0; y < 200; ++y)
        png_write_row(png, indexes.data() + 320 * y);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// The CRC that PNG chunks carry, worked out bit by bit from the lowest bit up, starting from all
// ones and inverted at the end. `0u - (crc & 1)` is all ones when the bit about to be shifted out
// is set and 0 otherwise, so the polynomial is mixed in or left out without a branch.
uint32_t crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// A PNG whose header claims a huge image: the tool must refuse it from the header alone.
std::vector<uint8_t> hugePngHeader(uint32_t width, uint32_t height) {
    // The result is 33 bytes: the signature (8), the chunk's length (4), its type and data (17)
    // and its CRC (4). No pixel data follows, so a tool that went on past the header would have to
    // complain of a broken PNG instead of the size.
    std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // PNG stores numbers with the highest byte first: 100000 goes out as 00 01 86 A0.
    const auto put32 = [&](std::vector<uint8_t>& v, uint32_t x) {
        for (int s = 24; s >= 0; s -= 8)
            v.push_back(static_cast<uint8_t>(x >> s));
    };
    std::vector<uint8_t> chunk{'I', 'H', 'D', 'R'};
    put32(chunk, width);
    put32(chunk, height);
    // Eight bits a sample, colour type 2 (RGB), then the compression, filter and interlace
    // methods, all 0. The header has to be valid in everything but its size, or it could be
    // refused for another reason.
    for (int b : {8, 2, 0, 0, 0})
        chunk.push_back(static_cast<uint8_t>(b));
    put32(out, 13);
    out.insert(out.end(), chunk.begin(), chunk.end());
    // The CRC covers the chunk's type and data but not its length, which is why these are gathered
    // in `chunk` first.
    put32(out, crc32(chunk.data(), chunk.size()));
    return out;
}

// An open field: floor inside a one-cell wall of colour 3 all round.
pi1::Picture openField() {
    // Just the wall is painted; the floor is whatever a new Picture holds. In cells of 10 by 10
    // pixels, the floor is columns 1 to 30 and rows 1 to 18.
    pi1::Picture picture;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x)
            if (x < 10 || y < 10 || x >= 310 || y >= 190)
                picture.pixels[static_cast<size_t>(y * 320 + x)] = 3;
    return picture;
}

// Fills whole cells of 10 by 10 pixels, from column c0, row r0 to column c1, row r1, both ends
// included. (31, 5) to (31, 6) is x 310 to 319 and y 50 to 69. Nothing checks the range: columns
// must stay within 0 to 31 and rows within 0 to 19.
void setCells(pi1::Picture& picture, int c0, int r0, int c1, int r1, uint8_t colour) {
    for (int y = r0 * 10; y < (r1 + 1) * 10; ++y)
        for (int x = c0 * 10; x < (c1 + 1) * 10; ++x)
            picture.pixels[static_cast<size_t>(y * 320 + x)] = colour;
}

} // namespace

TEST(Pi1Check, OurPicturesAreFitToPlay) {
    const auto result = runPi1({"check", dataDir + "/a_ringen.pi1", dataDir + "/a_sprita.pi1"});
    EXPECT_EQ(result.status, 0) << result.out;
    // Texts without a line end, such as "border: closed", are beginnings that may be followed by
    // details this test does not pin down. The verdict starts with a line end because "not fit to
    // play" contains "fit to play" too.
    for (const char* line :
         {"first figure start (10, 10): free\n", "second figure start (280, 160): free\n",
          "first figure first probes (35, 15) and (35, 25) facing Right: free\n",
          "second figure first probes (275, 165) and (275, 175) facing Left: free\n", "border: closed",
          "meeting: possible", "dead ends: none\n", "sheet: every figure image blocks",
          "trails: the edge lines a stride leaves behind never block", "\nfit to play\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
}

// Each case but the first makes one kind of change to a playfield and sheet that pass, so the
// expected line and status can be put down to that change.
TEST(Pi1Check, FindsWhatMakesAPlayfieldUnfit) {
    const auto ourSheet = decodeFile(dataDir + "/a_sprita.pi1");
    struct Case {
        const char* name;
        pi1::Picture playfield;
        pi1::Picture sheet;
        int status;
        const char* line;
    };
    std::vector<Case> cases;
    cases.push_back({"open field", openField(), ourSheet, 0, "border: closed"});
    {
        auto p = openField();
        // The hole must be two cells high. Facing Right, a figure probes 25 pixels to its right, 5
        // and 15 down, as the start's (35, 15) and (35, 25) show. From (290, 50) that is (315, 55)
        // and (315, 65), both inside x 310 to 319, y 50 to 69.
        setCells(p, 31, 5, 31, 6, 0);
        cases.push_back({"hole in the border", p, ourSheet, 1, "border: open, a figure can walk to (300, "});
    }
    {
        auto p = openField();
        // This cell is x and y 20 to 29, so it holds (25, 25), a point the first figure covers
        // where it starts.
        setCells(p, 2, 2, 2, 2, 5);
        cases.push_back({"wall on the start", p, ourSheet, 1,
                         "first figure start (10, 10): blocked, (25, 25) has colour 5"});
    }
    {
        auto p = openField();
        // One column further right, x 30 to 39, the cell leaves the start free and holds the
        // second of the first probes, (35, 25). The other, (35, 15), lies a row higher and stays
        // open, so one blocked probe is enough.
        setCells(p, 3, 2, 3, 2, 4);
        cases.push_back(
            {"wall before the first stride", p, ourSheet, 1,
             "first figure first probes (35, 15) and (35, 25) facing Right: blocked, (35, 25) has colour 4"});
    }
    {
        auto p = openField();
        // The wall runs through all the floor's rows, 1 to 18, and so parts the start at (10, 10)
        // from the one at (280, 160). Both halves stay closed to the outside, which leaves the
        // meeting as what fails.
        setCells(p, 15, 1, 16, 18, 2);
        cases.push_back({"field cut in two", p, ourSheet, 1, "meeting: impossible"});
    }
    {
        auto p = openField();
        // Between the two walls lie columns 11 and 12, x 110 to 129, just the width of a figure,
        // and the border's row 0 shuts the top. A figure that goes up there ends at (110, 10) with
        // walls ahead and on both sides.
        setCells(p, 10, 1, 10, 5, 2);
        setCells(p, 13, 1, 13, 5, 2);
        cases.push_back(
            {"narrow blind alley", p, ourSheet, 1, "dead ends: 1, a figure at (110, 10) facing Up"});
    }
    {
        auto s = ourSheet;
        // Row 15, column 65 of the sheet: point (5, 15) of the image cut at (60, 0). Colour 0 is
        // floor, so the image would no longer block there.
        s.pixels[static_cast<size_t>(15 * 320 + 60 + 5)] = 0;
        cases.push_back({"figure image open at a quarter point", openField(), s, 1,
                         "sheet: second figure look 0 Left, cut at (60, 0), is colour 0 at (5, 15)"});
    }
    {
        auto s = ourSheet;
        // A trail that blocks is reported, but it does not make the playfield unfit: status 0 and
        // the good verdict are expected all the same.
        s.pixels[static_cast<size_t>(80 * 320 + 20 + 15)] = 1;
        cases.push_back(
            {"footprint in a trail", openField(), s, 0,
             "trails: the edge lines of 1 images block until the next meeting: first figure look 0 Up"});
    }
    for (const auto& c : cases) {
        ScratchDir scratch;
        writePicture(scratch.file("field.pi1"), c.playfield);
        writePicture(scratch.file("sheet.pi1"), c.sheet);
        const auto result = runPi1({"check", scratch.file("field.pi1"), scratch.file("sheet.pi1")});
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.out;
        EXPECT_NE(result.out.find(c.line), std::string::npos) << c.name << "\n" << result.out;
        // The line end in front matters for the good verdict, which would otherwise be found
        // inside the bad one as well.
        const char* verdict = c.status == 0 ? "\nfit to play\n" : "\nnot fit to play\n";
        EXPECT_NE(result.out.find(verdict), std::string::npos) << c.name << "\n" << result.out;
    }
}

TEST(Pi1Check, ReadsProbesBeyondTheFrameAsTheGameDoes) {
    // No top wall: a figure at (60, 0) probing Up reads the window's hidden, zero bytes at 64,001 and
    // 64,011 and walks out; at (0, 0) it would read row 199 instead.
    auto p = openField();
    // Opens x 50 to 89 of the top wall. The byte a probe reads is y * 320 + x, wrapped at 65,536.
    // From (60, 0) the probe (65, -5) gives -1,535, so 64,001, beyond the frame's 64,000 bytes.
    // From (0, 0) the probe (5, -5) gives -1,595, so 63,941, which is x 261 of row 199. That is
    // why the opening is not made in the corner.
    setCells(p, 5, 0, 8, 0, 0);
    setCells(p, 5, 1, 8, 1, 0);
    ScratchDir scratch;
    writePicture(scratch.file("field.pi1"), p);
    const auto result = runPi1({"check", scratch.file("field.pi1")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("border: open, a figure can walk to ("), std::string::npos) << result.out;
    // Where along the opening the figure gets out is left unsaid; what counts is that it ends a
    // stride above row 0.
    EXPECT_NE(result.out.find(", -10), out of the frame"), std::string::npos) << result.out;
}

TEST(Pi1TopPng, AgreesWithPi1toppmPixelForPixel) {
    ScratchDir scratch;
    std::vector<std::string> files{dataDir + "/a_sprita.pi1", dataDir + "/a_ringen.pi1"};
    for (uint32_t seed : {1u, 2u, 3u}) {
        auto picture = randomPicture(seed);
        picture.resolution = 0; // pi1toppm refuses any other
        files.push_back(scratch.file("random" + std::to_string(seed) + ".pi1"));
        writePicture(files.back(), picture);
    }
    for (const auto& file : files) {
        // Each turn writes the same out.png, so from the second on topng also has to replace a
        // file that is there. The ASSERT on the status keeps an older picture from being compared.
        const auto result = runPi1({"topng", file, scratch.file("out.png")});
        ASSERT_EQ(result.status, 0) << result.err;
        int w = 0, h = 0;
        const auto ours = testing_support::readRgbPng(scratch.file("out.png"), &w, &h);
        ASSERT_EQ(w, 320);
        ASSERT_EQ(h, 200);
        // Compared inside EXPECT_TRUE so that a difference names the file instead of printing two
        // lists of 192,000 samples.
        EXPECT_TRUE(ours == pi1toppm(file)) << file;
    }
}

TEST(Pi1TopPng, FromPngGivesTheFileBackButResolutionAndIgnoredBits) {
    ScratchDir scratch;
    for (uint32_t seed : {7u, 8u}) {
        auto picture = randomPicture(seed);
        picture.resolution = static_cast<uint16_t>(seed); // the game never looks at it
        writePicture(scratch.file("in.pi1"), picture);
        ASSERT_EQ(runPi1({"topng", scratch.file("in.pi1"), scratch.file("mid.png")}).status, 0);
        const auto back = runPi1({"frompng", scratch.file("mid.png"), scratch.file("back.pi1")});
        ASSERT_EQ(back.status, 0) << back.err;
        // What a PNG made by topng does not carry cannot come back: the resolution becomes 0, and
        // each palette word keeps three bits a colour, so that 0x0F7A would return as 0x0772.
        // Everything else must match to the byte, unused palette entries included.
        auto expected = picture;
        expected.resolution = 0;
        for (auto& word : expected.palette)
            word &= 0x0777;
        EXPECT_EQ(readBytes(scratch.file("back.pi1")), pi1::encode(expected));
    }
    // A new file gets the mode the user's umask gives any new file.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(std::filesystem::status(scratch.file("back.pi1")).permissions(),
              static_cast<std::filesystem::perms>(0666 & ~mask));
    // Our own files come back byte for byte.
    for (const char* name : {"a_sprita.pi1", "a_ringen.pi1"}) {
        // This can hold because our files have resolution 0 and no palette bits outside 0x0777,
        // the two things lost in the loop above.
        ASSERT_EQ(runPi1({"topng", dataDir + "/" + name, scratch.file("our.png")}).status, 0);
        ASSERT_EQ(runPi1({"frompng", scratch.file("our.png"), scratch.file("our.pi1")}).status, 0);
        EXPECT_EQ(readBytes(scratch.file("our.pi1")), readBytes(dataDir + "/" + name)) << name;
    }
}

TEST(Pi1FromPng, TakesRgbColoursToTheNearestInTheOrderTheyAppear) {
    ScratchDir scratch;
    // Three colours off the 3-bit grid, whose steps widen to 0, 36, 73, 109, 146, 182, 219, 255.
    const uint8_t colours[3][3] = {{250, 100, 40}, {17, 19, 20}, {128, 200, 230}};
    std::vector<uint8_t> rgb(320 * 200 * 3);
    for (size_t i = 0; i < 320 * 200; ++i) {
        // The first 100 pixels have colour 0; after that, runs of 7 take turns between 1 and 2.
        // Pixel 100 gives 100 / 7 = 14, even, so colour 1, and pixel 105 gives 15, so colour 2.
        // The colours thus appear in the order 0, 1, 2, which is the numbering expected.
        const size_t which = i < 100 ? 0 : (i / 7) % 2 + 1;
        std::memcpy(&rgb[3 * i], colours[which], 3);
    }
    writeRgbPng(scratch.file("rgb.png"), 320, 200, rgb);
    const auto result = runPi1({"frompng", scratch.file("rgb.png"), scratch.file("rgb.pi1")});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto picture = decodeFile(scratch.file("rgb.pi1"));
    EXPECT_EQ(picture.palette[0], 0x0731); // 250 -> 7 (255), 100 -> 3 (109), 40 -> 1 (36)
    EXPECT_EQ(picture.palette[1], 0x0011); // 17 -> 0, 19 -> 1 (36 is 17 away, 0 is 19), 20 -> 1
    EXPECT_EQ(picture.palette[2], 0x0456); // 128 -> 4 (146), 200 -> 5 (182), 230 -> 6 (219)
    // ASSERT stops at the first wrong pixel, which spares the log up to 64,000 failures.
    for (size_t i = 0; i < 320 * 200; ++i)
        ASSERT_EQ(picture.pixels[i], i < 100 ? 0 : (i / 7) % 2 + 1) << i;
}

TEST(Pi1FromPng, AnRgbCopyOfOurGardenComesBackPlayable) {
    // topng, a paint program that saves RGB (here libpng's), one wall cell painted dark stone, frompng.
    ScratchDir scratch;
    ASSERT_EQ(runPi1({"topng", dataDir + "/a_ringen.pi1", scratch.file("garden.png")}).status, 0);
    int w = 0, h = 0;
    auto rgb = testing_support::readRgbPng(scratch.file("garden.png"), &w, &h);
    // The loop below writes into `rgb` by pixel number, so its size must be known to be right
    // first.
    ASSERT_EQ(rgb.size(), 320u * 200 * 3);
    auto expected = decodeFile(dataDir + "/a_ringen.pi1");
    // The cell is x 150 to 159, y 0 to 9, a piece of the top wall. widen(3) = 109 in all three
    // channels is the word 0x0333, entry 4 of our palette, hence the 4 in `expected`.
    for (int y = 0; y < 10; ++y)
        for (int x = 150; x < 160; ++x) {
            const size_t i = static_cast<size_t>(y * 320 + x);
            expected.pixels[i] = 4;
            for (int c = 0; c < 3; ++c)
                rgb[3 * i + static_cast<size_t>(c)] = widen(3);
        }
    writeRgbPng(scratch.file("painted.png"), 320, 200, rgb);
    const auto result = runPi1({"frompng", scratch.file("painted.png"), scratch.file("mine.pi1")});
    ASSERT_EQ(result.status, 0) << result.err;
    // An RGB file has no colour numbers, so equality to the byte shows that frompng found every
    // number again by colour, and that it filled the palette from the reference.
    EXPECT_EQ(readBytes(scratch.file("mine.pi1")), pi1::encode(expected));
    // The painted cell is still wall, as its colour is not 0, so the border stays closed and the
    // garden fit.
    const auto check = runPi1({"check", scratch.file("mine.pi1"), dataDir + "/a_sprita.pi1"});
    EXPECT_EQ(check.status, 0) << check.out;
    // Our palette is built in, not read from the build's files.
    EXPECT_EQ(pi1::ourPalette, expected.palette);
}

// Calls the library directly, so that the reference can be any palette without a file for it. A
// colour that the reference has takes its number there; the others take numbers that no colour of
// the picture has claimed.
TEST(Pi1FromPng, NumbersRgbColoursByTheReferencePalette) {
    struct Case {
        const char* name;
        std::vector<std::array<uint8_t, 3>> colours; // pixel i has colours[i % size], so all appear at once
        pi1::Palette reference;
        std::vector<uint8_t> numbers;                     // of the colours, in order
        std::vector<std::pair<size_t, uint16_t>> palette; // entries expected in the result
    };
    pi1::Palette twiceBlack = pi1::ourPalette;
    twiceBlack[0] = 0x0000; // black at 0 and 1
    // In the third case (200, 0, 200) appears before the sand (219, 182, 109), yet does not get 0:
    // the sand, 0x0653, is the reference's entry 0 and claims it. Black claims 1, so the new
    // colours get 2 and 3. In the fourth case there is no sand, so 0 is free; 200 and 190 both
    // round to 182, level 5, and the two colours become one entry, 0x0505.
    const std::vector<Case> cases = {
        {"our colours keep their numbers",
         {{0, 0, 0}, {219, 182, 109}, {255, 255, 255}},
         pi1::ourPalette,
         {1, 0, 2},
         {{0, 0x0653}, {1, 0x0000}, {2, 0x0777}, {3, 0x0555}}},
        {"near enough is equal", {{3, 2, 1}, {250, 251, 252}}, pi1::ourPalette, {1, 2}, {{2, 0x0777}}},
        {"new colours take the free numbers in order",
         {{0, 0, 0}, {200, 0, 200}, {219, 182, 109}, {0, 200, 0}},
         pi1::ourPalette,
         {1, 2, 0, 3},
         {{2, 0x0505}, {3, 0x0050}, {4, 0x0333}}},
        {"colours one after rounding share a number",
         {{200, 0, 200}, {190, 0, 190}, {0, 0, 0}},
         pi1::ourPalette,
         {0, 0, 1},
         {{0, 0x0505}}},
        {"the first of two equal entries", {{0, 0, 0}}, twiceBlack, {0}, {{1, 0x0000}}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> rgb(320 * 200 * 3);
        for (size_t i = 0; i < 320 * 200; ++i)
            std::memcpy(&rgb[3 * i], c.colours[i % c.colours.size()].data(), 3);
        const auto made = pi1::pictureFromRgb(rgb.data(), 320, 200, 3, c.reference);
        ASSERT_EQ(made.refusal, "") << c.name;
        pi1::Picture picture;
        ASSERT_TRUE(pi1::decode(made.file, picture)) << c.name;
        // Pixel k has colour k as long as k is below the number of colours, so the first few
        // pixels show every number given out.
        for (size_t k = 0; k < c.numbers.size(); ++k)
            EXPECT_EQ(picture.pixels[k], c.numbers[k]) << c.name << ", colour " << k;
        for (const auto& [entry, word] : c.palette)
            EXPECT_EQ(picture.palette[entry], word) << c.name << ", entry " << entry;
    }
}

TEST(Pi1FromPng, TakesTheReferenceFromAnotherPicture) {
    ScratchDir scratch;
    auto reference = randomPicture(11);
    // Red is the low three bits of n, green its fourth bit and blue 3, so the sixteen words all
    // differ: n = 13 gives 0x0513.
    for (size_t n = 0; n < 16; ++n) // sixteen colours, none of them ours
        reference.palette[n] = static_cast<uint16_t>((n & 7) << 8 | (n >> 3) << 4 | 3);
    writePicture(scratch.file("ref.pi1"), reference);
    // Colours of the reference in reverse order, but for one it lacks instead of 5.
    std::vector<uint8_t> rgb(320 * 200 * 3);
    // Going backwards makes the colours appear as 15, 14 and so on, so numbering by appearance
    // would give other numbers than the reference does. Where n is 5, the pixel gets a colour the
    // reference lacks. As the other fifteen claim their own numbers, 5 is the one left for it.
    for (size_t i = 0; i < 320 * 200; ++i) {
        const size_t n = 15 - i % 16;
        const auto colour = n == 5 ? std::array<uint8_t, 3>{1, 2, 40} : pi1::rgbOf(reference.palette[n]);
        std::memcpy(&rgb[3 * i], colour.data(), 3);
    }
    writeRgbPng(scratch.file("in.png"), 320, 200, rgb);
    auto result = runPi1(
        {"frompng", "--palette", scratch.file("ref.pi1"), scratch.file("in.png"), scratch.file("out.pi1")});
    ASSERT_EQ(result.status, 0) << result.err;
    auto expected = reference;
    for (size_t i = 0; i < 320 * 200; ++i)
        expected.pixels[i] = static_cast<uint8_t>(15 - i % 16);
    // (1, 2, 40) rounds to levels 0, 0 and 1, as 40 lies 4 from 36.
    expected.palette[5] = 0x0001;
    expected.resolution = 0;
    EXPECT_EQ(readBytes(scratch.file("out.pi1")), pi1::encode(expected));
    // A reference that cannot be read must stop the work, not make the tool fall back on our
    // palette.
    result = runPi1({"frompng", "--palette", scratch.file("missing.pi1"), scratch.file("in.png"),
                     scratch.file("out2.pi1")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("missing.pi1: No such file"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(scratch.file("out2.pi1")));
}

// netpbm, as a paint program that saves an indexed PNG, sorts the palette: black first, the sand third.
// The numbers are kept as the file has them, and a line says why such a playfield cannot be walked on.
TEST(Pi1FromPng, AnIndexedPngWhoseFloorMovedFromColour0IsKeptAndSaidSo) {
    ScratchDir scratch;
    ASSERT_EQ(runPi1({"topng", dataDir + "/a_ringen.pi1", scratch.file("ours.png")}).status, 0);
    // The pipe's status is that of its last command, pnmtopng. The shell runs in the scratch
    // folder, so the names inside the script can be bare.
    const auto sorted =
        runProcess({testing_support::toolOnPath("sh"), "-c", "pngtopnm ours.png | pnmtopng > sorted.png"},
                   scratch.path());
    ASSERT_EQ(sorted.status, 0) << sorted.err;
    const auto kept = runPi1({"frompng", "ours.png", "ours.pi1"}, scratch.path());
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(kept.err, "");
    const auto moved = runPi1({"frompng", "sorted.png", "sorted.pi1"}, scratch.path());
    EXPECT_EQ(moved.status, 0);
    const pi1::Picture picture = decodeFile(scratch.file("sorted.pi1"));
    // Pixel (15, 15) lies in the cell inside the garden's top left corner, which is floor.
    const uint8_t sand = picture.pixels[15 * 320 + 15];
    // If netpbm had left the sand at 0, there would be nothing to warn of and the rest of the test
    // would show nothing, so it stops here with the reason.
    ASSERT_NE(sand, 0) << "netpbm kept the sand at colour 0";
    const auto rgb = pi1::rgbOf(decodeFile(scratch.file("ours.pi1")).palette[0]);
    EXPECT_EQ(moved.err,
              "pi1: sorted.png: an indexed PNG keeps its own colour numbers, and in its palette the "
              "floor's colour (" +
                  std::to_string(rgb[0]) + ", " + std::to_string(rgb[1]) + ", " + std::to_string(rgb[2]) +
                  ") is colour " + std::to_string(sand) +
                  ", not 0, the only colour the figures walk on; saved as RGB, it is numbered by "
                  "the reference palette instead\n");
    // With the floor at another number than 0, the figures find wall where they should walk, and
    // check must turn the playfield down although frompng accepted it.
    EXPECT_EQ(runPi1({"check", "sorted.pi1"}, scratch.path()).status, 1);
}

TEST(Pi1FromPng, AShortIndexedPaletteIsFilledFromTheReference) {
    ScratchDir scratch;
    std::vector<uint8_t> indexes(320 * 200, 0);
    // 3,200 pixels are the first ten rows; they get index 1 and all the others 0.
    std::fill(indexes.begin(), indexes.begin() + 3200, 1);
    writeIndexedPng(scratch.file("two.png"), indexes, 2); // entries (0, 0, 0) and (15, 0, 0)
    ASSERT_EQ(runPi1({"frompng", scratch.file("two.png"), scratch.file("two.pi1")}).status, 0);
    const auto picture = decodeFile(scratch.file("two.pi1"));
    // The second entry's red, 15, is nearer to 0 than to 36, so both entries become 0x0000. The
    // pixels must keep their two numbers even so: the entries of an indexed PNG are not merged by
    // colour as RGB colours are.
    EXPECT_EQ(picture.pixels, indexes);
    EXPECT_EQ(picture.palette[0], 0x0000);
    EXPECT_EQ(picture.palette[1], 0x0000);
    for (size_t i = 2; i < 16; ++i)
        EXPECT_EQ(picture.palette[i], pi1::ourPalette[i]) << i;
}

TEST(Pi1FromPng, RefusesWhatAPictureCannotHold) {
    std::vector<uint8_t> rgba(320 * 200 * 4, 0xFF);
    EXPECT_EQ(pi1::pictureFromRgb(rgba.data(), 320, 200, 4).refusal, "");
    // Pixel 641 is 2 * 320 + 1, so (1, 2). An alpha of 0xFE is a single step below opaque, and
    // even that is refused.
    rgba[4 * 641 + 3] = 0xFE;
    EXPECT_EQ(pi1::pictureFromRgb(rgba.data(), 320, 200, 4).refusal,
              "pixel (1, 2) is see-through; a picture has no transparency");
    // 200 by 320 has as many pixels as a picture, so a test of the amount alone would let it pass.
    // The see-through pixel is still in the data here and in the next call, so the size and the
    // pixel format have to be judged before the pixels.
    EXPECT_EQ(pi1::pictureFromRgb(rgba.data(), 200, 320, 4).refusal, "200x320 pixels; a picture is 320x200");
    EXPECT_EQ(pi1::pictureFromRgb(rgba.data(), 320, 200, 2).refusal,
              "pixels of 2 bytes; give 3 (RGB) or 4 (RGBA)");
    std::vector<uint8_t> rgb(320 * 200 * 3, 0);
    // The greens 0 to 16 are 17 colours, counting the black that fills the rest. All of them would
    // round to level 0, so the refusal shows that colours are counted before they are rounded.
    for (size_t i = 0; i < 17; ++i)
        rgb[3 * i + 1] = static_cast<uint8_t>(i);
    const auto made = pi1::pictureFromRgb(rgb.data(), 320, 200, 3);
    EXPECT_EQ(made.refusal, "17 colours; a picture has at most 16");
    EXPECT_TRUE(made.file.empty());
}

TEST(Pi1, BadInputIsRefusedWithAMessageAndLeavesNoFile) {
    ScratchDir scratch;
    const auto dir = [&](const std::string& name) { return scratch.file(name); };
    const auto good = pi1::encode(randomPicture(5));
    // One byte too few here and one too many further down test both sides of the exact length of
    // 32,034.
    writeBytes(dir("short.pi1"), std::vector<uint8_t>(good.begin(), good.end() - 1));
    writeBytes(dir("empty.pi1"), {});
    writeBytes(dir("good.pi1"), good);
    auto longer = good;
    longer.push_back(0);
    writeBytes(dir("longer.pi1"), longer);
    // Opening such a pipe for reading in the plain way waits for a writer. The case for it expects
    // an answer, that of an empty file, so the tool must not wait.
    ASSERT_EQ(mkfifo(dir("unwritten.pi1").c_str(), 0600), 0); // a named pipe nobody writes
    std::filesystem::create_directory(dir("folder"));
    ASSERT_EQ(runPi1({"topng", dir("good.pi1"), dir("good.png")}).status, 0);
    const auto png = readBytes(dir("good.png"));
    writeBytes(dir("cut.png"),
               std::vector<uint8_t>(png.begin(), png.begin() + static_cast<long>(png.size() / 2)));
    writeRgbPng(dir("wide.png"), 321, 200, std::vector<uint8_t>(321 * 200 * 3, 9));
    writeBytes(dir("huge.png"), hugePngHeader(100000, 100000));
    std::vector<uint8_t> rgb(320 * 200 * 3, 0);
    for (size_t i = 0; i < 16; ++i)
        rgb[3 * i] = static_cast<uint8_t>(10 * i + 1); // and black: 17
    writeRgbPng(dir("17colours.png"), 320, 200, rgb);
    std::vector<uint8_t> indexes(320 * 200, 3);
    // Pixel 777 is 2 * 320 + 137, so (137, 2). With 17 entries the PNG itself is valid, and just a
    // picture's limit of 16 colours is broken; the 9 that follows is below 16 but past a palette
    // of 5.
    indexes[777] = 16;
    writeIndexedPng(dir("index16.png"), indexes, 17);
    indexes[777] = 9;
    writeLooseIndexedPng(dir("pastpalette.png"), indexes, 5);
    indexes[777] = 3;
    indexes[778] = 2;
    // Pixel 778, at (138, 2), uses entry 2, which has alpha 0x80; the other pixels use entry 3,
    // which the alphas do not reach. In the next file entry 1 is the clear one, and no pixel uses
    // it.
    writeLooseIndexedPng(dir("clearused.png"), indexes, 4, {0xFF, 0xFF, 0x80});
    writeLooseIndexedPng(dir("clearunused.png"), indexes, 4, {0xFF, 0x00});
    std::vector<uint8_t> rgba(320 * 200 * 4, 255);
    // Pixel 1000 is 3 * 320 + 40, so (40, 3).
    rgba[4 * 1000 + 3] = 128;
    writeRgbaPng(dir("seethrough.png"), rgba);
    // Must come after the last input is made: every case compares the folder with this list, and a
    // file added later would count as left behind.
    const auto inputs = namesIn(scratch.path());

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // A message need only be contained in what the tool prints, so some are cut short. The checks
    // in the loop pin down the beginning and the end of the line for all cases alike.
    const Case cases[] = {
        {{"topng", dir("short.pi1"), dir("out")},
         "short.pi1: 32033 bytes, too short for a picture file of 32,034 bytes"},
        {{"topng", dir("empty.pi1"), dir("out")}, "empty.pi1: 0 bytes, too short"},
        {{"topng", dir("longer.pi1"), dir("out")},
         "longer.pi1: longer than the 32,034 bytes of a picture file"},
        {{"check", dir("unwritten.pi1")}, "unwritten.pi1: 0 bytes, too short"},
        {{"frompng", "--palette", dir("longer.pi1"), dir("good.png"), dir("out")}, "longer.pi1: longer than"},
        {{"topng", dir("missing.pi1"), dir("out")}, "missing.pi1: No such file or directory"},
        // A name cannot fake a line of ours, nor reach the terminal's escape sequences.
        {{"topng", dir("fake\npi1: line\x1b[2J.pi1"), dir("out")},
         "fake\\x0Api1: line\\x1B[2J.pi1: No such file or directory"},
        {{"topng", dir("folder"), dir("out")}, "folder: is a directory, not a file"},
        {{"topng", dir("good.pi1"), dir("folder")}, "folder: Is a directory"},
        {{"topng", dir("good.pi1"), dir("nowhere/out")}, "nowhere/out: No such file or directory"},
        {{"frompng", dir("cut.png"), dir("out")}, "cut.png: not a readable PNG"},
        {{"frompng", dir("good.pi1"), dir("out")}, "good.pi1: not a PNG file"},
        {{"frompng", dir("wide.png"), dir("out")}, "wide.png: 321x200 pixels; a picture is 320x200"},
        {{"frompng", dir("huge.png"), dir("out")}, "huge.png: 100000x100000 pixels; a picture is 320x200"},
        {{"frompng", dir("17colours.png"), dir("out")},
         "17colours.png: 17 colours; a picture has at most 16"},
        {{"frompng", dir("index16.png"), dir("out")},
         "index16.png: pixel (137, 2) has colour index 16; a picture has colours 0 to 15"},
        {{"frompng", dir("seethrough.png"), dir("out")}, "seethrough.png: pixel (40, 3) is see-through"},
        {{"frompng", dir("pastpalette.png"), dir("out")},
         "pastpalette.png: pixel (137, 2) has colour index 9, past the 5 entries of its palette"},
        {{"frompng", dir("clearused.png"), dir("out")},
         "clearused.png: pixel (138, 2) has colour index 2, which the PNG makes see-through"},
        {{"frompng", dir("missing.png"), dir("out")}, "missing.png: No such file or directory"},
        {{"frompng", dir("folder"), dir("out")}, "folder: is a directory, not a file"},
        {{"frompng", dir("good.png"), dir("good.png")}, "good.png: is the input file"},
        {{"check", dir("short.pi1")}, "short.pi1: 32033 bytes, too short"},
        {{"check", dir("good.pi1"), dir("missing.pi1")}, "missing.pi1: No such file or directory"},
        {{"check", dir("folder")}, "folder: is a directory, not a file"},
    };
    for (const auto& c : cases) {
        const auto result = runPi1(c.args);
        EXPECT_EQ(result.status, 1) << c.args[0] << " " << c.args[1] << "\n" << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // rfind from position 0 can match just at the start, so this asks for the tool's name
        // followed at once by the full path of the file at fault, whether that is the input, the
        // output or the palette.
        EXPECT_EQ(result.err.rfind("pi1: " + scratch.path() + "/", 0), 0u) << result.err;
        // The first line end must be the last character, so the message is one line. This is what
        // catches the file name with a line end in it, should the tool print it raw.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
        // Comparing all the names finds a forgotten temporary file as well as an unwanted output.
        EXPECT_EQ(namesIn(scratch.path()), inputs) << c.args[0] << " " << c.args[1] << " left a file behind";
    }
    // One case names good.png as input and output, so its bytes must have stayed as they were.
    EXPECT_EQ(readBytes(dir("good.png")), png);
    // A see-through entry that no pixel uses harms nothing.
    EXPECT_EQ(runPi1({"frompng", dir("clearunused.png"), dir("out.pi1")}).status, 0);
}

TEST(Pi1, InputsAreReadUpToACap) {
    // /dev/zero has no end, so a tool that read its input to the end before judging it would not
    // come back. The expected messages name the cap for each kind: the exact file size for a
    // picture, 4 MiB for a PNG.
    for (const auto& args : std::vector<std::vector<std::string>>{{"check", "/dev/zero"},
                                                                  {"topng", "/dev/zero", "/dev/null"},
                                                                  {"frompng", "/dev/zero", "/dev/null"}}) {
        const auto result = runPi1(args);
        EXPECT_EQ(result.status, 1) << args[0];
        const char* saying = args[0] == "frompng" ? "pi1: /dev/zero: more than 4 MiB"
                                                  : "pi1: /dev/zero: longer than the 32,034 bytes";
        EXPECT_EQ(result.err.rfind(saying, 0), 0u) << result.err;
    }
}

TEST(Pi1, WritesThroughLinksAndIntoDevicesAndPipes) {
    ScratchDir scratch;
    const auto file = [&](const std::string& name) { return scratch.file(name); };
    const std::string in = dataDir + "/a_ringen.pi1";
    // The PNG written to a plain file is the measure for the other ways of writing, so the test
    // needs the same input to give the same bytes each time.
    ASSERT_EQ(runPi1({"topng", in, file("expected.png")}).status, 0);
    const auto png = readBytes(file("expected.png"));
    // Three bytes that are no PNG, so that a file left unwritten cannot pass for the result.
    writeBytes(file("old.png"), {1, 2, 3});
    // The target of a relative link is looked up from the link's own folder, so these lead into
    // the scratch folder wherever the tool is started.
    std::filesystem::create_symlink("old.png", file("to-old"));
    std::filesystem::create_symlink("sub/new.png", file("to-new"));
    std::filesystem::create_directory(file("sub"));
    // /dev/stdout, a link the system follows to whatever standard output is, reached through a link of
    // our own, so that a fault could only ever replace the link in the scratch folder.
    std::filesystem::create_symlink("/dev/stdout", file("to-stdout"));

    struct Case {
        const char* name;
        std::string out;     // given to topng
        std::string written; // where the PNG must be found; "" for standard output
    };
    const Case cases[] = {
        {"a link to a file replaces the file", file("to-old"), file("old.png")},
        {"a dangling link makes its target", file("to-new"), file("sub/new.png")},
        {"- is standard output", "-", ""},
        {"/dev/stdout is standard output", file("to-stdout"), ""},
        {"a device is written, not replaced", "/dev/null", "/dev/null"},
    };
    for (const auto& c : cases) {
        const auto result = runPi1({"topng", in, c.out});
        ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;
        if (c.written.empty()) {
            EXPECT_TRUE(std::vector<uint8_t>(result.out.begin(), result.out.end()) == png) << c.name;
        } else if (c.written != "/dev/null") {
            EXPECT_EQ(readBytes(c.written), png) << c.name;
        }
    }
    // A tool that puts a finished file in place by renaming it onto the given name would leave a
    // plain file where the link was.
    for (const char* link : {"to-old", "to-new", "to-stdout"})
        EXPECT_TRUE(std::filesystem::is_symlink(file(link))) << link;
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

    // A named pipe with a reader at its other end gets the bytes and stays a pipe. The test is the reader,
    // its end open before pi1 starts, so that pi1 can never find the pipe without one.
    ASSERT_EQ(mkfifo(file("pipe").c_str(), 0600), 0);
    // Opening for reading without waiting succeeds though no writer is there yet; a plain open
    // would hang, since pi1 starts afterwards. O_CLOEXEC keeps this end out of the child, which
    // would otherwise be a reader of its own pipe.
    const int reader = open(file("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    testing_support::Child writer =
        testing_support::startProcess({builtProgram("programs/pi1/pi1"), "topng", in, file("pipe")}, ".");
    // The pipe must be emptied before the child is waited for: a pipe holds a limited amount, and
    // a writer that has filled it stops until someone reads.
    const std::vector<uint8_t> got = readPipeToItsEnd(reader);
    close(reader);
    const auto result = testing_support::finishProcess(writer);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(got == png) << got.size() << " bytes of " << png.size();
    EXPECT_TRUE(std::filesystem::is_fifo(file("pipe")));
    // The full list shows that none of the ways of writing left a temporary file beside its
    // output.
    EXPECT_EQ(namesIn(scratch.path()), (std::vector<std::string>{"expected.png", "old.png", "pipe", "sub",
                                                                 "to-new", "to-old", "to-stdout"}));
}

TEST(Pi1, AFileSizeLimitLeavesNothingBehind) {
    // Under `ulimit -f 1` (one block of 512 or 1,024 bytes, as the shell counts) 32,034 bytes cannot be
    // written.
    ScratchDir scratch;
    ASSERT_EQ(runPi1({"topng", dataDir + "/a_ringen.pi1", scratch.file("in.png")}).status, 0);
    writeBytes(scratch.file("old.pi1"), {1, 2, 3});
    for (const char* out : {"old.pi1", "new.pi1"}) {
        // The word after the script becomes $0 and the rest $@, so the names need no quoting
        // inside the script. exec puts pi1 in the shell's place, so the status is pi1's own and
        // the limit set just before still holds for it.
        const auto result =
            runProcess({testing_support::toolOnPath("sh"), "-c", "ulimit -f 1 && exec \"$0\" \"$@\"",
                        builtProgram("programs/pi1/pi1"), "frompng", "in.png", out},
                       scratch.path());
        // A process that writes past the limit is sent SIGXFSZ, which ends it unless it is ignored
        // or handled. Status 1 with a message asks for more: pi1 must live on, see the write fail
        // and say so.
        EXPECT_EQ(result.status, 1) << out;
        EXPECT_EQ(result.err, std::string("pi1: ") + out + ": File too large\n");
    }
    // The old output must keep its three bytes and the new one must not exist, not even in part,
    // so the failure has to come before anything takes the output's name.
    EXPECT_EQ(readBytes(scratch.file("old.pi1")), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(namesIn(scratch.path()), (std::vector<std::string>{"in.png", "old.pi1"}));
}

TEST(Pi1, FailureLeavesAnOlderOutputAsItWasAndUsageIsStatus64) {
    ScratchDir scratch;
    writeBytes(scratch.file("old.png"), {1, 2, 3});
    // 100 bytes are too few for a picture, so topng fails on its input while the output is already
    // there.
    writeBytes(scratch.file("short.pi1"), std::vector<uint8_t>(100, 0));
    EXPECT_EQ(runPi1({"topng", scratch.file("short.pi1"), scratch.file("old.png")}).status, 1);
    EXPECT_EQ(readBytes(scratch.file("old.png")), (std::vector<uint8_t>{1, 2, 3}));
    // No command, a command without its files and an unknown command. All three get 64 and the
    // usage text, which keeps a wrong call apart from the status 1 of a file that cannot be used.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"topng"}, {"convert", "a", "b"}}) {
        const auto result = runPi1(args);
        EXPECT_EQ(result.status, 64);
        EXPECT_NE(result.err.find("usage: pi1 topng IN.pi1 OUT.png"), std::string::npos) << result.err;
    }
}
