// Any bytes as a replay script: the parser either accepts them or names a line, and never crashes.
#include <cstdint>
#include <sstream>
#include <string>

#include "script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const replay::ParseResult result = replay::parseScript(in);
    if (result.errorLine == 0 && !result.error.empty()) __builtin_trap();
    if (result.errorLine != 0 && !result.events.empty()) __builtin_trap();
    return 0;
}
