// The snapshot of the whole machine: a restore puts every piece back as the save found it, at the same
// addresses (a block the heap gives out after the save is the one it gives out again after the restore),
// the save returns a second time with the frame that made it as it was, and the window's and the DAC's
// change counters move on instead of back, so that a host shows the restored frame.
#include <cstring>

#include "powered_pc.h"

namespace {

struct Seen {
    bool restored = false;
    int local = 0;
    uint8_t pixel = 0, heapByte = 0, key = 0, dacRed = 0;
    bool keyboardHooked = false, tickHooked = false;
    uint32_t reload = 0, allocations = 0, allocationsAtSave = 0;
    void* blockAfterSave = nullptr;
    void* blockAfterRestore = nullptr;
    uint32_t windowWritesAtSave = 0, windowWritesAfter = 0, dacWritesAtSave = 0, dacWritesAfter = 0;
};
Seen seen;
host::Snapshots* snapshots = nullptr;
const host::Display* display = nullptr;
uint8_t* kept = nullptr;

void setRed(uint8_t red) {
    outPort(0x3C8, 1);
    for (const uint8_t v : {red, uint8_t{0}, uint8_t{0}})
        outPort(0x3C9, v);
}

void program() {
    biosSetVideoMode(0x13);
    kept = static_cast<uint8_t*>(memAllocate(100));
    kept[7] = 0x11;
    videoWindow[1234] = 0x22;
    KeyTable[0x1E] = 1;
    setRed(10);
    int local = 1;
    seen.allocationsAtSave = runTimeCounters().allocations;
    seen.windowWritesAtSave = *display->windowWrites;
    seen.dacWritesAtSave = *display->dacWrites;
    if (!snapshots->save(0)) {
        local = 2;
        seen.blockAfterSave = memAllocate(50);
        kept[7] = 0x33;
        videoWindow[1234] = 0x44;
        hookKeyboard(); // clears the table, hooks the vector
        hookTick();     // programs the timer
        setRed(40);
        biosSetVideoMode(0x13); // clears the window again
        snapshots->restore(0);
    }
    seen.restored = true;
    seen.local = local;
    seen.pixel = videoWindow[1234];
    seen.heapByte = kept[7];
    seen.key = KeyTable[0x1E];
    seen.dacRed = pc::dac()[3];
    seen.keyboardHooked = keyboardHooked();
    seen.tickHooked = tickHooked();
    seen.reload = pc::timerReload();
    seen.allocations = runTimeCounters().allocations;
    seen.windowWritesAfter = *display->windowWrites;
    seen.dacWritesAfter = *display->dacWrites;
    seen.blockAfterRestore = memAllocate(50);
}

TEST_F(PoweredPc, ARestorePutsEveryPieceBackWhereTheSaveFoundIt) {
    snapshots = &startSnapshots(1, {});
    display = &host().display();
    seen = Seen{};
    runOnOwnStack(program);
    ASSERT_TRUE(seen.restored);
    EXPECT_EQ(seen.local, 1);
    EXPECT_EQ(seen.pixel, 0x22);
    EXPECT_EQ(seen.heapByte, 0x11);
    EXPECT_EQ(seen.key, 1);
    EXPECT_EQ(seen.dacRed, 10);
    EXPECT_FALSE(seen.keyboardHooked);
    EXPECT_FALSE(seen.tickHooked);
    EXPECT_EQ(seen.reload, 65536u);
    EXPECT_EQ(seen.allocations, seen.allocationsAtSave);
    EXPECT_EQ(seen.blockAfterRestore, seen.blockAfterSave);
    EXPECT_GT(seen.windowWritesAfter, seen.windowWritesAtSave + 1);
    EXPECT_GT(seen.dacWritesAfter, seen.dacWritesAtSave + 1);
}

} // namespace
