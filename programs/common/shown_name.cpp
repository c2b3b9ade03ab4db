// Outside text escaped and cut for a message.
#include "shown_name.h"

namespace text {
namespace {

// How much of a name or word a message shows.
constexpr size_t maxShown_chars = 80;

// Control and non-ASCII bytes as \xHH, and, where `quotes`, a backslash before a quote or a backslash;
// cut to `max_chars`.
std::string escaped(const std::string& text, bool quotes, bool& cut, size_t max_chars = maxShown_chars) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string shown;
    cut = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        std::string piece(1, c);
        if (byte < 0x20 || byte >= 0x7F)
            piece = std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
        else if (quotes && (c == '\\' || c == '"'))
            piece = std::string("\\") + c;
        if (shown.size() + piece.size() > max_chars) {
            cut = true;
            return shown;
        }
        shown += piece;
    }
    return shown;
}

} // namespace

std::string shownName(const std::string& name) {
    bool cut = false;
    const std::string shown = escaped(name, false, cut);
    return cut ? shown + "..." : shown;
}

std::string shownText(const std::string& words) {
    bool cut = false;
    return escaped(words, false, cut, std::string::npos);
}

std::string quoted(const std::string& word) {
    bool cut = false;
    const std::string shown = escaped(word, true, cut);
    return "\"" + shown + "\"" + (cut ? "..." : "");
}

} // namespace text
