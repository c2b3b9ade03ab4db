// The replay script's reader: what separates and surrounds its words.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>

#include "script.h"

namespace {

// Every byte but the line's end and the comment's start, around and between the words of a key press: the
// line is read exactly when the C library's isspace (the C locale, as the programs run) takes the byte for
// white space.
TEST(ScriptReader, WhiteSpaceIsTheCLocalesAndNothingElse) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        if (c == '\n' || c == '#') continue;
        const std::string line = std::string(1, c) + "10" + c + "down" + c + c + "w" + c + "\n";
        std::istringstream in(line);
        const replay::ParseResult result = replay::parseScript(in);
        const bool space = std::isspace(b) != 0;
        EXPECT_EQ(result.errorLine == 0, space) << "byte " << b << ": " << result.error;
        if (space) {
            ASSERT_FALSE(result.events.empty()) << "byte " << b;
            EXPECT_EQ(result.events.front().time_us, 10'000u) << "byte " << b;
        }
    }
}

// A recording's byte lines, at the ends of both ranges: the time in decimal, the byte in two lower-case
// hex digits.
TEST(ByteLine, IsTheTimeInDecimalAndTheByteInTwoHexDigits) {
    const struct {
        uint64_t time_ms;
        uint8_t byte;
        const char* line;
    } cases[] = {{0, 0x00, "0 byte 00\n"},
                 {9, 0x0f, "9 byte 0f\n"},
                 {40'020, 0x9e, "40020 byte 9e\n"},
                 {UINT64_MAX, 0xff, "18446744073709551615 byte ff\n"}};
    for (const auto& c : cases) {
        char line[replay::byteLineRoom];
        EXPECT_EQ(std::string(line, replay::byteLine(line, c.time_ms, c.byte)), c.line);
    }
}

} // namespace
