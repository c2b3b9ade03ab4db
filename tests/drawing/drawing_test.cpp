// Surfaces, reads outside the frame, cutting images, clipped placement on a surface with guard bytes, and
// what a placement tells a display that watches the window.
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "drawing.h"
#include "powered_pc.h"

namespace {

// Each test begins on a freshly set up machine in the 320x200 mode with the display window
// selected, so its expectations can start from a known frame. Tests write a pattern with
// fillFrame, then read, cut or place through the drawing calls and compare the result with index
// arithmetic done in the test itself. The drawing calls share two globals, currentSurface for
// reads and cuts and placementTarget for placements, and a test that moves them to its own buffer
// relies on TearDown to move them back.
class DrawingTest : public PoweredPc {
  protected:
    // The order matters: the base class sets the machine up first, then the mode is set, and the
    // surface is selected last. Mode 0x13 is 320 by 200 with one byte a pixel, so the frame takes
    // 64,000 of the window's 65,536 bytes and 1,536 remain after it.
    void SetUp() override {
        PoweredPc::SetUp();
        biosSetVideoMode(0x13);
        selectSurface(DisplayWindow);
    }
    // Later tests must not find the references on a surface that is gone.
    void TearDown() override { selectSurface(DisplayWindow); }
};

// An image block of exactly 4 + width * height bytes, so that a read past its end is caught.
struct OwnedImage {
    // The image is a view into the block, with its header written through the pointer. Widening
    // width to size_t before the multiplication keeps the size from being worked out in int.
    OwnedImage(uint16_t width, uint16_t height)
        : block(new uint8_t[4 + size_t{width} * height]), image(reinterpret_cast<Image*>(block.get())) {
        image->width = width;
        image->height = height;
    }
    // Must stay declared before image: members are initialised in declaration order, and image
    // takes its address from block.
    std::unique_ptr<uint8_t[]> block;
    Image* image;
    // Pixels lie row after row with no padding, so the row step is the image's full width even
    // when part of it is clipped. There is no bounds check; callers pass 0 <= c < width and 0 <= r
    // < height.
    uint8_t at(int c, int r) const { return image->pixels()[r * image->width + c]; }
};

// A 65,536-byte surface with guard bytes on both sides, all set to one fill value.
struct GuardedSurface {
    // 4,096 bytes are a little over 12 rows of 320, so a placement that strays up to that far
    // before or after the surface changes a guard byte that the checks look at.
    static constexpr size_t guard = 4096;
    explicit GuardedSurface(uint8_t fill) : fill(fill), bytes(65536 + 2 * guard, fill) {}
    // Points past the leading guard, so byte i of the vector is surface index i - 4096. The
    // pointer stays valid across reset(), which refills the vector without resizing it.
    Surface surface() { return bytes.data() + guard; }
    void reset() { std::fill(bytes.begin(), bytes.end(), fill); }
    // Must be a value that no test image contains, or a pixel that was never written could pass
    // for one that was.
    uint8_t fill;
    std::vector<uint8_t> bytes;
};

struct IndexCase {
    int16_t x, y;
    int32_t index; // -1: a byte after the frame, which reads 0
};

// A pixel's index is y * 320 + x taken modulo 65,536, with no check against the frame's edges. So
// (-5, 10) gives 3,195, which is column 315 of row 9, and (5, -5) gives -1,595, which wraps to
// 63,941, column 261 of row 199. (65, -5) wraps to 64,001, just after the frame, where the window
// holds 0.
TEST_F(DrawingTest, ReadsOutsideTheFrameWrapAroundTheWindow) {
    fillFrame(DisplayWindow);
    const IndexCase cases[] = {
        {-5, 10, 9 * 320 + 315},
        {325, 10, 11 * 320 + 5},
        {65, -5, -1},
        {5, -5, 199 * 320 + 261},
        {0, 0, 0},
        {319, 199, 63999},
        {-32768, -32768, 32768},
        {32767, 32767, 32447},
    };
    for (const IndexCase& c : cases) {
        const uint8_t expected = c.index < 0 ? 0 : framePattern(static_cast<uint32_t>(c.index));
        EXPECT_EQ(expected, readPixel(c.x, c.y)) << "(" << c.x << ", " << c.y << ")";
    }
    // Row 200 covers indexes 64,000 to 64,319 and row -1 covers 65,216 to 65,535. Both lie wholly
    // in the bytes after the frame, which fillFrame leaves at 0.
    for (int16_t x = 0; x < 320; ++x) {
        EXPECT_EQ(0, readPixel(x, 200)) << "(" << x << ", 200)";
        EXPECT_EQ(0, readPixel(x, -1)) << "(" << x << ", -1)";
    }
    // 204 * 320 + 256 is exactly 65,536, so from column 256 on, row 204 reads the frame's first 64
    // pixels again.
    for (int16_t x = 256; x < 320; ++x)
        EXPECT_EQ(framePattern(static_cast<uint32_t>(x - 256)), readPixel(x, 204)) << "(" << x << ", 204)";
}

TEST_F(DrawingTest, EveryCoordinateReadsTheByteAtItsIndexModulo65536) {
    fillFrame(DisplayWindow);
    const int16_t values[] = {-32768, -32767, -20000, -321, -320, -319, -1,    0,     1,    199,
                              200,    204,    319,    320,  321,  1000, 20000, 32766, 32767};
    for (int16_t y : values)
        for (int16_t x : values) {
            // The remainder of a negative number is negative in C++, so 65,536 is added and the
            // remainder taken once more: (-1, -1) gives -321, then 65,215. The 64-bit type keeps
            // the products of the extreme coordinates clear of overflow.
            const int64_t index = ((int64_t{y} * 320 + x) % 65536 + 65536) % 65536;
            ASSERT_EQ(DisplayWindow[index], readPixel(x, y)) << "(" << x << ", " << y << ")";
        }
}

// Both corners belong to the cut, so (0, 0) to (20, 20) is 21 by 21 pixels: 441 bytes and 4 of
// header make 445. A cut with equal corners is one pixel and 5 bytes.
TEST_F(DrawingTest, CutsMakeImagesOfTheRectangleAndRequestTheirSize) {
    fillFrame(DisplayWindow);
    struct Cut {
        int16_t x1, y1, x2, y2;
        uint16_t block; // the request: 4 header bytes and the pixels
    };
    const Cut cuts[] = {
        {0, 0, 20, 20, 445}, {80, 0, 160, 80, 6565}, {0, 0, 319, 199, 64004}, {7, 9, 7, 9, 5}};
    for (const Cut& cut : cuts) {
        Image* image = nullptr;
        grabImage(cut.x1, cut.y1, cut.x2, cut.y2, image);
        // The size asked for is measured from outside: one more byte is allocated straight after
        // the cut, and its distance from the image is the size of the cut's block. This relies on
        // successive allocations lying end to end, so nothing else may allocate between the two
        // calls.
        const auto* after = static_cast<uint8_t*>(memAllocate(1));
        EXPECT_EQ(cut.block, after - reinterpret_cast<uint8_t*>(image));
        ASSERT_EQ(cut.x2 - cut.x1 + 1, image->width);
        ASSERT_EQ(cut.y2 - cut.y1 + 1, image->height);
        for (int r = 0; r < image->height; ++r)
            for (int c = 0; c < image->width; ++c)
                ASSERT_EQ(framePattern(static_cast<uint32_t>((cut.y1 + r) * 320 + cut.x1 + c)),
                          image->pixels()[r * image->width + c])
                    << "pixel (" << c << ", " << r << ") of the cut at (" << cut.x1 << ", " << cut.y1 << ")";
    }
}

// The saved screen is an ordinary 320x200 image, so its pixels can be compared with the window in
// one go.
TEST_F(DrawingTest, SaveScreenHoldsTheFrameByteForByteAndRestoreScreenGivesItBack) {
    fillFrame(DisplayWindow);
    Image* background = nullptr;
    saveScreen(background);
    ASSERT_EQ(320, background->width);
    ASSERT_EQ(200, background->height);
    EXPECT_EQ(0, std::memcmp(background->pixels(), DisplayWindow, 64000));

    // Overwrites the frame so that the pattern found afterwards can only have come from
    // restoreScreen. The bytes after the frame are left at 0, and the last loop checks that
    // restoring did not reach them.
    std::memset(DisplayWindow, 0x33, 64000);
    restoreScreen(background);
    for (uint32_t i = 0; i < 64000; ++i)
        ASSERT_EQ(framePattern(i), DisplayWindow[i]) << "pixel " << i;
    for (uint32_t i = 64000; i < 65536; ++i)
        ASSERT_EQ(0, DisplayWindow[i]) << "byte " << i << " after the frame";
}

TEST_F(DrawingTest, CutsRunOnModulo65536WithinARow) {
    fillFrame(DisplayWindow);
    // (284, -1) is index 65,500: 36 bytes after the frame, then the first 64 of the window.
    Image* wrapped = nullptr;
    // Column 383 lies beyond the frame's right edge, yet the cut is 100 pixels wide: a cut is not
    // clipped, and its row simply runs on through memory and over the end of the window.
    grabImage(284, -1, 383, -1, wrapped);
    for (int c = 0; c < 36; ++c)
        EXPECT_EQ(0, wrapped->pixels()[c]) << "column " << c;
    for (int c = 36; c < 100; ++c)
        EXPECT_EQ(framePattern(static_cast<uint32_t>(c - 36)), wrapped->pixels()[c]) << "column " << c;

    // Here the wrap falls between cuts' rows and not inside one: (256, 204) is index 65,536, which
    // is 0, and (256, 205) is 320. The image therefore holds the first 64 pixels of the frame's
    // rows 0 and 1.
    Image* below = nullptr;
    grabImage(256, 204, 319, 205, below);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 64; ++c)
            EXPECT_EQ(framePattern(static_cast<uint32_t>(r * 320 + c)), below->pixels()[r * 64 + c]);
}

