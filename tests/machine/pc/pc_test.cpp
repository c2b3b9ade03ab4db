// The emulated PC and the platform operations: DAC ports, the display mode, shots through the palette,
// the window's change counter as a host asks for it, the heap, the virtual clock and the DOS error codes.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "frame.h"
#include "powered_pc.h"
#include "support.h"

namespace {

// Gives the heap's untyped pointer a byte type, so that the tests can subtract block addresses and
// see gaps or padding between blocks.
uint8_t* allocate(uint16_t size) {
    return static_cast<uint8_t*>(memAllocate(size));
}

TEST_F(PoweredPc, DacTakesRedGreenBlueAndMovesOnToTheNextEntry) {
    uint8_t colours[768];
    // The remainder keeps every component within the DAC's six bits, 0 to 63, so the table can be
    // compared with what was sent byte for byte.
    for (int i = 0; i < 768; ++i)
        colours[i] = static_cast<uint8_t>((i * 7) % 64);
    outPort(0x3C8, 0);
    for (uint8_t v : colours)
        outPort(0x3C9, v);
    EXPECT_EQ(0, std::memcmp(pc::dac(), colours, 768));

    // The index runs on past 255 to 0.
    outPort(0x3C8, 254);
    // Nine bytes are three entries: 40 to 42 go to entry 254, 43 to 45 to entry 255 and 46 to 48
    // to entry 0. Entry 1, at byte 3, must keep its earlier colour.
    for (int i = 0; i < 9; ++i)
        outPort(0x3C9, static_cast<uint8_t>(40 + i));
    const uint8_t* dac = pc::dac();
    EXPECT_EQ(40, dac[254 * 3]);
    EXPECT_EQ(45, dac[255 * 3 + 2]);
    EXPECT_EQ(46, dac[0]);
    EXPECT_EQ(48, dac[2]);
    EXPECT_EQ(colours[3], dac[3]);

    // A new write index starts again with red, and what was half written stays as it was.
    outPort(0x3C8, 10);
    // Only red and green of entry 10 are sent, which are bytes 30 and 31. Blue at byte 32 keeps
    // the earlier value, and so does byte 33, since the new index skips entry 11.
    outPort(0x3C9, 1);
    outPort(0x3C9, 2);
    outPort(0x3C8, 12);
    outPort(0x3C9, 3);
    outPort(0x3C9, 4);
    outPort(0x3C9, 5);
    EXPECT_EQ(1, dac[30]);
    EXPECT_EQ(2, dac[31]);
    EXPECT_EQ(colours[32], dac[32]);
    EXPECT_EQ(3, dac[36]);
    EXPECT_EQ(4, dac[37]);
    EXPECT_EQ(5, dac[38]);
    EXPECT_EQ(colours[33], dac[33]);
}

TEST(DacConversion, RoundsEverySixBitValueToTheNearestEightBitOne) {
    for (int c = 0; c < 64; ++c)
        EXPECT_EQ(std::lround(c * 255.0 / 63.0), host::dacTo8(static_cast<uint8_t>(c))) << "component " << c;
}

TEST_F(PoweredPc, FrameRendersThroughThePaletteAndTextModeRendersBlack) {
    biosSetVideoMode(0x13);
    outPort(0x3C8, 0);
    // Red, green and blue follow different ramps, so swapped channels would show. Entry 0 becomes
    // full green, which means the black expected in text mode cannot come from looking zeros up in
    // the palette.
    for (int c = 0; c < 64; ++c) {
        outPort(0x3C9, static_cast<uint8_t>(c));
        outPort(0x3C9, static_cast<uint8_t>(63 - c));
        outPort(0x3C9, static_cast<uint8_t>(c / 2));
    }
    for (uint32_t i = 0; i < 64000; ++i)
        videoWindow[i] = static_cast<uint8_t>((i + i / 320) % 64);

    // No six-bit component converts to 0x5A (22 gives 89 and 23 gives 93), so a byte the renderer
    // left unwritten cannot pass for a colour.
    std::vector<uint8_t> rgb(host::frameRgbBytes, 0x5A);
    host::renderFrame(host().display(), rgb.data());
    const auto to8 = [](int c) { return static_cast<uint8_t>(std::lround(c * 255.0 / 63.0)); };
    for (uint32_t i = 0; i < 64000; ++i) {
        const int c = videoWindow[i];
        ASSERT_EQ(to8(c), rgb[i * 3]) << "pixel " << i;
        ASSERT_EQ(to8(63 - c), rgb[i * 3 + 1]) << "pixel " << i;
        ASSERT_EQ(to8(c / 2), rgb[i * 3 + 2]) << "pixel " << i;
    }

    biosSetVideoMode(0x03);
    // The buffer still holds the graphics picture, so the renderer has to write the black itself.
    host::renderFrame(host().display(), rgb.data());
    EXPECT_EQ(std::vector<uint8_t>(host::frameRgbBytes, 0), rgb);
}

TEST_F(PoweredPc, Mode13hClearsTheWholeWindow) {
    for (uint8_t mode : {uint8_t{0x13}, uint8_t{0x03}, uint8_t{0x13}}) {
        // The window is dirtied before every mode set, and over all 65536 bytes, because the clear
        // must also reach the 1536 bytes past the 64000 visible pixels.
        std::memset(videoWindow, 0xA5, 65536);
        biosSetVideoMode(mode);
        if (mode == 0x13) {
            EXPECT_TRUE(pc::graphicsMode());
            for (uint32_t i = 0; i < 65536; ++i)
                ASSERT_EQ(0, videoWindow[i]) << "byte " << i;
        } else {
            EXPECT_FALSE(pc::graphicsMode());
        }
    }
}

// A host that tells frames apart by the window's counter asks for it when attached: then a copy into the
// window moves it only when it changes bytes there, whatever its length, and a long one always does. A
// host that does not ask (the script host) has every copy spared its compare, and the counter moves only
// with mode sets.
class WatchingHost : public host::ScriptHost {
  public:
    void attach(const host::Display& display) override {
        if (watching && display.watchWindow) display.watchWindow();
        ScriptHost::attach(display);
    }
    // Read only in attach, so it has to be set before the host is handed to startRunTime.
    bool watching = true;
};

TEST(WindowCounter, MovesForChangingCopiesOnlyWhenTheHostAsks) {
    for (const bool watching : {true, false}) {
        SCOPED_TRACE(watching ? "a host that asks" : "a host that does not ask");
        WatchingHost host;
        host.watching = watching;
        startRunTime(host);
        biosSetVideoMode(0x13);
        const uint32_t* writes = host.display().windowWrites;
        uint8_t bytes[40] = {};
        struct Copy {
            uint16_t count;
            uint8_t value;
            bool changes;
        };
        // The order matters, as each copy lands on what the earlier ones left. Twelve 5s change
        // the window because only the first byte was 5 already; repeating them changes nothing.
        for (const Copy& c : {Copy{1, 0, false}, Copy{1, 5, true}, Copy{1, 5, false}, Copy{12, 5, true},
                              Copy{12, 5, false}, Copy{20, 7, true}, Copy{20, 7, false}, Copy{40, 7, true}}) {
            std::memset(bytes, c.value, sizeof bytes);
            const uint32_t before = *writes;
            copyBytes(bytes, videoWindow + 1000, c.count);
            // The window's compare starts again at every wait.
            biosWait(1000);
            EXPECT_EQ(*writes - before, watching && c.changes ? 1u : 0u)
                << c.count << " bytes of " << int{c.value};
        }
        // The last copy must have arrived in both rounds, also where the counter did not move.
        EXPECT_EQ(videoWindow[1000 + 39], 7);
    }
}

// Sizes as odd as 1 and 445 show that blocks carry no header and are not rounded up: with the
// first at offset 0, the others start at 1, 2, 447 and 7012.
TEST_F(PoweredPc, HeapHandsOutBlocksOfExactlyTheSizeAskedInOrder) {
    uint8_t* one = allocate(1);
    uint8_t* two = allocate(1);
    uint8_t* image = allocate(445);
    uint8_t* next = allocate(6565);
    uint8_t* last = allocate(8);
    EXPECT_EQ(1, two - one);
    EXPECT_EQ(1, image - two);
    EXPECT_EQ(445, next - image);
    EXPECT_EQ(6565, last - next);
}

TEST_F(PoweredPc, ReleasedBlockIsReusedOnlyByARequestThatFitsInIt) {
    uint8_t* workBuffer = allocate(64000);
    uint8_t* image = allocate(445);
    memRelease(workBuffer, 64000);
    // Four bytes more than the hole left by the work buffer.
    uint8_t* playfield = allocate(64004);
    EXPECT_EQ(image + 445, playfield) << "the saved playfield must go past the work buffer's block";
    EXPECT_EQ(workBuffer, allocate(64000)) << "an exact fit reuses the block";
}

TEST_F(PoweredPc, HeapTakesTheFirstHoleThatFitsNotTheBestOne) {
    uint8_t* wide = allocate(200);
    uint8_t* fence1 = allocate(8);
    uint8_t* narrow = allocate(100);
    // Keeps the narrow hole from joining the free space behind it.
    allocate(8);
    memRelease(wide, 200);
    memRelease(narrow, 100);
    EXPECT_EQ(wide, allocate(100));
    // The first hole has 100 bytes left, and 96 of them go here. The remaining 4 are too few for
    // the next request, which therefore falls to the narrow hole.
    EXPECT_EQ(wide + 100, allocate(96)) << "the rest of the first hole comes next";
    EXPECT_EQ(narrow, allocate(100));
    EXPECT_EQ(fence1 + 8, narrow);
}

TEST_F(PoweredPc, NeighbouringHolesJoin) {
    uint8_t* a = allocate(100);
    uint8_t* b = allocate(100);
    uint8_t* c = allocate(100);
    allocate(8);
    memRelease(a, 100);
    memRelease(c, 100);
    // The middle block goes last, so its release has to join with a hole on each side. The 8-byte
    // block behind them stays taken, so 300 bytes at this address can only come from the three
    // joined.
    memRelease(b, 100);
    EXPECT_EQ(a, allocate(300));
}

TEST_F(PoweredPc, HeapOfExactlyTheSizeAskedIsUsedToTheLastByte) {
    // Starts the run time again with a heap of 128004 bytes, which the two blocks below fill
    // completely.
    startRunTime(host(), 64000 + 64004);
    uint8_t* workBuffer = allocate(64000);
    uint8_t* playfield = allocate(64004);
    EXPECT_EQ(workBuffer + 64000, playfield);
    playfield[64003] = 1;
    EXPECT_EQ(2u, runTimeCounters().allocations);
}

TEST_F(PoweredPc, BiosWaitAdvancesTheClockByExactlyTheTimeAsked) {
    struct ShotTime : host::ScriptObserver {
        host::ScriptHost* host = nullptr;
        uint64_t at_us = 0;
        bool writeShot(const host::Display&, const std::string&, std::string&) override {
            at_us = host->now_us();
            return true;
        }
    } shot;
    // Set before any wait, since writeShot reads the clock through this pointer while the wait is
    // still running.
    shot.host = &host();
    host().observe(shot);
    uint64_t& shotAt_us = shot.at_us;
    host().addEvent(host::ScriptEvent{5000, host::ScriptEvent::Shot, 0, "during.png"});
    uint64_t expected = host().now_us();
    for (uint32_t wait_us : {0u, 1u, 20000u, 999u, 1000000u}) {
        EXPECT_TRUE(biosWait(wait_us));
        expected += wait_us;
        EXPECT_EQ(expected, host().now_us());
    }
    EXPECT_EQ(5000u, shotAt_us) << "a shot due within a wait is taken in it, at its own time";
}

// The DOS codes expected for one errno value, from dosErrorCode and from dosWriteErrorCode.
struct ErrnoCase {
    int posixErrno;
    uint16_t open, write;
};

// The two functions part only where a write fails for its own reasons: ENOSPC and EFBIG give 101
// and EPIPE gives 160, while dosErrorCode answers 162 for all three.
TEST(DosErrorCode, PosixErrorsBecomeDosCodes) {
    const ErrnoCase cases[] = {
        {ENOENT, 2, 2},    {ENOTDIR, 3, 3},    {ENAMETOOLONG, 3, 3}, {ELOOP, 3, 3},      {EMFILE, 4, 4},
        {ENFILE, 4, 4},    {EACCES, 5, 5},     {EPERM, 5, 5},        {EROFS, 5, 5},      {EISDIR, 5, 5},
        {EBADF, 6, 6},     {EIO, 162, 162},    {ENXIO, 152, 152},    {ENOSPC, 162, 101}, {EPIPE, 162, 160},
        {EFBIG, 162, 101}, {EINVAL, 162, 162},
    };
    for (const ErrnoCase& c : cases) {
        EXPECT_EQ(c.open, dosErrorCode(c.posixErrno)) << std::strerror(c.posixErrno);
        EXPECT_EQ(c.write, dosWriteErrorCode(c.posixErrno)) << std::strerror(c.posixErrno);
    }
}

} // namespace
