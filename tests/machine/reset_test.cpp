// The one reset: the run-time's start-up leaves the PC, the run-time and the machine support as a fresh
// process has them, whatever an earlier run in the same process left behind (hooks still in place,
// keys held, an interrupt in service, the heap used up, the palette and vectors changed).
#include <gtest/gtest.h>

#include <cstring>

#include "powered_pc.h"

namespace keys_test {

// The keyboard's and the timer's tests name the powered PC the machine.
using Machine = PoweredPc;
namespace {

uint32_t portWrites = 0;
void countPortWrite(uint16_t, uint8_t) {
    ++portWrites;
}

void handlerThatNeverEnds() {}

// Everything that startRunTime must put back, as it stands right after a start-up.
struct Snapshot {
    std::vector<uint8_t> vectors, dac, supportData;
    bool keyboardHooked, tickHooked, graphics;
    uint8_t inService;
    uint32_t timerReload, timeOfDay, allocations;
    size_t biosKeys;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot() {
    const auto* support = reinterpret_cast<const uint8_t*>(&machineSupportData);
    return Snapshot{std::vector<uint8_t>(vectorTable, vectorTable + 1024),
                    std::vector<uint8_t>(pc::dac(), pc::dac() + 768),
                    std::vector<uint8_t>(support, support + sizeof machineSupportData),
                    keyboardHooked(),
                    tickHooked(),
                    pc::graphicsMode(),
                    pc::picInService(),
                    pc::timerReload(),
                    pc::biosTimeOfDay(),
                    runTimeCounters().allocations,
                    pc::biosKeyboardBuffer().size()};
}

TEST_F(Machine, StartUpPutsEverythingBackAsAFreshProcessHasIt) {
    const Snapshot fresh = snapshot();
    EXPECT_FALSE(fresh.keyboardHooked);
    EXPECT_FALSE(fresh.tickHooked);
    EXPECT_EQ(fresh.supportData, std::vector<uint8_t>(sizeof machineSupportData, 0));

    // A run that leaves the machine in every state it can: both hooks in place, a key held, the keyboard
    // interrupt in service for good (its handler never sends the end of interrupt), the heap used up.
    powerOn(bytesFrom(1000, 1000, {0x1E, 0x30}));
    biosWait(0);
    biosSetVideoMode(0x13);
    outPort(0x3C8, 0);
    outPort(0x3C9, 63);
    hookTick();
    hookKeyboard();
    biosWait(1500);
    ASSERT_EQ(KeyTable[0x1E], 1);
    setVector(0x09, codeAddress(handlerThatNeverEnds));
    setVector(0x60, FarPointer{0x1234, 0x5678});
    biosWait(1000);
    ASSERT_NE(pc::picInService(), 0);
    memAllocate(4000);
    pc::watchPortWrites(countPortWrite);
    ASSERT_NE(snapshot(), fresh);

    startRunTime(*host_, 4096);
    EXPECT_EQ(snapshot(), fresh);
    // The heap is whole again, and the watcher is gone.
    memAllocate(4096);
    portWrites = 0;
    outPort(0x3C8, 0);
    EXPECT_EQ(portWrites, 0u);
}

} // namespace
} // namespace keys_test
