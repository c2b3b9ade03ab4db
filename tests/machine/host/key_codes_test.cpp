// The browser's names of key positions (KeyboardEvent.code) to the usages the key translation takes.
// The expected usages are written out from the USB HID usage table, name by name, not derived from the
// translation's own table; the game's keys are followed on to the bytes a PC keyboard sends.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "keys.h"

namespace keys_test {
namespace {

struct Named {
    const char* code;
    uint16_t usage;
};

const Named browserKeys[] = {
    {"KeyA", 0x04},
    {"KeyB", 0x05},
    {"KeyM", 0x10},
    {"KeyS", 0x16},
    {"KeyW", 0x1A},
    {"KeyZ", 0x1D},
    {"Digit1", 0x1E},
    {"Digit9", 0x26},
    {"Digit0", 0x27},
    {"Enter", 0x28},
    {"Escape", 0x29},
    {"Backspace", 0x2A},
    {"Tab", 0x2B},
    {"Space", 0x2C},
    {"Minus", 0x2D},
    {"Equal", 0x2E},
    {"BracketLeft", 0x2F},
    {"BracketRight", 0x30},
    {"Backslash", 0x31},
    {"Semicolon", 0x33},
    {"Quote", 0x34},
    {"Backquote", 0x35},
    {"Comma", 0x36},
    {"Period", 0x37},
    {"Slash", 0x38},
    {"CapsLock", 0x39},
    {"F1", 0x3A},
    {"F9", 0x42},
    {"F10", 0x43},
    {"F11", 0x44},
    {"F12", 0x45},
    {"PrintScreen", 0x46},
    {"ScrollLock", 0x47},
    {"Pause", 0x48},
    {"Insert", 0x49},
    {"Home", 0x4A},
    {"PageUp", 0x4B},
    {"Delete", 0x4C},
    {"End", 0x4D},
    {"PageDown", 0x4E},
    {"ArrowRight", 0x4F},
    {"ArrowLeft", 0x50},
    {"ArrowDown", 0x51},
    {"ArrowUp", 0x52},
    {"NumLock", 0x53},
    {"NumpadDivide", 0x54},
    {"NumpadMultiply", 0x55},
    {"NumpadSubtract", 0x56},
    {"NumpadAdd", 0x57},
    {"NumpadEnter", 0x58},
    {"Numpad1", 0x59},
    {"Numpad2", 0x5A},
    {"Numpad4", 0x5C},
    {"Numpad6", 0x5E},
    {"Numpad8", 0x60},
    {"Numpad9", 0x61},
    {"Numpad0", 0x62},
    {"NumpadDecimal", 0x63},
    {"IntlBackslash", 0x64},
    {"ContextMenu", 0x65},
    {"ControlLeft", 0xE0},
    {"ShiftLeft", 0xE1},
    {"AltLeft", 0xE2},
    {"MetaLeft", 0xE3},
    {"ControlRight", 0xE4},
    {"ShiftRight", 0xE5},
    {"AltRight", 0xE6},
    {"MetaRight", 0xE7},
    // Names with no key of a PC keyboard behind them, and names that only look like ours.
    {"", 0},
    {"Unidentified", 0},
    {"Fn", 0},
    {"F0", 0},
    {"F13", 0},
    {"F1x", 0},
    {"Key", 0},
    {"KeyAA", 0},
    {"Keya", 0},
    {"Digit", 0},
    {"Numpad", 0},
    {"NumpadEqual", 0},
    {"escape", 0},
    {"ArrowLeftX", 0},
    {"Lang1", 0},
    {"MediaPlayPause", 0},
};

TEST(KeyCodes, EveryNameGivesItsUsage) {
    for (const Named& k : browserKeys)
        EXPECT_EQ(host::usageOfKeyCode(k.code), k.usage) << '"' << k.code << '"';
    EXPECT_EQ(host::usageOfKeyCode(nullptr), 0);
}

// The page is told its controls' keys by name: every usage a name gives has a name that gives it back.
TEST(KeyCodes, EveryUsageANameGivesIsNamedBack) {
    for (const Named& k : browserKeys)
        if (k.usage != 0) {
            EXPECT_FALSE(host::keyCodeOfUsage(k.usage).empty()) << k.code;
        }
    for (uint16_t u = 0; u < 0x100; ++u) {
        const std::string name = host::keyCodeOfUsage(u);
        if (!name.empty()) {
            EXPECT_EQ(host::usageOfKeyCode(name.c_str()), u) << '"' << name << '"';
        }
    }
    EXPECT_EQ(host::keyCodeOfUsage(0), "");
}

TEST(KeyCodes, GameKeysByPositionSendThePcKeyboardsBytes) {
    const struct {
        const char* code;
        std::vector<uint8_t> press, release;
    } game[] = {
        {"Escape", {0x01}, {0x81}},
        {"KeyW", {0x11}, {0x91}},
        {"KeyA", {0x1E}, {0x9E}},
        {"KeyS", {0x1F}, {0x9F}},
        {"KeyD", {0x20}, {0xA0}},
        {"ArrowUp", {0xE0, 0x48}, {0xE0, 0xC8}},
        {"ArrowLeft", {0xE0, 0x4B}, {0xE0, 0xCB}},
        {"ArrowRight", {0xE0, 0x4D}, {0xE0, 0xCD}},
        {"ArrowDown", {0xE0, 0x50}, {0xE0, 0xD0}},
        {"Numpad8", {0x48}, {0xC8}},
        {"Numpad4", {0x4B}, {0xCB}},
        {"Numpad6", {0x4D}, {0xCD}},
        {"Numpad2", {0x50}, {0xD0}},
    };
    for (const auto& k : game) {
        for (const bool pressed : {true, false}) {
            const host::ScanBytes s = host::scanBytes(host::usageOfKeyCode(k.code), pressed);
            EXPECT_EQ(std::vector<uint8_t>(s.bytes, s.bytes + s.count), pressed ? k.press : k.release)
                << k.code << (pressed ? " down" : " up");
        }
    }
}

} // namespace
} // namespace keys_test
