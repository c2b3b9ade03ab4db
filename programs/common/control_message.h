// The control messages of online play, as the server and the window both read them: one flat JSON
// object per text frame, such as {"type":"ping","n":3}.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace control {

struct JsonValue {
    enum class Kind { String, Number, Bool, Null } kind = Kind::Null;
    std::string text; // a String's characters, in UTF-8
    double number = 0;
    std::string written; // a Number as the message wrote it
    bool boolean = false;
};

// A JSON object whose values are strings, numbers, true, false or null, nothing nested; nullopt for
// anything else (a repeated name too).
std::optional<std::map<std::string, JsonValue>> parseFlatObject(std::string_view text);

} // namespace control