// selectSurface moves both references, so reads, cuts and placements all go to the work buffer.
// setPlacementTarget moves the placement target alone, which lets a program draw on one surface
// while it reads from another.
TEST_F(DrawingTest, SelectedSurfaceIsReadCutAndPlacedOn) {
    std::vector<uint8_t> work(64000);
    fillFrame(work.data());
    selectSurface(work.data());
    EXPECT_EQ(work.data(), currentSurface);
    EXPECT_EQ(work.data(), placementTarget);
    EXPECT_EQ(framePattern(5 * 320 + 7), readPixel(7, 5));
    Image* cut = nullptr;
    grabImage(10, 10, 30, 30, cut);
    EXPECT_EQ(framePattern(10 * 320 + 10), cut->pixels()[0]);

    OwnedImage dot(1, 1);
    dot.image->pixels()[0] = 0;
    putImage(3, 2, dot.image);
    EXPECT_EQ(0, work[2 * 320 + 3]);
    // The display was cleared and never filled in this test, so a stray nonzero write by any of
    // the calls above would show here.
    for (uint32_t i = 0; i < 65536; ++i)
        ASSERT_EQ(0, DisplayWindow[i]) << "the display was written at " << i;

    setPlacementTarget(DisplayWindow);
    EXPECT_EQ(work.data(), currentSurface) << "only selectSurface moves the current surface";
    putImage(3, 2, dot.image);
    EXPECT_EQ(0, DisplayWindow[2 * 320 + 3]);
}

