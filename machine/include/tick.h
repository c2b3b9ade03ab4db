// The tick service: while installed, timer channel 0 runs with divisor 1193 (about 1,000 interrupts a
// second), tickInterrupt counts every interrupt and passes 1193 of every 65,536 on to the previous
// handler, which so keeps the BIOS time of day at its standard 18.2065 Hz. Ports: 43h control (36h),
// 40h reload low then high, 20h end of interrupt.
#pragma once

#include <cstdint>

#include "keyboard.h"

inline FarPointer& previousTimerHandler = machineSupportData.previousTimerHandler;
inline uint16_t& tickAccumulator = machineSupportData.tickAccumulator;
inline uint32_t& tickCounter = machineSupportData.tickCounter;

inline constexpr uint16_t fastTimerDivisor = 1193;

void hookTick();
void unhookTick();
uint16_t tickCount();
void setTickCount(uint16_t value);
void tickInterrupt();

bool tickHooked();
