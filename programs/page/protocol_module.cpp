// Writes the page's protocol.js from online play's protocol (programs/common/online/protocol.h): the
// version, the close codes with their reasons, the control messages' types, the game's frames' tags and
// sizes, the count down's alignment and the spacing of a seat taken back, so that the page speaks exactly
// what the server and the window speak. Run by the build: protocol_module OUTPUT_FILE.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "protocol.h"

namespace {

// A JavaScript string: the reasons hold apostrophes, and nothing else that needs escaping.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // The backslash goes in ahead of the character it guards, so a"b comes out as "a\"b" and a
        // lone backslash as two. Everything else is copied byte for byte, a line break included,
        // and a line break would end a double-quoted JavaScript string too early: a text given
        // here has to be a single line.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Gives a JavaScript number, not a string, so it is placed in the output without quotes. At least
// two digits are written, padded with a zero: 5 becomes 0x05 and 255 becomes 0xff, while a larger
// value simply takes more digits. With a 32-bit unsigned the longest text is 0xffffffff, ten
// characters and the closing null, well inside the buffer.
std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// Makes an object literal whose members keep the order of the list. Each value is pasted in as
// finished JavaScript source, so the caller chooses its form through quoted, hex or number; a bare
// word would be read by the page as a variable. Names are written without quotes and must be valid
// as property names. No semicolon follows the closing brace: the caller's next piece of text
// supplies it.
std::string members(std::initializer_list<std::pair<const char*, std::string>> list) {
    std::string text = "{\n";
    for (const auto& [name, value] : list)
        text += "  " + std::string(name) + ": " + value + ",\n";
    return text + "}";
}

std::string number(size_t value) {
    return std::to_string(value);
}

} // namespace

// The whole module is put together in memory before the output is opened, so a wrong argument
// count leaves an existing file untouched. The exit status is 64 for wrong usage, 1 when the file
// cannot be opened or written, and 0 only after a successful close.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: protocol_module OUTPUT_FILE\n");
        return 64;
    }
    namespace says = protocol::message;
    std::string text =
        "// Written by the build from online play's protocol (programs/common/online/protocol.h, by\n"
        "// programs/page/protocol_module.cpp): what the page says to the server and through it to the\n"
        "// partner, as the server and the window say it.\n"
        "export const protocolVersion = " +
        std::to_string(protocol::version) +
        ";\n\n// Each close the server makes, its code and its reason.\nexport const closes = {\n";
    for (const protocol::NamedClose& c : protocol::closes) {
        // The version mismatch is picked out by its code, and its reason comes from a function
        // instead of the table's own text. Every other close keeps the reason in its table entry.
        const std::string reason = c.close.code == protocol::versionMismatch.code
                                       ? protocol::versionMismatchReason()
                                       : std::string(c.close.reason);
        text += "  " + std::string(c.name) + ": { code: " + std::to_string(c.close.code) +
                ", reason: " + quoted(reason) + " },\n";
    }
    // The first brace closes the object the loop filled. From here each piece of text starts with
    // the semicolon that ends the statement before it, so a section added or taken out must keep
    // that chain.
    text += "};\n// The WebSocket's own codes a browser tells.\nexport const normalClosure = " +
            std::to_string(protocol::normalClosure) +
            ";\nexport const noStatus = " + std::to_string(protocol::noStatus) +
            ";\nexport const abnormalClosure = " + std::to_string(protocol::abnormalClosure) +
            ";\n\n// The control messages' types.\nexport const messages = " +
            members({{"hello", quoted(says::hello)},
                     {"pong", quoted(says::pong)},
                     {"seated", quoted(says::seated)},
                     {"watching", quoted(says::watching)},
                     {"rejoined", quoted(says::rejoined)},
                     {"ping", quoted(says::ping)},
                     {"start", quoted(says::start)},
                     {"partnerAway", quoted(says::partnerAway)},
                     {"partnerBack", quoted(says::partnerBack)},
                     {"partnerLeft", quoted(says::partnerLeft)},
                     {"partnerLost", quoted(says::partnerLost)}}) +
            ";\n\n// The game's frames' first bytes.\nexport const tags = " +
            members({{"pictures", hex(protocol::picturesTag)},
                     {"keys", hex(protocol::keysTag)},
                     {"hash", hex(protocol::hashTag)},
                     {"clock", hex(protocol::clockTag)},
                     {"summary", hex(protocol::summaryTag)}}) +
            ";\n\n// Sizes in bytes, and the waits of the lockstep.\nexport const sizes = " +
            members({{"maxPicture", number(protocol::maxPicture_bytes)},
                     {"pictureRecord", number(protocol::pictureRecord_bytes)},
                     {"unreadablePicture", hex(protocol::unreadablePicture)},
                     {"waitHead", number(protocol::waitHead_bytes)},
                     {"maxWaitKeys", number(protocol::maxWaitKeys_bytes)},
                     {"maxKeysFrame", number(protocol::maxKeysFrame_bytes)},
                     {"hashFrame", number(protocol::hashFrame_bytes)},
                     {"clockFrame", number(protocol::clockFrame_bytes)},
                     {"summaryFrame", number(protocol::summaryFrame_bytes)},
                     {"maxPicturesFrame", number(protocol::maxPicturesFrame_bytes)}}) +
            ";\nexport const hashEvery_waits = " + std::to_string(protocol::hashEvery_waits) +
            ";\nexport const maxDelay_waits = " + std::to_string(protocol::maxDelay_waits) +
            ";\n\n// The count down and the start's alignment, in milliseconds.\nexport const countdown = " +
            members({{"longest_ms", number(protocol::longestCountdown_ms)},
                     {"clockEvery_ms", number(protocol::clockEvery_ms)},
                     {"clocksEnd_ms", number(protocol::clocksEnd_ms)},
                     {"summaryBefore_ms", number(protocol::summaryBefore_ms)},
                     {"alignedAtMost_ms", number(protocol::alignedAtMost_ms)}}) +
            ";\n\n// A seat whose connection broke, taken back.\nexport const seatBack = " +
            members({{"kept_ms", number(protocol::seatKept_ms)},
                     {"firstRetry_ms", number(protocol::firstRetry_ms)},
                     {"longestRetry_ms", number(protocol::longestRetry_ms)},
                     {"keptSent_frames", number(protocol::keptSent_frames)}}) +
            ";\n";
    // Binary mode keeps each newline a single byte on every platform. Opening also empties a file
    // already there, so from this point a failure cannot bring the old contents back.
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    // The result is kept instead of acted on at once, so that the file is closed whether or not
    // all bytes were taken.
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // Closing flushes what is still buffered, so a full disk may show up only here. The close
    // stands first in the condition because a short write tested first would skip it.
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "protocol_module: %s could not be written\n", argv[1]);
        // A partial file left behind could pass for a finished module in a later build.
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