// What a placement at (x, y) must have done: every pixel of the frame with 0 <= x+c <= 319 and
// 0 <= y+r <= 199 holds image pixel (c, r); every other byte, guards included, still holds the fill.
::testing::AssertionResult placedExactly(const GuardedSurface& target, int x, int y,
                                         const OwnedImage& image) {
    // Works backwards from each target byte to the image pixel that should cover it, so it needs
    // no clipping arithmetic of its own. For a 21x21 image at (-10, -10), frame index 0 gives
    // column 10 and row 10, so it must hold pixel (10, 10). Signed ints are needed because the
    // differences are often negative.
    const int w = image.image->width, h = image.image->height;
    for (size_t i = 0; i < target.bytes.size(); ++i) {
        // Runs from -4,096 in the leading guard to 69,631 in the trailing one. Indexes outside 0
        // to 63,999 must keep the fill, the surface's own bytes after the frame among them.
        const long index = static_cast<long>(i) - static_cast<long>(GuardedSurface::guard);
        uint8_t expected = target.fill;
        if (index >= 0 && index < 64000) {
            const int c = static_cast<int>(index % 320) - x, r = static_cast<int>(index / 320) - y;
            if (c >= 0 && c < w && r >= 0 && r < h) expected = image.at(c, r);
        }
        if (target.bytes[i] != expected)
            return ::testing::AssertionFailure()
                   << "a " << w << "x" << h << " image at (" << x << ", " << y << "): byte " << index
                   << " of the target holds " << int{target.bytes[i]} << ", not " << int{expected};
    }
    return ::testing::AssertionSuccess();
}

