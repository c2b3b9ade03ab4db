// The flat JSON objects of online play's control messages: see control_message.h.
#include "control_message.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace control {
namespace {

// Reads one flat JSON object in a single pass: object() drives the grammar, and the helpers share
// the view and the cursor at_, which moves forward and never past the end. A helper that fails may
// leave the cursor partway through a token; that does no harm, because object() gives up at the
// first failure and never tries another reading. The text is viewed, not copied, so it must
// outlive the parser.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<std::map<std::string, JsonValue>> object() {
        std::map<std::string, JsonValue> members;
        space();
        if (!take('{')) return std::nullopt;
        space();
        // An empty object skips the loop. Inside it a comma always calls for another member, so
        // {"a":1,} fails when string() meets the brace.
        if (!take('}')) {
            do {
                space();
                std::string name;
                if (!string(name)) return std::nullopt;
                space();
                if (!take(':')) return std::nullopt;
                space();
                JsonValue value;
                // The local variable hides the method of the same name, hence this->. emplace
                // keeps the first of two equal names and reports false, which refuses the whole
                // message.
                if (!this->value(value) || !members.emplace(std::move(name), std::move(value)).second)
                    return std::nullopt;
                space();
            } while (take(','));
            if (!take('}')) return std::nullopt;
        }
        space();
        if (at_ != text_.size()) return std::nullopt;
        return members;
    }

  private:
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Matches a prefix only. In "truex" the word is taken, and object() then fails on the x, where
    // it wants a comma or a brace.
    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    void space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    // The first character decides the kind, and whatever is no string or word must be a number. A
    // nested { or [ therefore fails in number(), which keeps the object flat.
    bool value(JsonValue& value) {
        if (at_ >= text_.size()) return false;
        char c = text_[at_];
        if (c == '"') {
            value.kind = JsonValue::Kind::String;
            return string(value.text);
        }
        if (word("true")) {
            value.kind = JsonValue::Kind::Bool;
            value.boolean = true;
            return true;
        }
        // The boolean is left at its default, false; object() passes a fresh JsonValue for each
        // member.
        if (word("false")) {
            value.kind = JsonValue::Kind::Bool;
            return true;
        }
        if (word("null")) return true;
        value.kind = JsonValue::Kind::Number;
        const size_t from = at_;
        if (!number(value.number)) return false;
        // Keeps the exact spelling, since a double loses it: 1.0 and 1 compare equal, and integers
        // above 2^53 may be rounded.
        value.written = std::string(text_.substr(from, at_ - from));
        return true;
    }
    bool number(double& number) {
        size_t start = at_;
        take('-');
        // A leading zero stands alone, as JSON has it: in 012 the number ends after the 0, and the
        // 1 is refused by object().
        if (take('0')) {
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        // strtod needs a terminating NUL, which a view does not promise. The grammar is checked
        // first because strtod would also take forms such as "inf" or "0x10".
        std::string copy(text_.substr(start, at_ - start));
        errno = 0;
        number = std::strtod(copy.c_str(), nullptr);
        // A number too large for a double, such as 1e999, comes back infinite and is refused.
        return std::isfinite(number);
    }
    bool digits() {
        size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
            ++at_;
        return at_ > start;
    }
    bool hex4(uint32_t& code) {
        if (at_ + 4 > text_.size()) return false;
        auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
        if (error != std::errc{} || end != text_.data() + at_ + 4) return false;
        at_ += 4;
        return true;
    }
    // The caller has already joined or refused surrogates, so the code is at most 10FFFFh. E9h,
    // for example, becomes C3h A9h: the top bits in the lead byte, six bits in each one after it.
    static void utf8(uint32_t code, std::string& out) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '"') return true;
            // The cast matters where char is signed: the bytes of UTF-8 text from 80h up would
            // otherwise be negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return false;
            char escaped = text_[at_++];
            switch (escaped) {
            case '"':
            case '\\':
            case '/':
                out += escaped;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t code = 0;
                if (!hex4(code)) return false;
                if (code >= 0xD800 && code < 0xDC00) {
                    uint32_t low = 0;
                    if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low >= 0xE000)
                        return false;
                    // Each half carries ten bits. D83Dh and DE00h give 10000h + F400h + 200h =
                    // 1F600h.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    return false;
                }
                utf8(code, out);
                break;
            }
            default:
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    std::string_view text_;
    size_t at_ = 0;
};

} // namespace

std::optional<std::map<std::string, JsonValue>> parseFlatObject(std::string_view text) {
    return Parser(text).object();
}

} // namespace control
