// The keyboard state table and the vector operations it shares with the tick service.
#include "keyboard.h"

#include <cstring>

#include "machine_support.h"

// Keeps a table of which keys are down: hookKeyboard clears it and points vector 09h at
// keyboardInterrupt, which fills it for isKeyDown until unhookKeyboard restores the saved handler.
MachineSupportData machineSupportData;

bool keyboardServiceHooked = false;

FarPointer getVector(uint8_t number) {
    const volatile uint8_t* v = vectorTable + 4 * number;
    return FarPointer{static_cast<uint16_t>(v[0] | v[1] << 8), static_cast<uint16_t>(v[2] | v[3] << 8)};
}

void setVector(uint8_t number, FarPointer handler) {
    volatile uint8_t* v = vectorTable + 4 * number;
    // An interrupt between these writes would enter a half-changed address. Interrupts are on
    // afterwards, whatever they were before.
    disableInterrupts();
    v[0] = static_cast<uint8_t>(handler.offset);
    v[1] = static_cast<uint8_t>(handler.offset >> 8);
    v[2] = static_cast<uint8_t>(handler.segment);
    v[3] = static_cast<uint8_t>(handler.segment >> 8);
    enableInterrupts();
}

void hookKeyboard() {
    std::memset(KeyTable, 0, sizeof KeyTable);
    // Must precede setVector; a second hook without an unhook would save keyboardInterrupt itself.
    previousKeyboardHandler = getVector(0x09);
    keyboardServiceHooked = true;
    setVector(0x09, codeAddress(keyboardInterrupt));
}

void unhookKeyboard() {
    setVector(0x09, previousKeyboardHandler);
    keyboardServiceHooked = false;
}

uint8_t isKeyDown(uint16_t scanCode) {
    // The handler changes entries behind the program's back: read each one afresh.
    return static_cast<const volatile uint8_t*>(KeyTable)[scanCode & 0x7F];
}

void keyboardInterrupt() {
    const uint8_t b = inPort(0x60);
    volatile uint8_t* table = KeyTable;
    // Byte 9Eh clears entry 1Eh, byte 1Eh sets it.
    if (b & 0x80)
        table[b & 0x7F] = 0;
    else
        table[b] = 1;
    // Until this is sent, the interrupt controller holds back further keyboard interrupts.
    outPort(0x20, 0x20);
}

bool keyboardHooked() {
    return keyboardServiceHooked;
}

// Leaves the vector table as it is, unlike unhookKeyboard.
void resetKeyboardService() {
    keyboardServiceHooked = false;
    previousKeyboardHandler = FarPointer{};
    std::memset(KeyTable, 0, sizeof KeyTable);
}