struct ClipCase {
    int16_t x, y;
    uint16_t w, h;
    // The placed part: image rows and columns, and where its top-left pixel lands; rows == 0 for nothing.
    int firstRow, rows, firstColumn, columns, targetRow, targetColumn;
};

// The visible part is written out by hand for each case. At (100, -20) a 21-row image shows just
// its row 20, on frame row 0; one pixel higher, at -21, it shows nothing. The positions at the
// ends of the int16_t range, such as x = 32767 with a width of 21, have right or bottom edges that
// do not fit in 16 bits.
TEST_F(DrawingTest, ClippingTable) {
    const ClipCase cases[] = {
        {0, 0, 21, 21, 0, 21, 0, 21, 0, 0},        {0, 0, 320, 200, 0, 200, 0, 320, 0, 0},
        {100, -20, 21, 21, 20, 1, 0, 21, 0, 100},  {100, -21, 21, 21, 0, 0, 0, 0, 0, 0},
        {100, 199, 21, 21, 0, 1, 0, 21, 199, 100}, {100, 200, 21, 21, 0, 0, 0, 0, 0, 0},
        {-10, 200, 21, 21, 0, 0, 0, 0, 0, 0},      {319, 32767, 21, 21, 0, 0, 0, 0, 0, 0},
        {319, 50, 21, 21, 0, 21, 0, 1, 50, 319},   {320, 50, 21, 21, 0, 0, 0, 0, 0, 0},
        {-20, 50, 21, 21, 0, 21, 20, 1, 50, 0},    {-21, 50, 21, 21, 0, 0, 0, 0, 0, 0},
        {-10, -10, 21, 21, 10, 11, 10, 11, 0, 0},  {300, 190, 21, 21, 0, 10, 0, 20, 190, 300},
        {135, 75, 81, 81, 0, 81, 0, 81, 75, 135},  {-32768, 0, 21, 21, 0, 0, 0, 0, 0, 0},
        {0, 32767, 21, 21, 0, 0, 0, 0, 0, 0},      {32767, -32768, 21, 21, 0, 0, 0, 0, 0, 0},
    };
    // 0xEE is 238 and the image values stop at 199, so written and unwritten bytes cannot be
    // confused.
    GuardedSurface target(0xEE);
    for (const ClipCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "a " << c.w << "x" << c.h << " image at (" << c.x << ", " << c.y << ")");
        OwnedImage image(c.w, c.h);
        // Colour 0 included: it is copied like any other.
        for (int i = 0; i < c.w * c.h; ++i)
            image.image->pixels()[i] = static_cast<uint8_t>(i % 200);
        target.reset();
        setPlacementTarget(target.surface());
        putImage(c.x, c.y, image.image);
        for (size_t i = 0; i < target.bytes.size(); ++i) {
            const long index = static_cast<long>(i) - static_cast<long>(GuardedSurface::guard);
            uint8_t expected = target.fill;
            if (index >= 0 && index < 64000) {
                const int row = static_cast<int>(index / 320) - c.targetRow;
                const int column = static_cast<int>(index % 320) - c.targetColumn;
                if (row >= 0 && row < c.rows && column >= 0 && column < c.columns)
                    expected = image.at(c.firstColumn + column, c.firstRow + row);
            }
            ASSERT_EQ(expected, target.bytes[i]) << "byte " << index << " of the target";
        }
    }
}

