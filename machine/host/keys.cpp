// Set-1 make codes by HID usage. 0 means "no key"; bit 8 marks a grey key sent with the E0h prefix.
#include "keys.h"

#include <array>
#include <cstring>
#include <string_view>

namespace host {
namespace {

// Turns a key's press or release into the bytes a PC keyboard sends, and translates between
// browser key names and usages in both directions. A table built at compile time gives each usage
// one 16-bit code, which scanBytes takes apart into an optional prefix and a make or break byte;
// Pause and Print Screen do not fit that form and are answered before the table is read. A name is
// looked up in the named list first and then in the numbered runs, and the way back generates
// names until one reads as the wanted usage. Nothing is remembered between calls.
constexpr uint16_t E0 = 0x100;

// The array ends at the highest usage listed, E7h, and starts zeroed, so a usage left unassigned
// reads as having no code. Since makeCodes is constexpr, an index past the end fails to compile.
constexpr std::array<uint16_t, 0xE8> makeTable() {
    std::array<uint16_t, 0xE8> t{};
    // Letters a..z.
    constexpr uint8_t letters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                     0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                     0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (int i = 0; i < 26; ++i)
        t[0x04 + i] = letters[i];
    // Digits 1..9, 0.
    for (int i = 0; i < 10; ++i)
        t[0x1E + i] = static_cast<uint16_t>(0x02 + i);
    // F11 and F12 stand here because their codes, 57h and 58h, do not follow on from F10's 44h.
    // Two usages, 31h and 32h, share code 2Bh, so a code cannot be turned back into a single
    // usage.
    constexpr std::pair<uint16_t, uint16_t> rest[] = {
        {0x28, 0x1C},      {0x29, 0x01},      {0x2A, 0x0E},      {0x2B, 0x0F},      {0x2C, 0x39},
        {0x2D, 0x0C},      {0x2E, 0x0D},      {0x2F, 0x1A},      {0x30, 0x1B},      {0x31, 0x2B},
        {0x32, 0x2B},      {0x33, 0x27},      {0x34, 0x28},      {0x35, 0x29},      {0x36, 0x33},
        {0x37, 0x34},      {0x38, 0x35},      {0x39, 0x3A},      {0x44, 0x57},      {0x45, 0x58},
        {0x47, 0x46},      {0x49, E0 | 0x52}, {0x4A, E0 | 0x47}, {0x4B, E0 | 0x49}, {0x4C, E0 | 0x53},
        {0x4D, E0 | 0x4F}, {0x4E, E0 | 0x51}, {0x4F, E0 | 0x4D}, {0x50, E0 | 0x4B}, {0x51, E0 | 0x50},
        {0x52, E0 | 0x48}, {0x53, 0x45},      {0x54, E0 | 0x35}, {0x55, 0x37},      {0x56, 0x4A},
        {0x57, 0x4E},      {0x58, E0 | 0x1C}, {0x59, 0x4F},      {0x5A, 0x50},      {0x5B, 0x51},
        {0x5C, 0x4B},      {0x5D, 0x4C},      {0x5E, 0x4D},      {0x5F, 0x47},      {0x60, 0x48},
        {0x61, 0x49},      {0x62, 0x52},      {0x63, 0x53},      {0x64, 0x56},      {0x65, E0 | 0x5D},
        {0xE0, 0x1D},      {0xE1, 0x2A},      {0xE2, 0x38},      {0xE3, E0 | 0x5B}, {0xE4, E0 | 0x1D},
        {0xE5, 0x36},      {0xE6, E0 | 0x38}, {0xE7, E0 | 0x5C},
    };
    for (auto [u, code] : rest)
        t[u] = code;
    // F1..F10.
    for (int i = 0; i < 10; ++i)
        t[0x3A + i] = static_cast<uint16_t>(0x3B + i);
    return t;
}

constexpr auto makeCodes = makeTable();

// KeyboardEvent.code names of the keys with a usage that is not a letter, digit or function key.
constexpr std::pair<std::string_view, uint16_t> namedKeys[] = {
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
};

// "KeyA".."KeyZ", "Digit0".."Digit9", "Numpad1".."Numpad9", "F1".."F12": the number after the prefix
// counts through consecutive usages.
uint16_t numberedKey(std::string_view code) {
    // A family of names that differ only in their last character; usage belongs to the name ending
    // in first.
    struct Run {
        std::string_view prefix;
        char first, last;
        uint16_t usage;
    };
    // Zero is left out of both digit runs: its usage comes after that of 9, while its character
    // comes before '1'.
    constexpr Run runs[] = {{"Key", 'A', 'Z', 0x04}, {"Digit", '1', '9', 0x1E}, {"Numpad", '1', '9', 0x59}};
    // The exact length keeps a longer name such as "NumpadAdd" out of the run. "KeyW" gives 04h +
    // 22 = 1Ah, and "Numpad8" gives 59h + 7 = 60h.
    for (const Run& r : runs)
        if (code.size() == r.prefix.size() + 1 && code.starts_with(r.prefix) && code.back() >= r.first &&
            code.back() <= r.last)
            return static_cast<uint16_t>(r.usage + (code.back() - r.first));
    if (code == "Digit0") return 0x27;
    // The first digit may not be zero, so "F0" and "F01" give 0. "F12" gives 3Ah + 11 = 45h, and
    // "F13" falls through to 0.
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') {
        int n = code[1] - '0';
        if (code.size() == 3) {
            if (code[2] < '0' || code[2] > '9') return 0;
            n = n * 10 + (code[2] - '0');
        }
        if (n <= 12) return static_cast<uint16_t>(0x3A + n - 1);
    }
    return 0;
}

// There is no bounds check: the longest sequence, the six bytes of Pause, exactly fills the array.
void push(ScanBytes& out, uint8_t b) {
    out.bytes[out.count++] = b;
}

} // namespace

