// The millisecond tick service.
#include "tick.h"

#include "machine_support.h"

// Speeds up the timer interrupt, counts each one, and still calls the previously hooked handler
// once per 65,536 timer clocks on average.
bool tickServiceInstalled = false;

namespace {

void programTimer(uint16_t divisor) {
    // Selects channel 0, low byte first, so the order of the next two writes matters.
    outPort(0x43, 0x36);
    outPort(0x40, static_cast<uint8_t>(divisor & 0xFF));
    outPort(0x40, static_cast<uint8_t>(divisor >> 8));
}
} // namespace

void hookTick() {
    previousTimerHandler = getVector(0x08);
    setVector(0x08, codeAddress(tickInterrupt));
    tickServiceInstalled = true;
    // Comes last, so the old handler is never entered directly at the fast rate.
    programTimer(fastTimerDivisor);
}

void unhookTick() {
    // The timer takes divisor 0 as 65,536, its slowest rate.
    programTimer(0);
    setVector(0x08, previousTimerHandler);
    tickServiceInstalled = false;
}

uint16_t tickCount() {
    return static_cast<uint16_t>(static_cast<volatile uint32_t&>(tickCounter) & 0xFFFF);
}

void setTickCount(uint16_t value) {
    volatile uint32_t& counter = tickCounter;
    // Replaces only the low word that tickCount returns.
    counter = (counter & 0xFFFF0000u) | value;
}

void tickInterrupt() {
    outPort(0x20, 0x20);
    ++tickCounter;
    const uint32_t sum = uint32_t{tickAccumulator} + fastTimerDivisor;
    // Keeps the remainder past 65,536, so the chained calls do not drift.
    tickAccumulator = static_cast<uint16_t>(sum);
    if (sum > 0xFFFF) callFar(previousTimerHandler);
}

bool tickHooked() {
    return tickServiceInstalled;
}

void resetTickService() {
    tickServiceInstalled = false;
    previousTimerHandler = FarPointer{};
    tickAccumulator = 0;
    tickCounter = 0;
}