// The seed is fixed, so a failing round comes back on the next run with the same standard library.
// Colours stop at 254 because the fill is 255.
TEST_F(DrawingTest, PlacementWritesExactlyTheVisiblePixels) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> anywhere(-32768, 32767), width(1, 320), height(1, 200), pick(0, 3);
    std::uniform_int_distribution<int> colour(0, 254);
    GuardedSurface target(0xFF);
    setPlacementTarget(target.surface());
    for (int round = 0; round < 1500; ++round) {
        // The near range runs from 8 pixels beyond the last hidden-to-visible step on the left, x
        // = -w, to 8 beyond the first hidden column on the right, x = 320. It depends on this
        // round's width, so the distribution is made anew each time. Each axis takes the full
        // int16_t range one time in four, independently of the other.
        const auto w = static_cast<uint16_t>(width(random)), h = static_cast<uint16_t>(height(random));
        // Most positions near the frame, where clipping happens; the rest anywhere at all.
        const int x =
            pick(random) == 0 ? anywhere(random) : std::uniform_int_distribution<int>(-w - 8, 328)(random);
        const int y =
            pick(random) == 0 ? anywhere(random) : std::uniform_int_distribution<int>(-h - 8, 208)(random);
        OwnedImage image(w, h);
        for (int i = 0; i < w * h; ++i)
            image.image->pixels()[i] = static_cast<uint8_t>(colour(random));
        target.reset();
        putImage(static_cast<int16_t>(x), static_cast<int16_t>(y), image.image);
        ASSERT_TRUE(placedExactly(target, x, y, image)) << "round " << round;
    }
}

// With an image wider than the frame, one placement can be clipped on both sides at once: at (-50,
// 0) columns 50 to 369 show. At (-399, -299) just the last pixel remains, on the frame's top-left
// corner.
TEST_F(DrawingTest, ImagesLargerThanTheFrameAreClippedToIt) {
    GuardedSurface target(0xFF);
    setPlacementTarget(target.surface());
    OwnedImage image(400, 300);
    // Successive rows start 400 % 251 = 149 values apart, so a row taken from the wrong place in
    // the image does not match.
    for (int i = 0; i < 400 * 300; ++i)
        image.image->pixels()[i] = static_cast<uint8_t>(i % 251);
    const int positions[][2] = {{0, 0}, {-10, -10}, {-50, 0}, {0, -50}, {10, 10}, {-399, -299}, {319, 199}};
    for (const auto& p : positions) {
        target.reset();
        putImage(static_cast<int16_t>(p[0]), static_cast<int16_t>(p[1]), image.image);
        ASSERT_TRUE(placedExactly(target, p[0], p[1], image));
    }
}

// A host that tells frames apart by the window's change counter, as the window's host does.
class WatchingHost : public host::ScriptHost {
  public:
    // Asks the display to keep the change counter before passing the call on to ScriptHost, whose
    // own attach must still run.
    void attach(const host::Display& display) override {
        display.watchWindow();
        ScriptHost::attach(display);
    }
};