ScanBytes scanBytes(uint16_t hidUsage, bool pressed) {
    ScanBytes out;
    if (hidUsage == usage::Pause) {
        if (pressed)
            for (uint8_t b : std::array<uint8_t, 6>{0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5})
                push(out, b);
        return out;
    }
    if (hidUsage == usage::PrintScreen) {
        for (uint8_t b : pressed ? std::array<uint8_t, 4>{0xE0, 0x2A, 0xE0, 0x37}
                                 : std::array<uint8_t, 4>{0xE0, 0xB7, 0xE0, 0xAA})
            push(out, b);
        return out;
    }
    // The size test must come first, as it guards the table index.
    if (hidUsage >= makeCodes.size() || makeCodes[hidUsage] == 0) return out;
    const uint16_t code = makeCodes[hidUsage];
    if (code & E0) push(out, 0xE0);
    // The mask drops the prefix marker in bit 8. Up (52h) has code 148h, so a press gives E0 48
    // and a release E0 C8.
    const auto make = static_cast<uint8_t>(code & 0x7F);
    push(out, pressed ? make : static_cast<uint8_t>(make | 0x80));
    return out;
}

uint16_t usageOfKeyCode(const char* code) {
    if (!code) return 0;
    // Reading stops after 32 characters, which loses nothing: every known name is shorter, so a
    // cut name matches none.
    const std::string_view name(code, strnlen(code, 32));
    for (auto [n, u] : namedKeys)
        if (n == name) return u;
    return numberedKey(name);
}

std::string keyCodeOfUsage(uint16_t usage) {
    // Every name the browser may give, tried against the one table that reads them, so that the two
    // directions cannot disagree.
    if (usage == 0) return {};
    std::string name;
    for (auto [n, u] : namedKeys)
        if (u == usage) return std::string(n);
    for (char c = 'A'; c <= 'Z'; ++c)
        if (usageOfKeyCode((name = std::string("Key") + c).c_str()) == usage) return name;
    // The digit row is tried first, and a match there skips the second test, which would overwrite
    // name. For usage 27h the loop stops with "Digit0" still in it.
    for (char c = '0'; c <= '9'; ++c)
        if (usageOfKeyCode((name = std::string("Digit") + c).c_str()) == usage ||
            usageOfKeyCode((name = std::string("Numpad") + c).c_str()) == usage)
            return name;
    for (int n = 1; n <= 12; ++n)
        if (usageOfKeyCode((name = std::string("F") + std::to_string(n)).c_str()) == usage) return name;
    return {};
}

} // namespace host
