// Key translation: a key (named by its USB HID usage, which is also SDL's scancode numbering) and
// press/release become the bytes a PC keyboard sends in scan code set 1. A release is the make code
// with bit 7 set; the grey keys carry the E0h prefix; Pause sends E1 1D 45 E1 9D C5 on press and nothing
// on release; Print Screen sends E0 2A E0 37 and E0 B7 E0 AA.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct ScanBytes {
    uint8_t bytes[6] = {};
    uint8_t count = 0;
};

// Usages with no set-1 code give no bytes.
ScanBytes scanBytes(uint16_t hidUsage, bool pressed);

// The usage of the key a browser names by its position (KeyboardEvent.code: "KeyW", "ArrowLeft",
// "Numpad8"), whatever the layout prints on it; 0 for a name with no usage here.
uint16_t usageOfKeyCode(const char* code);
// The browser's name of the key with this usage, the one usageOfKeyCode takes back to it; empty for a
// usage no name here gives.
std::string keyCodeOfUsage(uint16_t usage);

// The usages of the keys the replay scripts name.
namespace usage {
inline constexpr uint16_t A = 0x04, D = 0x07, S = 0x16, W = 0x1A, Escape = 0x29;
inline constexpr uint16_t Right = 0x4F, Left = 0x50, Down = 0x51, Up = 0x52;
inline constexpr uint16_t Keypad2 = 0x5A, Keypad4 = 0x5C, Keypad6 = 0x5E, Keypad8 = 0x60;
inline constexpr uint16_t PrintScreen = 0x46, Pause = 0x48;
} // namespace usage

} // namespace host