// Each placement after a wait moves the counter once when it changes the window, or when its rows are
// longer than 32 bytes (taken as a change, not compared), and not at all otherwise; a second placement
// before the next wait never moves it, a placement off the window never does. The pixels are checked
// against a copy of the window changed only where the image differs.
TEST(WatchedPlacement, TellsTheDisplayOfAChangeOnceAndOnlyWhenThereIsOne) {
    // Not built on the fixture, because the run-time has to be started with this watching host.
    // The host is declared first and so outlives everything that uses its counter.
    WatchingHost host;
    startRunTime(host);
    biosSetVideoMode(0x13);
    selectSurface(DisplayWindow);
    const uint32_t* writes = host.display().windowWrites;
    fillFrame(DisplayWindow);
    // A model of the whole window, bytes after the frame included. It is updated by hand with each
    // changed pixel and carried from one case to the next, so an error in one placement is not
    // hidden by later ones.
    std::vector<uint8_t> expected(DisplayWindow, DisplayWindow + 65536);
    std::vector<uint8_t> offWindow(64000);
    std::mt19937 random(5);
    enum Change { Nothing, FirstPixel, LastPixel, AnyPixel };
    // The widths reach both sides of the 32-byte limit, but what counts is the visible part: 33
    // pixels clipped on the left at x = -16 leave 17 columns, which are compared, while the same
    // image placed whole is taken as a change.
    for (const int w : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 21, 31, 32, 33, 81, 320})
        for (const int where : {0, 1, 2, 3})
            for (const Change change : {Nothing, FirstPixel, LastPixel, AnyPixel}) {
                const int h = 21;
                // Whole, clipped on the left, clipped on the right, clipped at the top.
                const int x = where == 0   ? std::min(100, 320 - w)
                              : where == 1 ? -(w / 2)
                              : where == 2 ? 320 - (w + 1) / 2
                                           : 0;
                const int y = where == 3 ? -10 : 50;
                SCOPED_TRACE(::testing::Message() << "a " << w << "x" << h << " image at (" << x << ", " << y
                                                  << "), change " << int{change});
                // The image is what lies there now, but for the changed pixel, which is visible.
                OwnedImage image(static_cast<uint16_t>(w), h);
                const int firstColumn = x < 0 ? -x : 0, firstRow = y < 0 ? -y : 0;
                // The visible columns are what is left after the left clip, limited by the room to
                // the right edge. A 21-wide image clipped on the right lies at x = 309 and shows
                // min(21, 11) = 11. No bottom clip is needed, since y + h is at most 71.
                const int columns = std::min(w - firstColumn, 320 - std::max(x, 0));
                for (int r = 0; r < h; ++r)
                    for (int c = 0; c < w; ++c) {
                        const int px = x + c, py = y + r;
                        // Pixels that fall outside the frame have no counterpart in the window, so
                        // they get 0; they must not affect the outcome.
                        image.image->pixels()[r * w + c] = px >= 0 && px < 320 && py >= 0 && py < 200
                                                               ? expected[static_cast<size_t>(py * 320 + px)]
                                                               : 0;
                    }
                int changedColumn = -1, changedRow = -1;
                if (change == FirstPixel) changedColumn = firstColumn, changedRow = firstRow;
                if (change == LastPixel) changedColumn = firstColumn + columns - 1, changedRow = h - 1;
                if (change == AnyPixel) {
                    changedColumn =
                        std::uniform_int_distribution<int>(firstColumn, firstColumn + columns - 1)(random);
                    changedRow = std::uniform_int_distribution<int>(firstRow, h - 1)(random);
                }
                if (changedColumn >= 0) {
                    uint8_t& pixel = image.image->pixels()[changedRow * w + changedColumn];
                    // Adding 1 in eight bits always gives a different value, 255 becoming 0, so
                    // the chosen pixel is sure to differ from the window.
                    pixel = static_cast<uint8_t>(pixel + 1);
                    expected[static_cast<size_t>((y + changedRow) * 320 + x + changedColumn)] = pixel;
                }
                const bool changes = changedColumn >= 0 || columns > 32;

                // The wait ends the period in which a change was already reported, so the next one
                // counts again. The counter is read after the wait, so that the difference covers
                // the placement alone.
                biosWait(1000);
                uint32_t before = *writes;
                putImage(static_cast<int16_t>(x), static_cast<int16_t>(y), image.image);
                EXPECT_EQ(*writes - before, changes ? 1u : 0u);
                ASSERT_EQ(0, std::memcmp(expected.data(), DisplayWindow, 65536));

                if (changedColumn >= 0) {
                    // Another change, and back, before the next wait.
                    before = *writes;
                    // Flipping the top bit twice makes two real changes and leaves the pixel as it
                    // was, so the model needs no update. The counter must stay still although the
                    // window did change, because the placement above has already moved it since
                    // the wait.
                    for (int i = 0; i < 2; ++i) {
                        image.image->pixels()[changedRow * w + changedColumn] ^= 0x80;
                        putImage(static_cast<int16_t>(x), static_cast<int16_t>(y), image.image);
                    }
                    EXPECT_EQ(*writes - before, 0u) << "the display was told already";
                    ASSERT_EQ(0, std::memcmp(expected.data(), DisplayWindow, 65536));
                }

                // Without this wait the counter would stay still anyway after a reported change,
                // and the check below would prove nothing about the target.
                biosWait(1000);
                before = *writes;
                setPlacementTarget(offWindow.data());
                putImage(static_cast<int16_t>(x), static_cast<int16_t>(y), image.image);
                // Put back before the next case, whose first placement must land on the window.
                setPlacementTarget(DisplayWindow);
                EXPECT_EQ(*writes - before, 0u) << "off the window";
            }
    selectSurface(DisplayWindow);
}

} // namespace
