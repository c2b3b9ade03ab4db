// Online play from the window: addresses and control messages.
#include "online.h"

#include <cctype>

#include "control_message.h"
#include "shown_name.h"

namespace online {
namespace {

// Passes 1 to 64 letters or digits and nothing else. Room codes, watch codes and seat tokens all
// go through this check, which is what lets the functions below put a code into a link or a JSON
// message unescaped.
bool isRoomCode(const std::string& code) {
    if (code.empty() || code.size() > 64) return false;
    for (const char c : code)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// The value of the first NAME= in a query, or empty.
std::string valueOf(const std::string& query, const std::string& name) {
    size_t at = 0;
    // An empty query still gets one pass, since substr at the very end is valid; the last pair
    // sets at to size + 1, which ends the loop.
    while (at <= query.size()) {
        const size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        // Only a pair that begins with the name counts, case and all, and its value is returned as
        // written, with no percent-decoding.
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

} // namespace

bool parseServerAddress(const std::string& text, ServerAddress& address, std::string& error) {
    ServerAddress a;
    std::string rest;
    // A scheme is any case ("Http://" as a phone's keyboard capitalises it); the rest is kept as given.
    std::string lowered = text.substr(0, std::min(text.find(':'), text.size()));
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lowering keeps the length, so a scheme's length measured on this string also cuts the
    // original text at the right place.
    lowered += text.substr(lowered.size());
    for (const auto& [scheme, secure, port] :
         {std::tuple{"ws://", false, 80}, std::tuple{"http://", false, 80}, std::tuple{"wss://", true, 443},
          std::tuple{"https://", true, 443}})
        if (lowered.rfind(scheme, 0) == 0) {
            a.secure = secure;
            a.port = static_cast<uint16_t>(port);
            rest = text.substr(std::string(scheme).size());
            break;
        }
    // The port doubles as the sign that a scheme matched, since every scheme in the table sets one
    // other than 0.
    if (!a.port) {
        error = "a server's address begins with ws://, wss://, http:// or https://";
        return false;
    }
    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string authority = rest.substr(0, authorityEnd);
    if (authority.find('@') != std::string::npos) {
        error = "a server's address holds no user name or password";
        return false;
    }
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            error = "an IPv6 address in brackets lacks its closing bracket";
            return false;
        }
        // The host is kept without its brackets, and hostAndPort puts them back. "[::1]:8080"
        // gives host "::1" and port text "8080".
        a.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') {
            error = "after an IPv6 address in brackets only a port may follow";
            return false;
        }
        // One character, not a literal: GCC 12 at -O3 takes the literal's copy for an overlapping one.
        if (!after.empty()) portText = after.substr(1);
        // A colon with no port after it is kept as the port text so that the digit check below
        // refuses it; left empty, it would pass for the scheme's default port.
        if (after == ":") portText.assign(1, ':');
    } else {
        const size_t colon = authority.rfind(':');
        a.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
        if (colon != std::string::npos && portText.empty()) portText.assign(1, ':');
    }
    if (a.host.empty()) {
        error = "the address names no host";
        return false;
    }
    // The colon is let through for IPv6 addresses. Spaces, quotes, line breaks and percent signs
    // are refused, so none of them gets into a link built from the host.
    for (const char c : a.host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_')) {
            error = "the host " + text::quoted(a.host) + " is not a host name or address";
            return false;
        }
    if (!portText.empty()) {
        unsigned long port = 0;
        // Five digits at most keep stoul from overflowing, and digits alone keep it from throwing;
        // 99999 gets past this test and is then refused by the range.
        const bool digits =
            portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos;
        if (digits) port = std::stoul(portText);
        if (!digits || port < 1 || port > 65535) {
            error = "the port " + text::quoted(portText) + " is not a number from 1 to 65535";
            return false;
        }
        a.port = static_cast<uint16_t>(port);
    }
    const size_t query = rest.find('?', authorityEnd);
    if (query != std::string::npos) {
        // Cuts the fragment off: in "h/?room=AB#x" the '?' is at 2 and the '#' at 10, so 7
        // characters are taken, "room=AB". With no '#', the length comes out larger than what is
        // left and substr stops at the end.
        const std::string q = rest.substr(query + 1, rest.find('#', query) - query - 1);
        a.room = valueOf(q, "room");
        // An empty "room=" is an error here, because an empty room further on means that the
        // player wants a new one made.
        if (q.find("room=") != std::string::npos && !isRoomCode(a.room)) {
            error = "the room " + text::quoted(a.room) + " is not a room code";
            return false;
        }
        a.watch = valueOf(q, "watch");
        if (q.find("watch=") != std::string::npos && !isRoomCode(a.watch)) {
            error = "the watch code " + text::quoted(a.watch) + " is not a room's watch code";
            return false;
        }
        // webSocketTarget looks at the watch code first, so with both set the room would be
        // dropped without a word.
        if (!a.room.empty() && !a.watch.empty()) {
            error = "the address names both a room to join and a game to watch";
            return false;
        }
    }
    address = a;
    return true;
}

// An address with a colon in it needs brackets, or its last group would read as the port: "::1"
// and 8080 give "[::1]:8080". The port is written even when it is the scheme's default.
std::string hostAndPort(const ServerAddress& address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

// The link is http or https even when the address was given as ws or wss, so that a browser can
// open it; parseServerAddress reads it back to the same host, port and security.
std::string roomLink(const ServerAddress& address, const std::string& room) {
    return std::string(address.secure ? "https://" : "http://") + hostAndPort(address) + "/?room=" + room;
}

std::string watchLink(const ServerAddress& address, const std::string& watch) {
    return std::string(address.secure ? "https://" : "http://") + hostAndPort(address) + "/?watch=" + watch;
}

// With neither code set the target is the bare "/ws", the request of a player who has no room yet.
std::string webSocketTarget(const ServerAddress& address) {
    // A room code is letters and digits only (the address's check): nothing to escape.
    if (!address.watch.empty()) return "/ws?watch=" + address.watch;
    return address.room.empty() ? "/ws" : "/ws?room=" + address.room;
}

// Flattens each value to text, so the number 1 and the string "1" look alike afterwards;
// readSeated, which must tell them apart, parses the message again for itself. An empty object
// gives an empty map, not nullopt.
std::optional<Message> parseMessage(const std::string& text) {
    const auto members = control::parseFlatObject(text);
    if (!members) return std::nullopt;
    Message m;
    for (const auto& [name, value] : *members) {
        switch (value.kind) {
        case control::JsonValue::Kind::String:
            m[name] = value.text;
            break;
        case control::JsonValue::Kind::Number:
            m[name] = value.written;
            break;
        case control::JsonValue::Kind::Bool:
            m[name] = value.boolean ? "true" : "false";
            break;
        case control::JsonValue::Kind::Null:
            m[name] = "null";
            break;
        }
    }
    return m;
}

// The checks run in order and the first that fails words the misfit. On failure the seating keeps
// its old values except the token, cleared at once so that an earlier seat's secret cannot pass
// for this one's.
bool readSeated(const std::string& text, const std::string& askedRoom, Seating& seating,
                std::string& misfit) {
    seating.token.clear();
    const auto members = control::parseFlatObject(text);
    if (!members) {
        misfit = "\"seated\" is not a JSON object";
        return false;
    }
    // A member as the message wrote it, a string in quotes, so that the player sees what came.
    const auto written = [](const control::JsonValue& v) {
        switch (v.kind) {
        case control::JsonValue::Kind::String:
            return "\"" + v.text + "\"";
        case control::JsonValue::Kind::Number:
            return v.written;
        case control::JsonValue::Kind::Bool:
            return std::string(v.boolean ? "true" : "false");
        case control::JsonValue::Kind::Null:
            break;
        }
        return std::string("null");
    };
    const auto seat = members->find("seat");
    const auto room = members->find("room");
    // Asking for no room means making one, and the maker must get seat 1, a joiner seat 2. A
    // joiner of "AB12" told seat 1 is refused: the seat test gives true while making is false.
    const bool making = askedRoom.empty();
    if (seat == members->end()) {
        misfit = "\"seated\" without a seat";
    } else if (seat->second.kind != control::JsonValue::Kind::Number ||
               (seat->second.written != "1" && seat->second.written != "2")) {
        misfit = "\"seated\" with seat " + written(seat->second) + " (the seats are 1 and 2)";
    } else if ((seat->second.written == "1") != making) {
        misfit = "\"seated\" with seat " + seat->second.written +
                 (making ? " for the player who made the room" : " for a player joining a room");
    } else if (room == members->end()) {
        misfit = "\"seated\" without a room";
    } else if (room->second.kind != control::JsonValue::Kind::String || !isRoomCode(room->second.text)) {
        misfit = "\"seated\" with room " + written(room->second) + ", which is not a room code";
    } else if (!making && room->second.text != askedRoom) {
        misfit = "\"seated\" in room " + room->second.text + " for a player who asked for room " + askedRoom;
    } else {
        // Watch and token start empty here and are filled in only from well-formed codes; a
        // missing or malformed one does not undo the seating.
        seating = {seat->second.written == "1" ? 1 : 2, room->second.text, {}, {}};
        const auto watch = members->find("watch");
        if (watch != members->end() && watch->second.kind == control::JsonValue::Kind::String &&
            isRoomCode(watch->second.text))
            seating.watch = watch->second.text;
        // The seat's secret, never shown: a seat without one is never taken back.
        const auto token = members->find("token");
        if (token != members->end() && token->second.kind == control::JsonValue::Kind::String &&
            isRoomCode(token->second.text))
            seating.token = token->second.text;
        return true;
    }
    return false;
}

// Sets misfit only when it returns Other, so a caller should read it only then.
ServerSays typeOf(const Message& message, std::string& misfit) {
    const auto type = message.find("type");
    if (type == message.end()) {
        misfit = "a message without a type";
        return ServerSays::Other;
    }
    const std::string& t = type->second;
    namespace says = protocol::message;
    if (t == says::seated) return ServerSays::Seated;
    if (t == says::start) return ServerSays::Start;
    if (t == says::watching) return ServerSays::Watching;
    // A partner away (its connection made again) or back is the game's business, not the meeting's.
    if (t == says::partnerLeft || t == says::partnerLost || t == says::partnerAway || t == says::partnerBack)
        return ServerSays::PartnerGone;
    // A ping has no value of its own in ServerSays: it ends as Other like an unknown type, and
    // only the wording differs.
    misfit = t == says::ping ? "a ping without a whole number to answer with"
                             : "a message of the type \"" + t + "\", which this game does not know";
    return ServerSays::Other;
}

// Room and rollback are left out, not sent empty or false, when they do not apply.
std::string helloMessage(const std::string& room, bool rollback) {
    std::string hello = "{\"type\":\"" + std::string(protocol::message::hello) +
                        "\",\"version\":" + std::to_string(protocol::version);
    // A room code is letters and digits only (the address's check): nothing to escape.
    if (!room.empty()) hello += ",\"room\":\"" + room + "\"";
    if (rollback) hello += ",\"rollback\":true";
    return hello + "}";
}

// The watch code goes in unescaped, so it must be one that parseServerAddress or readSeated has
// let through.
std::string watchHelloMessage(const std::string& watch) {
    return "{\"type\":\"" + std::string(protocol::message::hello) +
           "\",\"version\":" + std::to_string(protocol::version) + ",\"watch\":\"" + watch + "\"}";
}

} // namespace online
