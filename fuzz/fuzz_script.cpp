// Any bytes as a replay script: the parser either accepts them, with every time within the day a script
// may reach, or names a line of the script with a message of plain printable text that quotes at most 80
// characters of it, and keeps no events; it never crashes.
#include <cstdint>
#include <sstream>
#include <string>

#include "script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    const replay::ParseResult result = replay::parseScript(in);
    if (result.errorLine == 0 && !result.error.empty()) __builtin_trap();
    if (result.errorLine != 0 && (!result.events.empty() || result.error.empty())) __builtin_trap();
    uint64_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    if (result.errorLine > lines) __builtin_trap();
    for (const host::ScriptEvent& e : result.events) {
        if (e.kind == host::ScriptEvent::Shot && e.path.empty()) __builtin_trap();
        if (e.time_us > 86'400'000'000) __builtin_trap();
    }
    for (const char c : result.error)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) __builtin_trap();
    if (result.error.size() > 200) __builtin_trap();
    return 0;
}
