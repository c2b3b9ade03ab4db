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

#include "keys.h"
#include "script_host.h"
#include "shown_name.h"

namespace replay {

// Reads a script one event at a time, so that a script of any length plays in the memory of one line.
class ScriptReader {
  public:
    explicit ScriptReader(std::istream& in) : in_(in) {}
    // The next event, in script order; false at the end of the script or at a malformed line, which
    // errorLine then names (and a read error, as the line after the last one read).
    bool next(host::ScriptEvent& event);
    uint64_t errorLine = 0; // 0: no error so far
    std::string error;

  private:
    bool fail(std::string message);
    // The input is read a block at a time, and runs of blank lines counted by the block: a script may hold
    // any number of lines.
    bool fill();
    void skipBlankLines();
    // One line without its end; false at the end of the input. A line longer than the longest a script
    // may hold stops the reading there, with `tooLong` set.
    bool readLine(std::string& line, bool& tooLong);

    static constexpr size_t chunk_bytes = 64 * 1024;
    std::istream& in_;
    std::vector<char> buffer_;
    size_t pos_ = 0, end_ = 0;
    bool atEnd_ = false;
    uint64_t lineNumber_ = 0;
    std::string raw_;
    // The bytes a key line makes, handed out one event at a time.
    host::ScanBytes bytes_;
    uint8_t nextByte_ = 0;
    uint64_t bytesTime_us_ = 0;
};

struct ParseResult {
    std::vector<host::ScriptEvent> events;
    uint64_t errorLine = 0; // 0: the script is good
    std::string error;
};

// The whole script at once.
ParseResult parseScript(std::istream& in);

// The line of a keyboard byte at time_ms, as the recorder writes it and the reader reads it back:
// "MS byte HH" and a line end. Written into `line`, which holds byteLineRoom; returns its length.
inline constexpr size_t byteLineRoom = 32;
size_t byteLine(char (&line)[byteLineRoom], uint64_t time_ms, uint8_t byte);

// A file name as a message may show it (shown_name.h), under the replay's own name for it.
using text::shownName;

// A replay still running this long in virtual time after its last event is ended with status 124.
inline constexpr uint64_t idleAllowance_us = 60'000'000;

} // namespace replay
