// Online play from the window: addresses and control messages.
#include "online.h"

#include <cctype>

namespace online {
namespace {

bool isRoomCode(const std::string& code) {
    if (code.empty() || code.size() > 64) return false;
    for (const char c : code)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// The value of room= in a query, or empty.
std::string roomOf(const std::string& query) {
    size_t at = 0;
    while (at <= query.size()) {
        const size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        if (pair.rfind("room=", 0) == 0) return pair.substr(5);
        at = end + 1;
    }
    return {};
}

struct Reader {
    const std::string& s;
    size_t at = 0;

    void blanks() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r'))
            ++at;
    }
    bool take(char c) {
        blanks();
        if (at < s.size() && s[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        while (at < s.size()) {
            const char c = s[at++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= s.size()) return false;
            const char e = s[at++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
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
                if (s.size() - at < 4) return false;
                unsigned v = 0;
                for (int i = 0; i < 4; ++i) {
                    const int d = hex(s[at++]);
                    if (d < 0) return false;
                    v = v * 16 + static_cast<unsigned>(d);
                }
                // Our messages are ASCII: anything else stands as a question mark.
                out += v < 0x80 ? static_cast<char>(v) : '?';
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }
    bool scalar(std::string& out) {
        blanks();
        if (at < s.size() && s[at] == '"') return string(out);
        const size_t from = at;
        while (at < s.size() && (std::isalnum(static_cast<unsigned char>(s[at])) || s[at] == '-' ||
                                 s[at] == '+' || s[at] == '.'))
            ++at;
        out = s.substr(from, at - from);
        if (out == "true" || out == "false" || out == "null") return true;
        if (out.empty()) return false;
        size_t i = out[0] == '-' ? 1 : 0;
        if (i >= out.size() || !std::isdigit(static_cast<unsigned char>(out[i]))) return false;
        for (; i < out.size(); ++i) {
            const char c = out[i];
            if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' &&
                c != '-' && c != '+')
                return false;
        }
        return true;
    }
};

} // namespace

bool parseServerAddress(const std::string& text, ServerAddress& address, std::string& error) {
    ServerAddress a;
    std::string rest;
    for (const auto& [scheme, secure, port] :
         {std::tuple{"ws://", false, 80}, std::tuple{"http://", false, 80}, std::tuple{"wss://", true, 443},
          std::tuple{"https://", true, 443}})
        if (text.rfind(scheme, 0) == 0) {
            a.secure = secure;
            a.port = static_cast<uint16_t>(port);
            rest = text.substr(std::string(scheme).size());
            break;
        }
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
        a.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') {
            error = "after an IPv6 address in brackets only a port may follow";
            return false;
        }
        // One character, not a literal: GCC 12 at -O3 takes the literal's copy for an overlapping one.
        if (!after.empty()) portText = after.substr(1);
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
    for (const char c : a.host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_')) {
            error = "the host \"" + a.host + "\" is not a host name or address";
            return false;
        }
    if (!portText.empty()) {
        unsigned long port = 0;
        const bool digits =
            portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos;
        if (digits) port = std::stoul(portText);
        if (!digits || port < 1 || port > 65535) {
            error = "the port \"" + portText + "\" is not a number from 1 to 65535";
            return false;
        }
        a.port = static_cast<uint16_t>(port);
    }
    const size_t query = rest.find('?', authorityEnd);
    if (query != std::string::npos) {
        const std::string q = rest.substr(query + 1, rest.find('#', query) - query - 1);
        a.room = roomOf(q);
        if (q.find("room=") != std::string::npos && !isRoomCode(a.room)) {
            error = "the room \"" + a.room + "\" is not a room code";
            return false;
        }
    }
    address = a;
    return true;
}

std::string hostAndPort(const ServerAddress& address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

std::string roomLink(const ServerAddress& address, const std::string& room) {
    return std::string(address.secure ? "https://" : "http://") + hostAndPort(address) + "/?room=" + room;
}

std::optional<Message> parseMessage(const std::string& text) {
    Reader r{text};
    Message m;
    if (!r.take('{')) return std::nullopt;
    if (!r.take('}')) {
        do {
            std::string key, value;
            if (!r.string(key) || !r.take(':') || !r.scalar(value)) return std::nullopt;
            m[key] = value;
        } while (r.take(','));
        if (!r.take('}')) return std::nullopt;
    }
    r.blanks();
    if (r.at != text.size()) return std::nullopt;
    return m;
}

std::string helloMessage(const std::string& room) {
    std::string hello = "{\"type\":\"hello\",\"version\":" + std::to_string(protocolVersion);
    // A room code is letters and digits only (the address's check): nothing to escape.
    if (!room.empty()) hello += ",\"room\":\"" + room + "\"";
    return hello + "}";
}

} // namespace online
