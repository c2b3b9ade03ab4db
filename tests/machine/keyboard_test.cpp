// The keyboard state table on the emulated PC: bytes from the script host arrive at their virtual times,
// are latched on port 60h and raised as interrupt 9 through the vector table, and land in KeyTable; the
// BIOS keyboard stand-in shows what got past the hook. Also the vector operations, and the interrupt
// controller holding back a line whose handler forgot its end of interrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "keys.h"
#include "powered_pc.h"
#include "support.h"

namespace keys_test {

// The keyboard's and the timer's tests name the powered PC the machine.
using Machine = PoweredPc;
namespace {

// One keyboard byte and the entries that are held once it has been taken; every other entry reads 0.
struct Step {
    uint8_t byte;
    std::vector<uint8_t> held;
};

struct ByteCase {
    const char* name;
    std::vector<Step> steps;
};

const ByteCase byteCases[] = {
    {"PressThenRelease", {{0x1E, {0x1E}}, {0x9E, {}}}},
    {"GreyUpWithPrefix", {{0xE0, {}}, {0x48, {0x48}}, {0xE0, {0x48}}, {0xC8, {}}}},
    {"UpWithoutPrefix", {{0x48, {0x48}}, {0xC8, {}}}},
    {"PrefixE0ReleasesEntry60", {{0x60, {0x60}}, {0xE0, {}}}},
    {"PrefixE1ReleasesEntry61", {{0x61, {0x61}}, {0xE1, {}}}},
    {"Pause",
     {{0xE1, {}}, {0x1D, {0x1D}}, {0x45, {0x1D, 0x45}}, {0xE1, {0x1D, 0x45}}, {0x9D, {0x45}}, {0xC5, {}}}},
    {"GreyUpHeldKeypad8Released", {{0xE0, {}}, {0x48, {0x48}}, {0xC8, {}}}},
    {"Keypad4HeldGreyLeftReleased", {{0x4B, {0x4B}}, {0xE0, {0x4B}}, {0xCB, {}}}},
    {"GreyRightAndKeypad6ShareOneEntry", {{0xE0, {}}, {0x4D, {0x4D}}, {0x4D, {0x4D}}, {0xCD, {}}}},
    {"Keypad2HeldGreyDownReleased", {{0x50, {0x50}}, {0xE0, {0x50}}, {0xD0, {}}}},
    {"AnswerBytesClear7A7E7F",
     {{0x7A, {0x7A}},
      {0x7E, {0x7A, 0x7E}},
      {0x7F, {0x7A, 0x7E, 0x7F}},
      {0xFA, {0x7E, 0x7F}},
      {0xFE, {0x7F}},
      {0xFF, {}}}},
    {"ZeroByteSetsEntry0", {{0x00, {0x00}}, {0x80, {}}}},
    {"WAndDHeldTogether", {{0x11, {0x11}}, {0x20, {0x11, 0x20}}, {0x91, {0x20}}, {0xA0, {}}}},
    {"AutoRepeatKeepsTheEntry", {{0x1E, {0x1E}}, {0x1E, {0x1E}}, {0x1E, {0x1E}}, {0x9E, {}}}},
    {"ReleaseWithoutPress", {{0x9E, {}}, {0xC8, {}}, {0x01, {0x01}}, {0x81, {}}}},
};

class KeyboardBytes : public Machine, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(KeyboardBytes, LeaveTheTableAsExpectedAfterEveryByte) {
    const ByteCase& c = GetParam();
    std::vector<uint8_t> bytes;
    for (const Step& s : c.steps)
        bytes.push_back(s.byte);
    powerOn(bytesFrom(1000, 1000, bytes));
    hookKeyboard();
    for (size_t i = 0; i < c.steps.size(); ++i) {
        biosWait(1000);
        SCOPED_TRACE("after byte " + std::to_string(i));
        for (uint16_t entry = 0; entry < 128; ++entry) {
            const bool held =
                std::find(c.steps[i].held.begin(), c.steps[i].held.end(), entry) != c.steps[i].held.end();
            EXPECT_EQ(isKeyDown(entry), held ? 1 : 0) << "entry " << entry;
            EXPECT_EQ(KeyTable[entry], held ? 1 : 0) << "entry " << entry;
        }
        EXPECT_EQ(pc::picInService(), 0) << "the handler owes its end of interrupt";
    }
    unhookKeyboard();
    EXPECT_TRUE(pc::biosKeyboardBuffer().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, KeyboardBytes, ::testing::ValuesIn(byteCases), testing_support::caseName);

TEST_F(Machine, EveryPressCodeSetsItsEntryAndEveryReleaseClearsIt) {
    std::vector<uint8_t> bytes;
    for (int b = 0; b < 256; ++b)
        bytes.push_back(static_cast<uint8_t>(b));
    powerOn(bytesFrom(100, 100, bytes));
    hookKeyboard();
    for (int b = 0; b < 256; ++b) {
        biosWait(100);
        for (int entry = 0; entry < 128; ++entry) {
            const bool held = b < 128 ? entry <= b : entry > (b & 0x7F);
            ASSERT_EQ(KeyTable[entry], held ? 1 : 0) << "byte " << b << ", entry " << entry;
        }
    }
    unhookKeyboard();
}

// The bytes the script host gets from the key translation reach the entries the game reads.
TEST_F(Machine, HostKeysReachTheEntriesTheGameReads) {
    const std::pair<uint16_t, uint8_t> keys[] = {
        {host::usage::Escape, 0x01},  {host::usage::W, 0x11},       {host::usage::A, 0x1E},
        {host::usage::S, 0x1F},       {host::usage::D, 0x20},       {host::usage::Up, 0x48},
        {host::usage::Left, 0x4B},    {host::usage::Right, 0x4D},   {host::usage::Down, 0x50},
        {host::usage::Keypad8, 0x48}, {host::usage::Keypad4, 0x4B}, {host::usage::Keypad6, 0x4D},
        {host::usage::Keypad2, 0x50},
    };
    std::vector<host::ScriptEvent> events;
    uint64_t t = 1000;
    for (auto [usage, entry] : keys) {
        for (bool pressed : {true, false}) {
            const host::ScanBytes s = host::scanBytes(usage, pressed);
            for (uint8_t i = 0; i < s.count; ++i)
                events.push_back({t, host::ScriptEvent::Byte, s.bytes[i], {}});
            t += 1000;
        }
    }
    powerOn(events);
    hookKeyboard();
    for (auto [usage, entry] : keys) {
        biosWait(1000);
        for (uint16_t e = 0; e < 128; ++e)
            EXPECT_EQ(isKeyDown(e), e == entry ? 1 : 0) << "usage " << usage;
        biosWait(1000);
        for (uint16_t e = 0; e < 128; ++e)
            EXPECT_EQ(isKeyDown(e), 0) << "usage " << usage;
    }
    unhookKeyboard();
}

TEST_F(Machine, NothingReachesTheBiosBufferWhileHookedAndKeysDoAgainAfter) {
    auto events = bytesFrom(1000, 1000, {0x1E, 0x9E});
    for (auto e : bytesFrom(11000, 1000, {0x11, 0x91, 0xE0, 0x48, 0xE0, 0xC8, 0x01}))
        events.push_back(e);
    for (auto e : bytesFrom(31000, 1000, {0x20, 0xA0}))
        events.push_back(e);
    powerOn(events);
    biosWait(5000);
    EXPECT_EQ(pc::biosKeyboardBuffer(), (std::vector<uint8_t>{0x1E, 0x9E}));
    hookKeyboard();
    biosWait(20000);
    EXPECT_EQ(pc::biosKeyboardBuffer(), (std::vector<uint8_t>{0x1E, 0x9E}));
    EXPECT_EQ(isKeyDown(0x01), 1);
    unhookKeyboard();
    biosWait(10000);
    EXPECT_EQ(pc::biosKeyboardBuffer(), (std::vector<uint8_t>{0x1E, 0x9E, 0x20, 0xA0}));
    // Unhooked, the table keeps what the hooked period left.
    EXPECT_EQ(isKeyDown(0x01), 1);
    EXPECT_EQ(isKeyDown(0x20), 0);
}

TEST_F(Machine, HookAfterAnEarlierHookedPeriodStartsFromAnAllZeroTable) {
    auto events = bytesFrom(1000, 1000, {0x1E, 0x11, 0xE0, 0x48, 0x00, 0x7F});
    for (auto e : bytesFrom(11000, 1000, {0x9E, 0x20}))
        events.push_back(e);
    powerOn(events);
    hookKeyboard();
    biosWait(10000);
    unhookKeyboard();
    biosWait(10000);
    const std::vector<uint8_t> left(KeyTable, KeyTable + 128);
    for (int entry : {0x00, 0x11, 0x1E, 0x48, 0x7F})
        EXPECT_EQ(left[static_cast<size_t>(entry)], 1) << entry;
    EXPECT_EQ(std::count(left.begin(), left.end(), 1), 5);
    EXPECT_EQ(pc::biosKeyboardBuffer(), (std::vector<uint8_t>{0x9E, 0x20}));

    hookKeyboard();
    EXPECT_EQ(std::vector<uint8_t>(KeyTable, KeyTable + 128), std::vector<uint8_t>(128, 0));
    EXPECT_EQ(previousKeyboardHandler, pc::biosKeyboardHandler());
    unhookKeyboard();
}

// The keyboard handler answers each byte with one end of interrupt and touches no other port.
std::vector<std::pair<uint16_t, uint8_t>> portWrites;
void recordPortWrite(uint16_t port, uint8_t value) {
    portWrites.emplace_back(port, value);
}

TEST_F(Machine, KeyboardHandlerWritesOnlyTheEndOfInterrupt) {
    powerOn(bytesFrom(1000, 1000, {0x1E, 0x9E, 0xE0, 0x48, 0xFA}));
    outPort(0x21, 0x01); // the timer's line is masked so that only keyboard interrupts come
    portWrites.clear();
    pc::watchPortWrites(recordPortWrite);
    hookKeyboard();
    EXPECT_TRUE(portWrites.empty());
    biosWait(10000);
    unhookKeyboard();
    EXPECT_EQ(portWrites, (std::vector<std::pair<uint16_t, uint8_t>>(5, {0x20, 0x20})));
}

// The hook saves whatever the vector held, and the unhook puts those four bytes back; no other byte of
// the vector table changes.
struct HookCase {
    const char* name;
    uint8_t vector;
    void (*hook)();
    void (*unhook)();
    void (*handler)();
    FarPointer* saved;
};

const HookCase hookCases[] = {
    {"Keyboard", 0x09, hookKeyboard, unhookKeyboard, keyboardInterrupt, &previousKeyboardHandler},
    {"Tick", 0x08, hookTick, unhookTick, tickInterrupt, &previousTimerHandler},
};

class Hooks : public Machine, public ::testing::WithParamInterface<HookCase> {};

TEST_P(Hooks, SaveTheVectorThatWasThereAndPutItBackByteForByte) {
    const HookCase& c = GetParam();
    const std::vector<std::vector<uint8_t>> priors = {
        vectorBytes(c.vector), {0x34, 0x12, 0x78, 0x56}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0x00}};
    for (const auto& prior : priors) {
        std::copy(prior.begin(), prior.end(), vectorTable + 4 * c.vector);
        const std::vector<uint8_t> before(vectorTable, vectorTable + 1024);
        c.hook();
        EXPECT_EQ(farPointerBytes(*c.saved), prior);
        EXPECT_EQ(vectorBytes(c.vector), farPointerBytes(codeAddress(c.handler)));
        std::vector<uint8_t> during(vectorTable, vectorTable + 1024);
        std::copy(before.begin() + 4 * c.vector, before.begin() + 4 * c.vector + 4,
                  during.begin() + 4 * c.vector);
        EXPECT_EQ(during, before) << "only the hooked vector may change";
        c.unhook();
        EXPECT_EQ(std::vector<uint8_t>(vectorTable, vectorTable + 1024), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Hooks, ::testing::ValuesIn(hookCases), testing_support::caseName);

TEST_F(Machine, VectorsAreOffsetWordThenSegmentWordLittleEndian) {
    setVector(0x61, FarPointer{0xBEEF, 0xCAFE});
    EXPECT_EQ(vectorBytes(0x61), (std::vector<uint8_t>{0xEF, 0xBE, 0xFE, 0xCA}));
    const uint8_t raw[4] = {0x01, 0x02, 0x03, 0x04};
    std::copy(raw, raw + 4, vectorTable + 4 * 0xFF);
    EXPECT_EQ(getVector(0xFF), (FarPointer{0x0201, 0x0403}));
    disableInterrupts();
    setVector(0x62, FarPointer{1, 2});
    EXPECT_TRUE(pc::interruptsEnabled()) << "setVector returns with interrupts enabled";
}

// Keyboard bytes and timer interrupts that fall inside one wait come at their own virtual times, in time
// order; bytes due at the same moment are latched one after the other, in arrival order.
struct Delivery {
    uint64_t time_us;
    int what; // the keyboard byte, or -1 for a timer interrupt
    friend bool operator==(const Delivery&, const Delivery&) = default;
};
std::vector<Delivery> deliveries;
void recordKeyboard() {
    deliveries.push_back({pc::attachedHost().now_us(), inPort(0x60)});
    outPort(0x20, 0x20);
}
void recordTick() {
    deliveries.push_back({pc::attachedHost().now_us(), -1});
    outPort(0x20, 0x20);
}

TEST_F(Machine, BytesAndTicksComeAtTheirOwnTimesInTimeOrder) {
    std::vector<host::ScriptEvent> events;
    for (auto [t, b] : std::vector<std::pair<uint64_t, uint8_t>>{
             {500, 0x1E}, {1500, 0xE0}, {1500, 0x48}, {1500, 0x9E}, {2500, 0xC8}, {10'250, 0x01}})
        events.push_back({t, host::ScriptEvent::Byte, b, {}});
    powerOn(events);
    deliveries.clear();
    setVector(0x08, codeAddress(recordTick));
    setVector(0x09, codeAddress(recordKeyboard));
    outPort(0x43, 0x36);
    outPort(0x40, 0xA9);
    outPort(0x40, 0x04);
    biosWait(12'000);
    // Ticks every 1193 / 1,193,182 s: at 999.85 us, 1999.69 us, ... rounded up to the microsecond.
    const std::vector<Delivery> expected = {
        {500, 0x1E},  {1000, -1}, {1500, 0xE0}, {1500, 0x48},   {1500, 0x9E}, {2000, -1},
        {2500, 0xC8}, {3000, -1}, {4000, -1},   {5000, -1},     {6000, -1},   {6999, -1},
        {7999, -1},   {8999, -1}, {9999, -1},   {10'250, 0x01}, {10'999, -1}, {11'999, -1}};
    EXPECT_EQ(deliveries, expected);
    EXPECT_EQ(now_us(), 12'000u);
}

void PrintTo(const Delivery& d, std::ostream* os) {
    *os << d.time_us << "us:" << d.what;
}

// A keyboard handler that takes its byte but forgets its end of interrupt.
std::vector<uint8_t> bytesWithoutEoi;
void keyboardWithoutEoi() {
    bytesWithoutEoi.push_back(inPort(0x60));
}

TEST_F(Machine, KeyboardHandlerWithoutEoiHoldsBackFurtherKeyboardInterrupts) {
    powerOn(bytesFrom(1000, 1000, {0x1E, 0x30, 0x2E}));
    bytesWithoutEoi.clear();
    setVector(0x09, codeAddress(keyboardWithoutEoi));
    biosWait(200'000);
    EXPECT_EQ(bytesWithoutEoi, (std::vector<uint8_t>{0x1E}));
    EXPECT_EQ(pc::picInService(), 0x02);
    EXPECT_GE(pc::biosTimeOfDay(), 3u) << "the timer's line has the higher priority and still comes";

    outPort(0x20, 0x20);
    biosWait(1000);
    EXPECT_EQ(bytesWithoutEoi, (std::vector<uint8_t>{0x1E, 0x30}));
    outPort(0x20, 0x20);
    biosWait(1000);
    EXPECT_EQ(bytesWithoutEoi, (std::vector<uint8_t>{0x1E, 0x30, 0x2E}));
    outPort(0x20, 0x20);
    EXPECT_EQ(pc::picInService(), 0);
}

// A keyboard handler that sends its end of interrupt but never reads its byte.
uint32_t callsWithoutRead = 0;
void keyboardWithoutRead() {
    ++callsWithoutRead;
    outPort(0x20, 0x20);
}

TEST_F(Machine, KeyboardHandlerThatNeverReadsPort60hGetsNoFurtherBytes) {
    powerOn(bytesFrom(1000, 1000, {0x1E, 0x30}));
    callsWithoutRead = 0;
    setVector(0x09, codeAddress(keyboardWithoutRead));
    biosWait(100'000);
    EXPECT_EQ(callsWithoutRead, 1u) << "the controller keeps its byte until port 60h is read";
    EXPECT_EQ(inPort(0x60), 0x1E);
    biosWait(1000);
    EXPECT_EQ(callsWithoutRead, 2u);
    EXPECT_EQ(inPort(0x60), 0x30);
}

uint32_t timerCallsWithoutEoi = 0;
void timerWithoutEoi() {
    ++timerCallsWithoutEoi;
}

TEST_F(Machine, TimerHandlerWithoutEoiHoldsBackItselfAndTheKeyboard) {
    powerOn(bytesFrom(100'000, 1000, {0x1E, 0x9E}));
    timerCallsWithoutEoi = 0;
    setVector(0x08, codeAddress(timerWithoutEoi));
    biosWait(300'000);
    EXPECT_EQ(timerCallsWithoutEoi, 1u);
    EXPECT_EQ(pc::picInService(), 0x01);
    EXPECT_TRUE(pc::biosKeyboardBuffer().empty());

    setVector(0x08, pc::biosTimerHandler());
    outPort(0x20, 0x20);
    biosWait(1000);
    EXPECT_EQ(pc::biosKeyboardBuffer(), (std::vector<uint8_t>{0x1E, 0x9E}));
}

} // namespace
} // namespace keys_test
