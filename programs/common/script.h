// Replay scripts: one event a line; blank lines are ignored, and so is a `#` comment, whether it fills the
// line or follows an event after a space.
//   MS down KEY | MS up KEY | MS byte HH | MS shot FILE.png
// MS is the virtual time in milliseconds, at most 86,400,000 (one day); KEY is one of esc w a s d up down
// left right kp8 kp2 kp4 kp6. A message about a malformed line quotes the offending text with control and
// non-ASCII bytes as \xHH, cut to 80 characters.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "script_host.h"

namespace replay {

struct ParseResult {
    std::vector<host::ScriptEvent> events;
    int errorLine = 0; // 0: the script is good
    std::string error;
};

ParseResult parseScript(std::istream& in);

// A replay still running this long in virtual time after its last event is ended with status 124.
inline constexpr uint64_t idleAllowance_us = 60'000'000;

} // namespace replay
