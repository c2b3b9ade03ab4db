// The replay script parser.
#include "script.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <utility>

#include "controls.h"
#include "keys.h"

namespace replay {
namespace {

// One day: a replay plays out every millisecond up to its last event, and a script is for minutes.
constexpr uint64_t maxTime_ms = 86'400'000;
// No event needs a line this long; a script that has one is not a script (/dev/zero, say).
constexpr size_t maxLine_bytes = 64 * 1024;
// How much of an offending word a message quotes.
constexpr size_t maxQuoted_chars = 80;

// The offending text as a message may show it: in quotes, control and non-ASCII bytes as \xHH so that
// nothing reaches the terminal raw, cut to 80 characters.
std::string quoted(const std::string& text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        std::string piece(1, c);
        if (byte < 0x20 || byte >= 0x7F)
            piece = std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
        else if (c == '\\' || c == '"')
            piece = std::string("\\") + c;
        if (shown.size() + piece.size() > maxQuoted_chars) return "\"" + shown + "\"...";
        shown += piece;
    }
    return "\"" + shown + "\"";
}

// Reads one line without its end into `line`; false at the end of the input. A line longer than
// maxLine_bytes stops the reading there, with `tooLong` set.
bool readLine(std::istream& in, std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    std::streambuf* buffer = in.rdbuf();
    for (;;) {
        int c = 0;
        try {
            c = buffer->sbumpc();
        } catch (const std::exception&) { // the file buffer's way to say a read failed (a directory)
            in.setstate(std::ios::badbit);
            return false;
        }
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return !line.empty();
        }
        if (c == '\n') return true;
        if (line.size() == maxLine_bytes) {
            tooLong = true;
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
}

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

// The next word from `at` on, a run of characters other than white space after any white space, as a
// stream's >> takes it; `at` moves past it. A string stream made for every line would cost a script of
// an hour's play more than its parsing.
std::string nextWord(const std::string& line, size_t& at) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
        ++at;
    const size_t start = at;
    while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at])))
        ++at;
    return line.substr(start, at - start);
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
    auto fail = [&](std::string message) {
        result.errorLine = lineNumber;
        result.error = std::move(message);
        result.events.clear();
        return result;
    };
    bool tooLong = false;
    while (readLine(in, raw, tooLong)) {
        ++lineNumber;
        if (tooLong) return fail("a line longer than " + std::to_string(maxLine_bytes) + " bytes");
        std::string line = trim(withoutComment(raw));
        if (line.empty()) continue;
        size_t at = 0;
        const std::string timeWord = nextWord(line, at);
        const std::string verb = nextWord(line, at);
        uint64_t time_ms = 0;
        if (!parseUnsigned(timeWord, time_ms))
            return fail("expected a time in milliseconds, got " + quoted(timeWord));
        if (time_ms > maxTime_ms)
            // The number, not the word: leading zeros could make the word as long as the line.
            return fail("a time of " + std::to_string(time_ms) +
                        " ms is past one day (86400000 ms), the most a script may reach");
        const uint64_t time_us = time_ms * 1000;
        const std::string rest = trim(line.substr(at));
        if (verb == "down" || verb == "up") {
            const controls::NamedKey* key = nullptr;
            for (const controls::NamedKey& k : controls::gameKeys)
                if (rest == k.name) key = &k;
            if (!key) return fail("unknown key " + quoted(rest));
            const host::ScanBytes bytes = host::scanBytes(key->usage, verb == "down");
            for (uint8_t i = 0; i < bytes.count; ++i)
                result.events.push_back({time_us, host::ScriptEvent::Byte, bytes.bytes[i], {}});
        } else if (verb == "byte") {
            uint64_t value = 0;
            if (!parseUnsigned(rest, value, 16) || value > 0xFF || rest.size() > 2)
                return fail("expected one byte in hexadecimal, got " + quoted(rest));
            result.events.push_back({time_us, host::ScriptEvent::Byte, static_cast<uint8_t>(value), {}});
        } else if (verb == "shot") {
            if (rest.empty()) return fail("expected a file name after \"shot\"");
            result.events.push_back({time_us, host::ScriptEvent::Shot, 0, rest});
        } else {
            return fail(verb.empty() ? "expected an event after the time"
                                     : "unknown event " + quoted(verb) + " (down, up, byte or shot)");
        }
    }
    if (in.bad()) {
        result.errorLine = lineNumber + 1;
        result.error = "read error";
    }
    return result;
}

} // namespace replay
