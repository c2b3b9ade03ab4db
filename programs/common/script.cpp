// The replay script: its reader, and the writer of the lines the recorder keeps.
#include "script.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "controls.h"
#include "keys.h"

namespace replay {
namespace {

// One day: a replay plays out every millisecond up to its last event, and a script is for minutes.
constexpr uint64_t maxTime_ms = 86'400'000;
// No event needs a line this long; a script that has one is not a script (/dev/zero, say).
constexpr size_t maxLine_bytes = 64 * 1024;
bool parseUnsigned(std::string_view word, uint64_t& value, int base = 10) {
    if (word.empty()) return false;
    const char* end = word.data() + word.size();
    auto [p, ec] = std::from_chars(word.data(), end, value, base);
    return ec == std::errc() && p == end;
}

// White space as std::isspace has it in the C locale, which our programs never leave: inline, as it is
// asked of every byte of a script that may hold an hour of play.
bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A comment runs from a # that starts the line or follows a space to the end of the line; a # inside a
// word (a shot's file name) is part of it.
std::string_view withoutComment(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '#' && (i == 0 || isSpace(s[i - 1]))) return s.substr(0, i);
    return s;
}

// The next word from `at` on, a run of characters other than white space after any white space, as a
// stream's >> takes it; `at` moves past it. A string stream made for every line would cost a script of
// an hour's play more than its parsing.
std::string_view nextWord(std::string_view line, size_t& at) {
    while (at < line.size() && isSpace(line[at]))
        ++at;
    const size_t start = at;
    while (at < line.size() && !isSpace(line[at]))
        ++at;
    return line.substr(start, at - start);
}

std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b]))
        ++b;
    while (e > b && isSpace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

} // namespace

bool ScriptReader::fill() {
    if (atEnd_) return false;
    if (buffer_.empty()) buffer_.resize(chunk_bytes + 1);
    std::streamsize n = 0;
    try {
        n = in_.rdbuf()->sgetn(buffer_.data(), chunk_bytes);
    } catch (const std::exception&) { // the file buffer's way to say a read failed (a directory)
        in_.setstate(std::ios::badbit);
        n = -1;
    }
    pos_ = 0;
    end_ = n > 0 ? static_cast<size_t>(n) : 0;
    // The end of what was read stops a scan for blank lines.
    buffer_[end_] = '\0';
    if (n <= 0) {
        if (n == 0) in_.setstate(std::ios::eofbit);
        atEnd_ = true;
        return false;
    }
    return true;
}

void ScriptReader::skipBlankLines() {
    for (;;) {
        if (pos_ == end_ && !fill()) return;
        const size_t blank = std::strspn(buffer_.data() + pos_, "\n");
        lineNumber_ += blank;
        pos_ += blank;
        if (pos_ < end_) return;
    }
}

bool ScriptReader::readLine(std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    for (;;) {
        if (pos_ == end_ && !fill()) return !line.empty();
        const char* start = buffer_.data() + pos_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
        const size_t length = newline ? static_cast<size_t>(newline - start) : end_ - pos_;
        if (line.size() + length > maxLine_bytes) {
            tooLong = true;
            return true;
        }
        line.append(start, length);
        pos_ += length;
        if (newline) {
            ++pos_;
            return true;
        }
    }
}

bool ScriptReader::fail(std::string message) {
    errorLine = lineNumber_;
    error = std::move(message);
    return false;
}

bool ScriptReader::next(host::ScriptEvent& event) {
    if (errorLine) return false;
    if (nextByte_ < bytes_.count) {
        event = {bytesTime_us_, host::ScriptEvent::Byte, bytes_.bytes[nextByte_++], {}};
        return true;
    }
    bool tooLong = false;
    for (;;) {
        skipBlankLines();
        if (!readLine(raw_, tooLong)) break;
        ++lineNumber_;
        if (tooLong) return fail("a line longer than " + std::to_string(maxLine_bytes) + " bytes");
        const std::string_view line = trim(withoutComment(raw_));
        if (line.empty()) continue;
        size_t at = 0;
        const std::string_view timeWord = nextWord(line, at);
        const std::string_view verb = nextWord(line, at);
        uint64_t time_ms = 0;
        if (!parseUnsigned(timeWord, time_ms))
            return fail("expected a time in milliseconds, got " + text::quoted(std::string(timeWord)));
        if (time_ms > maxTime_ms)
            // The number, not the word: leading zeros could make the word as long as the line.
            return fail("a time of " + std::to_string(time_ms) +
                        " ms is past one day (86400000 ms), the most a script may reach");
        const uint64_t time_us = time_ms * 1000;
        const std::string_view rest = trim(line.substr(at));
        if (verb == "down" || verb == "up") {
            const controls::NamedKey* key = nullptr;
            for (const controls::NamedKey& k : controls::gameKeys)
                if (rest == k.name) key = &k;
            if (!key) return fail("unknown key " + text::quoted(std::string(rest)));
            bytes_ = host::scanBytes(key->usage, verb == "down");
            bytesTime_us_ = time_us;
            nextByte_ = 0;
            if (nextByte_ < bytes_.count) {
                event = {bytesTime_us_, host::ScriptEvent::Byte, bytes_.bytes[nextByte_++], {}};
                return true;
            }
        } else if (verb == "byte") {
            uint64_t value = 0;
            if (!parseUnsigned(rest, value, 16) || value > 0xFF || rest.size() > 2)
                return fail("expected one byte in hexadecimal, got " + text::quoted(std::string(rest)));
            event = {time_us, host::ScriptEvent::Byte, static_cast<uint8_t>(value), {}};
            return true;
        } else if (verb == "shot") {
            if (rest.empty()) return fail("expected a file name after \"shot\"");
            event = {time_us, host::ScriptEvent::Shot, 0, std::string(rest)};
            return true;
        } else {
            return fail(verb.empty() ? "expected an event after the time"
                                     : "unknown event " + text::quoted(std::string(verb)) +
                                           " (down, up, byte or shot)");
        }
    }
    if (in_.bad()) {
        ++lineNumber_;
        return fail("read error");
    }
    return false;
}

ParseResult parseScript(std::istream& in) {
    ParseResult result;
    ScriptReader reader(in);
    host::ScriptEvent event;
    while (reader.next(event))
        result.events.push_back(std::move(event));
    if (reader.errorLine) {
        result.errorLine = reader.errorLine;
        result.error = reader.error;
        result.events.clear();
    }
    return result;
}

// Put together by hand: the formatted-output machinery would bring the C library's printing of
// floating-point numbers into the page's module for this one line.
size_t byteLine(char (&line)[byteLineRoom], uint64_t time_ms, uint8_t byte) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    char* out = std::to_chars(line, line + byteLineRoom, time_ms).ptr;
    std::memcpy(out, " byte ", 6);
    out += 6;
    *out++ = hexDigits[byte >> 4];
    *out++ = hexDigits[byte & 15];
    *out++ = '\n';
    return static_cast<size_t>(out - line);
}

} // namespace replay
