// The frame watch: what differs from the display last taken, and which part of the frame changed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame_watch.h"

namespace {

// A display of its own, which each case changes after the first take.
struct TestDisplay {
    // One byte for each pixel, row after row, and below it 768 bytes for the DAC, three for each
    // of 256 colours. Both start at zero, so each case's change stands out against a blank
    // display.
    std::vector<uint8_t> frame = std::vector<uint8_t>(host::frameWidth * host::frameHeight, 0);
    std::vector<uint8_t> dac = std::vector<uint8_t>(768, 0);
    bool graphics = true;
    uint32_t windowWrites = 0, dacWrites = 0;
    // Built anew on each call, but it points into this object, so a change made through the struct
    // shows in the next view. The vectors are never resized, which keeps those pointers good while
    // the object lives.
    host::Display display() {
        return host::Display{frame.data(), dac.data(), &graphics, &windowWrites,
                             &dacWrites,   nullptr,    nullptr};
    }
    void set(int x, int y, uint8_t v) { frame[static_cast<size_t>(y * host::frameWidth + x)] = v; }
};

// One change and what the watch must say of it. The span's right and bottom lie one past the last
// changed pixel: a change at (7, 9) alone gives {7, 9, 8, 10}.
struct WatchCase {
    const char* name;
    void (*change)(TestDisplay&);
    bool differs, countersMoved, frameDiffers;
    host::FrameSpan changed;
};

// With left past right, `none` takes the test's empty branch, so its own numbers are never
// compared with the result.
constexpr host::FrameSpan whole{0, 0, host::frameWidth, host::frameHeight}, none{320, 200, 0, 0};

const WatchCase watchCases[] = {
    {"Nothing", [](TestDisplay&) {}, false, false, false, none},
    {"OnePixel", [](TestDisplay& d) { d.set(7, 9, 3); }, true, false, true, {7, 9, 8, 10}},
    {"TwoCorners",
     [](TestDisplay& d) {
         // Two far pixels give one box around both: columns 0 to 319 and rows 0 to 199, hence the
         // whole frame.
         d.set(319, 0, 1);
         d.set(0, 199, 1);
     },
     true, false, true, whole},
    {"ARowInTheMiddle",
     [](TestDisplay& d) {
         for (int x = 100; x < 140; ++x)
             d.set(x, 50, 2);
     },
     true,
     false,
     true,
     {100, 50, 140, 51}},
    {"ThePalette", [](TestDisplay& d) { d.dac[5] = 63; }, true, false, false, whole},
    {"TheCountersAlone", [](TestDisplay& d) { ++d.windowWrites, ++d.dacWrites; }, false, true, false, none},
    {"TextMode", [](TestDisplay& d) { d.graphics = false; }, true, true, false, whole},
};

class Watch : public ::testing::TestWithParam<WatchCase> {};

TEST_P(Watch, TellsWhatChangedSinceTheLastTake) {
    const WatchCase& c = GetParam();
    TestDisplay d;
    host::FrameWatch watch;
    EXPECT_TRUE(watch.differs(d.display())) << "nothing taken yet";
    const host::FrameSpan first = watch.take(d.display());
    EXPECT_EQ(first.right - first.left, host::frameWidth);
    EXPECT_EQ(first.bottom - first.top, host::frameHeight);
    c.change(d);
    // The three questions come before the second take, which makes the changed display the new one
    // to compare with.
    EXPECT_EQ(watch.differs(d.display()), c.differs);
    EXPECT_EQ(watch.countersMoved(d.display()), c.countersMoved);
    EXPECT_EQ(watch.frameDiffers(d.display()), c.frameDiffers);
    const host::FrameSpan changed = watch.take(d.display());
    if (c.changed.left >= c.changed.right) {
        EXPECT_TRUE(changed.empty());
    } else {
        EXPECT_EQ(changed.left, c.changed.left);
        EXPECT_EQ(changed.top, c.changed.top);
        EXPECT_EQ(changed.right, c.changed.right);
        EXPECT_EQ(changed.bottom, c.changed.bottom);
    }
    EXPECT_FALSE(watch.differs(d.display())) << "once taken";
    EXPECT_FALSE(watch.countersMoved(d.display()));
    EXPECT_EQ(std::memcmp(watch.frame(), d.frame.data(), d.frame.size()), 0);
}

// The case's name becomes part of the test's name, so it must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, Watch, ::testing::ValuesIn(watchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// In text mode the window and the DAC show nothing: changing them changes nothing shown.
TEST(FrameWatch, TextModeDiffersOnlyByTheMode) {
    TestDisplay d;
    d.graphics = false;
    host::FrameWatch watch;
    watch.take(d.display());
    d.set(5, 5, 9);
    d.dac[0] = 1;
    EXPECT_FALSE(watch.differs(d.display()));
    EXPECT_FALSE(watch.frameDiffers(d.display()));
    // The pixel and DAC changes made in text mode are still untaken here, so the mode's return
    // must count as a difference.
    d.graphics = true;
    EXPECT_TRUE(watch.differs(d.display()));
}

} // namespace
