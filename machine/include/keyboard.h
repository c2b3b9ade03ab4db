// The keyboard state table: while hooked, interrupt 09h lands in keyboardInterrupt, which records every
// byte of the keyboard controller (port 60h) as a press (bit 7 clear: entry := 1) or a release (bit 7 set:
// entry of the code without bit 7 := 0), then sends the end of interrupt on port 20h. The previous
// handler is never called, so nothing reaches the BIOS keyboard buffer while the game runs.
#pragma once

#include <cstdint>

#include "platform.h"

// The static data of the machine-support module, in the order it lies in memory.
struct MachineSupportData {
    FarPointer previousTimerHandler;
    uint16_t tickAccumulator;
    uint32_t tickCounter;
    FarPointer previousKeyboardHandler;
    uint8_t KeyTable[128];
};
extern MachineSupportData machineSupportData;

inline uint8_t (&KeyTable)[128] = machineSupportData.KeyTable;
inline FarPointer& previousKeyboardHandler = machineSupportData.previousKeyboardHandler;

void hookKeyboard();
void unhookKeyboard();
uint8_t isKeyDown(uint16_t scanCode);
FarPointer getVector(uint8_t number);
void setVector(uint8_t number, FarPointer handler);
void keyboardInterrupt();

// True between hookKeyboard and unhookKeyboard; every way of ending the run gives the hook back.
bool keyboardHooked();
