// The host's key translation over every usage it can be given: the keys of a PC keyboard give their
// scan code set 1 bytes, and everything else gives none. The expected codes are written out here key by
// key from the PC keyboard's own code chart, not derived from the translation's table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <vector>

#include "keys.h"

namespace keys_test {
namespace {

// One key whose bytes follow the plain pattern: the make code on the press, the same code plus 80h
// on the release, both after E0h when grey. The name serves only to check the named usages further
// down.
struct Key {
    uint16_t usage;
    const char* name;
    uint8_t make;
    bool grey; // sent with the E0h prefix
};

// Keyed by usage, since make codes repeat: Backslash and NonUsHash both send 0x2B, and Left and
// Keypad4 share 0x4B, told apart only by the prefix. Print Screen (0x46) and Pause (0x48) are left
// out because one make code cannot describe them; expectedTable() adds them.
const Key pcKeys[] = {
    {0x04, "A", 0x1E, false},
    {0x05, "B", 0x30, false},
    {0x06, "C", 0x2E, false},
    {0x07, "D", 0x20, false},
    {0x08, "E", 0x12, false},
    {0x09, "F", 0x21, false},
    {0x0A, "G", 0x22, false},
    {0x0B, "H", 0x23, false},
    {0x0C, "I", 0x17, false},
    {0x0D, "J", 0x24, false},
    {0x0E, "K", 0x25, false},
    {0x0F, "L", 0x26, false},
    {0x10, "M", 0x32, false},
    {0x11, "N", 0x31, false},
    {0x12, "O", 0x18, false},
    {0x13, "P", 0x19, false},
    {0x14, "Q", 0x10, false},
    {0x15, "R", 0x13, false},
    {0x16, "S", 0x1F, false},
    {0x17, "T", 0x14, false},
    {0x18, "U", 0x16, false},
    {0x19, "V", 0x2F, false},
    {0x1A, "W", 0x11, false},
    {0x1B, "X", 0x2D, false},
    {0x1C, "Y", 0x15, false},
    {0x1D, "Z", 0x2C, false},
    {0x1E, "1", 0x02, false},
    {0x1F, "2", 0x03, false},
    {0x20, "3", 0x04, false},
    {0x21, "4", 0x05, false},
    {0x22, "5", 0x06, false},
    {0x23, "6", 0x07, false},
    {0x24, "7", 0x08, false},
    {0x25, "8", 0x09, false},
    {0x26, "9", 0x0A, false},
    {0x27, "0", 0x0B, false},
    {0x28, "Enter", 0x1C, false},
    {0x29, "Esc", 0x01, false},
    {0x2A, "Backspace", 0x0E, false},
    {0x2B, "Tab", 0x0F, false},
    {0x2C, "Space", 0x39, false},
    {0x2D, "Minus", 0x0C, false},
    {0x2E, "Equals", 0x0D, false},
    {0x2F, "LeftBracket", 0x1A, false},
    {0x30, "RightBracket", 0x1B, false},
    {0x31, "Backslash", 0x2B, false},
    {0x32, "NonUsHash", 0x2B, false},
    {0x33, "Semicolon", 0x27, false},
    {0x34, "Apostrophe", 0x28, false},
    {0x35, "Grave", 0x29, false},
    {0x36, "Comma", 0x33, false},
    {0x37, "Period", 0x34, false},
    {0x38, "Slash", 0x35, false},
    {0x39, "CapsLock", 0x3A, false},
    {0x3A, "F1", 0x3B, false},
    {0x3B, "F2", 0x3C, false},
    {0x3C, "F3", 0x3D, false},
    {0x3D, "F4", 0x3E, false},
    {0x3E, "F5", 0x3F, false},
    {0x3F, "F6", 0x40, false},
    {0x40, "F7", 0x41, false},
    {0x41, "F8", 0x42, false},
    {0x42, "F9", 0x43, false},
    {0x43, "F10", 0x44, false},
    {0x44, "F11", 0x57, false},
    {0x45, "F12", 0x58, false},
    {0x47, "ScrollLock", 0x46, false},
    {0x49, "Insert", 0x52, true},
    {0x4A, "Home", 0x47, true},
    {0x4B, "PageUp", 0x49, true},
    {0x4C, "Delete", 0x53, true},
    {0x4D, "End", 0x4F, true},
    {0x4E, "PageDown", 0x51, true},
    {0x4F, "Right", 0x4D, true},
    {0x50, "Left", 0x4B, true},
    {0x51, "Down", 0x50, true},
    {0x52, "Up", 0x48, true},
    {0x53, "NumLock", 0x45, false},
    {0x54, "KeypadDivide", 0x35, true},
    {0x55, "KeypadMultiply", 0x37, false},
    {0x56, "KeypadMinus", 0x4A, false},
    {0x57, "KeypadPlus", 0x4E, false},
    {0x58, "KeypadEnter", 0x1C, true},
    {0x59, "Keypad1", 0x4F, false},
    {0x5A, "Keypad2", 0x50, false},
    {0x5B, "Keypad3", 0x51, false},
    {0x5C, "Keypad4", 0x4B, false},
    {0x5D, "Keypad5", 0x4C, false},
    {0x5E, "Keypad6", 0x4D, false},
    {0x5F, "Keypad7", 0x47, false},
    {0x60, "Keypad8", 0x48, false},
    {0x61, "Keypad9", 0x49, false},
    {0x62, "Keypad0", 0x52, false},
    {0x63, "KeypadPeriod", 0x53, false},
    {0x64, "NonUsBackslash", 0x56, false},
    {0x65, "Application", 0x5D, true},
    {0xE0, "LeftCtrl", 0x1D, false},
    {0xE1, "LeftShift", 0x2A, false},
    {0xE2, "LeftAlt", 0x38, false},
    {0xE3, "LeftGui", 0x5B, true},
    {0xE4, "RightCtrl", 0x1D, true},
    {0xE5, "RightShift", 0x36, false},
    {0xE6, "RightAlt", 0x38, true},
    {0xE7, "RightGui", 0x5C, true},
};

using Bytes = std::vector<uint8_t>;

// Left as constructed, both lists are empty, which stands for a usage that sends nothing.
struct Expected {
    Bytes press, release;
};

// Builds the bytes for press and release from each row: A gives 1E and 9E, Up gives E0 48 and E0
// C8. Every make code listed is below 80h, so adding 80h still fits a byte.
std::map<uint16_t, Expected> expectedTable() {
    std::map<uint16_t, Expected> t;
    for (const Key& k : pcKeys) {
        Bytes press, release;
        if (k.grey) {
            press.push_back(0xE0);
            release.push_back(0xE0);
        }
        press.push_back(k.make);
        release.push_back(static_cast<uint8_t>(k.make + 0x80));
        // A usage listed twice would overwrite its earlier entry here and leave the map one short,
        // which the size check in the test below catches.
        t[k.usage] = {press, release};
    }
    // The release lets go of the two codes in reverse order: B7 is 37 plus 80h, then AA is 2A plus
    // 80h.
    t[0x46] = {{0xE0, 0x2A, 0xE0, 0x37}, {0xE0, 0xB7, 0xE0, 0xAA}}; // Print Screen
    t[0x48] = {{0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, {}};           // Pause: all on the press
    return t;
}

// Turns the fixed array and its count into a vector that can be compared. A count beyond the array
// fails the expectation but does not stop the test, so the copy is cut to the array's size to keep
// from reading past its end.
Bytes translate(uint16_t usage, bool pressed) {
    const host::ScanBytes s = host::scanBytes(usage, pressed);
    EXPECT_LE(s.count, sizeof s.bytes);
    return Bytes(s.bytes, s.bytes + std::min<size_t>(s.count, sizeof s.bytes));
}

TEST(ScanBytes, EveryUsageGivesItsSet1BytesOrNone) {
    const auto table = expectedTable();
    // The two added are Print Screen and Pause. It also fails if either of them gets a row in
    // pcKeys, as the map would then not grow by two.
    ASSERT_EQ(table.size(), std::size(pcKeys) + 2) << "a usage is listed twice";
    // The counter is wider than a usage: a 16-bit one would wrap from 0xFFFF to 0 and the loop
    // would never end.
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
        const auto usage = static_cast<uint16_t>(u);
        const auto it = table.find(usage);
        // Usages outside the table are held against this empty pair, so a stray byte for any of
        // them fails on the press or on the release.
        const Expected none;
        const Expected& e = it == table.end() ? none : it->second;
        EXPECT_EQ(translate(usage, true), e.press) << "usage " << u << " pressed";
        EXPECT_EQ(translate(usage, false), e.release) << "usage " << u << " released";
    }
}

// Finds each constant's row by its number and compares the row's name, so a constant with another
// key's usage fails even though that usage is itself valid.
TEST(ScanBytes, TheNamedUsagesAreTheKeysTheyName) {
    const std::pair<uint16_t, const char*> named[] = {
        {host::usage::A, "A"},
        {host::usage::D, "D"},
        {host::usage::S, "S"},
        {host::usage::W, "W"},
        {host::usage::Escape, "Esc"},
        {host::usage::Right, "Right"},
        {host::usage::Left, "Left"},
        {host::usage::Down, "Down"},
        {host::usage::Up, "Up"},
        {host::usage::Keypad2, "Keypad2"},
        {host::usage::Keypad4, "Keypad4"},
        {host::usage::Keypad6, "Keypad6"},
        {host::usage::Keypad8, "Keypad8"},
    };
    for (auto [usage, name] : named) {
        const Key* key = nullptr;
        for (const Key& k : pcKeys)
            if (k.usage == usage) key = &k;
        // Stops the test when no row has the usage, since the next line reads through the pointer.
        ASSERT_NE(key, nullptr) << name;
        EXPECT_STREQ(key->name, name);
    }
    // These two have no row in pcKeys to look up, so their numbers are checked directly.
    EXPECT_EQ(host::usage::PrintScreen, 0x46);
    EXPECT_EQ(host::usage::Pause, 0x48);
}

} // namespace
} // namespace keys_test
