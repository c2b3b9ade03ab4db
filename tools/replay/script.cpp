// The replay script parser.
#include "script.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <utility>

#include "keys.h"

namespace replay {
namespace {

// Turns script text into a list of timed events, one line at a time. Each line loses its comment
// and outer spaces, then splits into a time in milliseconds, a verb and the remaining text. Key
// names go through a table to a usage code and then to scan bytes, so down, up and byte all end as
// Byte events, while shot keeps its file name. Events stay in script order, and times are not
// compared with one another. The first bad line ends the parse.
struct KeyName {
    const char* name;
    uint16_t usage;
};
constexpr KeyName keyNames[] = {
    {"esc", host::usage::Escape},  {"w", host::usage::W},         {"a", host::usage::A},
    {"s", host::usage::S},         {"d", host::usage::D},         {"up", host::usage::Up},
    {"down", host::usage::Down},   {"left", host::usage::Left},   {"right", host::usage::Right},
    {"kp8", host::usage::Keypad8}, {"kp2", host::usage::Keypad2}, {"kp4", host::usage::Keypad4},
    {"kp6", host::usage::Keypad6},
};

// Times beyond this would overflow the microsecond clock long before they could matter.
constexpr uint64_t maxTime_ms = uint64_t{1} << 40;

// The whole word must be digits: from_chars takes no sign, leading space or 0x, and p == end
// refuses a tail, as in "12ms". A value beyond 64 bits fails through ec.
bool parseUnsigned(const std::string& word, uint64_t& value, int base = 10) {
    if (word.empty()) return false;
    const char* end = word.data() + word.size();
    auto [p, ec] = std::from_chars(word.data(), end, value, base);
    return ec == std::errc() && p == end;
}

// A comment runs from a # that starts the line or follows a space to the end of the line; a # inside a
// word (a shot's file name) is part of it.
std::string withoutComment(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(s[i - 1]))))
            return s.substr(0, i);
    return s;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

} // namespace

ParseResult parseScript(std::istream& in) {
    ParseResult result;
    std::string raw;
    int lineNumber = 0;
    // Captures by reference, so it reports the line being read, and drops the events already
    // gathered so that a bad script yields none.
    auto fail = [&](std::string message) {
        result.errorLine = lineNumber;
        result.error = std::move(message);
        result.events.clear();
        return result;
    };
    while (std::getline(in, raw)) {
        ++lineNumber;
        std::string line = trim(withoutComment(raw));
        if (line.empty()) continue;
        std::istringstream words(line);
        std::string timeWord, verb;
        words >> timeWord >> verb;
        uint64_t time_ms = 0;
        if (!parseUnsigned(timeWord, time_ms) || time_ms > maxTime_ms)
            return fail("expected a time in milliseconds, got \"" + timeWord + "\"");
        // Cannot overflow: the time is at most 2^40 here, and 2^40 * 1000 is about 1.1e15.
        const uint64_t time_us = time_ms * 1000;
        std::string rest;
        // Takes everything after the verb, so a shot's file name may contain spaces: "5 shot a
        // b.png" gives "a b.png".
        std::getline(words, rest);
        rest = trim(rest);
        if (verb == "down" || verb == "up") {
            const KeyName* key = nullptr;
            for (const KeyName& k : keyNames)
                if (rest == k.name) key = &k;
            if (!key) return fail("unknown key \"" + rest + "\"");
            const host::ScanBytes bytes = host::scanBytes(key->usage, verb == "down");
            // One key change may need several bytes; they share one time and keep their order.
            for (uint8_t i = 0; i < bytes.count; ++i)
                result.events.push_back({time_us, host::ScriptEvent::Byte, bytes.bytes[i], {}});
        } else if (verb == "byte") {
            uint64_t value = 0;
            // The length test refuses padded values such as "041", which would pass the range test
            // as 0x41.
            if (!parseUnsigned(rest, value, 16) || value > 0xFF || rest.size() > 2)
                return fail("expected one byte in hexadecimal, got \"" + rest + "\"");
            result.events.push_back({time_us, host::ScriptEvent::Byte, static_cast<uint8_t>(value), {}});
        } else if (verb == "shot") {
            if (rest.empty()) return fail("expected a file name after \"shot\"");
            result.events.push_back({time_us, host::ScriptEvent::Shot, 0, rest});
        } else {
            return fail(verb.empty() ? "expected an event after the time"
                                     : "unknown event \"" + verb + "\" (down, up, byte or shot)");
        }
    }
    // getline stops the loop both at the end of the input and on a read failure; bad() tells them
    // apart. The line that failed was never counted, hence the + 1.
    if (in.bad()) {
        result.errorLine = lineNumber + 1;
        result.error = "read error";
    }
    return result;
}

} // namespace replay
