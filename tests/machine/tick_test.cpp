// The tick service and the interval timer on the script host's virtual clock: the rate the reload sets,
// the pass-on of 1193 of every 65,536 ticks to the previous handler, the 16-bit count, and the order in
// which the hook and the unhook touch the timer and vector 08h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "powered_pc.h"

namespace keys_test {

// The keyboard's and the timer's tests name the powered PC the machine.
using Machine = PoweredPc;
namespace {

// Advances virtual time until exactly n more timer interrupts have reached tickInterrupt. Ticks come
// at least 999 us apart, so a wait of (left - 1) * 999 us never brings more than left of them. Gives up,
// failing the test, once the ticks are clearly late.
void runTicks(uint32_t n) {
    const uint32_t target = tickCounter + n;
    uint64_t waited_us = 0;
    while (tickCounter != target) {
        if (waited_us > uint64_t{n} * 1000 + 10'000) {
            ADD_FAILURE() << "ticks stopped coming: " << target - tickCounter << " of " << n << " missing";
            return;
        }
        const uint32_t left = target - tickCounter;
        const uint32_t wait_us = left > 1 ? std::min(left - 1, 60'000u) * 999 : 500;
        biosWait(wait_us);
        waited_us += wait_us;
    }
}

void programTimer(uint16_t reload) {
    outPort(0x43, 0x36);
    outPort(0x40, static_cast<uint8_t>(reload & 0xFF));
    outPort(0x40, static_cast<uint8_t>(reload >> 8));
}

// A handler for vector 08h that notes when, and in what state of the machine, it was entered.
struct Entry {
    uint16_t tick;
    uint64_t time_us;
    bool interruptsEnabled;
    uint8_t inService;
};
std::vector<Entry> entries;
void recordTimer() {
    entries.push_back(
        {tickCount(), pc::attachedHost().now_us(), pc::interruptsEnabled(), pc::picInService()});
    outPort(0x20, 0x20);
}

class Ticks : public Machine {
  protected:
    void SetUp() override {
        Machine::SetUp();
        entries.clear();
    }
};

TEST_F(Ticks, FromProgramStartTheFirstSixteenTicksPassedOnAreTheseAndNoOthers) {
    setVector(0x08, codeAddress(recordTimer));
    hookTick();
    runTicks(900);
    unhookTick();
    const std::vector<uint16_t> expected = {55,  110, 165, 220, 275, 330, 385, 440,
                                            495, 550, 605, 660, 715, 770, 825, 879};
    std::vector<uint16_t> passedOn;
    for (const Entry& e : entries) {
        passedOn.push_back(e.tick);
        EXPECT_FALSE(e.interruptsEnabled) << "tick " << e.tick;
        EXPECT_EQ(e.inService, 0) << "tick " << e.tick << ": the end of interrupt comes before the pass-on";
    }
    EXPECT_EQ(passedOn, expected);
}

class ConsecutiveTicks : public Ticks, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ConsecutiveTicks, Pass1193Of65536OnToTheBiosClock) {
    hookTick();
    runTicks(GetParam());
    const uint32_t before = pc::biosTimeOfDay();
    runTicks(65536);
    EXPECT_EQ(pc::biosTimeOfDay() - before, 1193u);
    unhookTick();
}

INSTANTIATE_TEST_SUITE_P(AfterTicks, ConsecutiveTicks, ::testing::Values(0u, 1u, 54u, 55u, 40'000u),
                         ::testing::PrintToStringParamName());

TEST_F(Ticks, HookedOneVirtualSecondBrings1000TicksAnd18BiosTicks) {
    hookTick();
    biosWait(1'000'000);
    EXPECT_EQ(tickCount(), 1000);
    EXPECT_EQ(pc::biosTimeOfDay(), 18u);
    unhookTick();
}

TEST_F(Ticks, SetTickCountReplacesTheLow16BitsOnly) {
    for (uint16_t v : std::vector<uint16_t>{0x0000, 0x0001, 0x7FFF, 0x8000, 0xFFFF}) {
        tickCounter = 0xABCD1234u;
        setTickCount(v);
        EXPECT_EQ(tickCount(), v);
        EXPECT_EQ(tickCounter, 0xABCD0000u | v);
    }
}

TEST_F(Ticks, CountWrapsAt16BitsAndTheCounterAt32) {
    hookTick();
    setTickCount(0);
    runTicks(65535);
    EXPECT_EQ(tickCount(), 65535);
    runTicks(1);
    EXPECT_EQ(tickCount(), 0);
    EXPECT_EQ(tickCounter, 0x00010000u);

    tickCounter = 0xFFFFFFFFu;
    runTicks(1);
    EXPECT_EQ(tickCounter, 0u);
    unhookTick();
}

// Whatever rate the timer had before the hook, the unhook leaves it at the standard rate, interrupt 08h
// at the handler that was there, and the count standing still until the next hook.
class RateBeforeHook : public Ticks, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(RateBeforeHook, UnhookLeavesTheStandardRateAndTheCountStill) {
    setVector(0x08, codeAddress(recordTimer));
    programTimer(GetParam());
    biosWait(2000);
    hookTick();
    runTicks(100);
    unhookTick();
    EXPECT_EQ(pc::timerReload(), 65536u);

    const uint16_t count = tickCount();
    entries.clear();
    biosWait(3'000'000);
    EXPECT_EQ(tickCount(), count);
    ASSERT_GE(entries.size(), 50u);
    for (size_t k = 1; k < entries.size(); ++k) {
        const double expected_us = static_cast<double>(k) * 65536.0 * 1e6 / 1'193'182.0;
        EXPECT_NEAR(static_cast<double>(entries[k].time_us - entries[0].time_us), expected_us, 1.0) << k;
    }

    hookTick();
    runTicks(10);
    EXPECT_EQ(tickCount(), static_cast<uint16_t>(count + 10));
    unhookTick();
}

INSTANTIATE_TEST_SUITE_P(Reloads, RateBeforeHook, ::testing::Values(0, 2, 100, 1193, 5000, 0xFFFF),
                         ::testing::PrintToStringParamName());

// The timer raises interrupt 08h at 1,193,182 / reload Hz, 0 meaning 65,536.
class TimerRate : public Ticks, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(TimerRate, FollowsTheReload) {
    const double reload = GetParam() == 0 ? 65536.0 : GetParam();
    const double period_us = reload * 1e6 / 1'193'182.0;
    setVector(0x08, codeAddress(recordTimer));
    biosWait(1234);
    const uint64_t programmed_us = now_us();
    programTimer(GetParam());
    biosWait(static_cast<uint32_t>(std::ceil(50.5 * period_us)));
    ASSERT_EQ(entries.size(), 50u);
    EXPECT_NEAR(static_cast<double>(entries[0].time_us - programmed_us), period_us, 1.0);
    for (size_t k = 1; k < entries.size(); ++k)
        EXPECT_NEAR(static_cast<double>(entries[k].time_us - entries[0].time_us),
                    static_cast<double>(k) * period_us, 1.0)
            << k;
}

INSTANTIATE_TEST_SUITE_P(Reloads, TimerRate, ::testing::Values(0, 2, 100, 1193, 11932, 0x8000, 0xFFFF),
                         ::testing::PrintToStringParamName());

// The fast rate runs only while tickInterrupt is installed: every timer port write of the hook sees the
// handler already in vector 08h, and every one of the unhook sees it still there.
struct TimedWrite {
    uint16_t port;
    uint8_t value;
    std::vector<uint8_t> vector08;
    friend bool operator==(const TimedWrite&, const TimedWrite&) = default;
};
std::vector<TimedWrite> timedWrites;
void recordTimedWrite(uint16_t port, uint8_t value) {
    timedWrites.push_back({port, value, vectorBytes(0x08)});
}

void PrintTo(const TimedWrite& w, std::ostream* os) {
    *os << std::hex << "port " << w.port << " value " << int{w.value} << " vector08";
    for (uint8_t b : w.vector08)
        *os << ' ' << int{b};
}

TEST_F(Ticks, HookInstallsBeforeSpeedingUpAndUnhookSlowsDownBeforeRestoring) {
    const std::vector<uint8_t> before = vectorBytes(0x08);
    const std::vector<uint8_t> tick = farPointerBytes(codeAddress(tickInterrupt));
    timedWrites.clear();
    pc::watchPortWrites(recordTimedWrite);

    hookTick();
    EXPECT_EQ(timedWrites,
              (std::vector<TimedWrite>{{0x43, 0x36, tick}, {0x40, 0xA9, tick}, {0x40, 0x04, tick}}));
    EXPECT_EQ(pc::timerReload(), 1193u);

    timedWrites.clear();
    unhookTick();
    EXPECT_EQ(timedWrites,
              (std::vector<TimedWrite>{{0x43, 0x36, tick}, {0x40, 0x00, tick}, {0x40, 0x00, tick}}));
    EXPECT_EQ(vectorBytes(0x08), before);
    EXPECT_EQ(pc::timerReload(), 65536u);
    pc::watchPortWrites(nullptr);
}

} // namespace
} // namespace keys_test
