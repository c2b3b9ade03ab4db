// The server's command line, parsed without touching the network: see options.h.
#include "options.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstddef>

namespace server {
namespace {

// Turns the arguments into a ParsedCommandLine in one pass from left to right, stopping at the
// first error, --help or --version. The numeric limits are driven by one table: a row ties an
// option's name to a member of Limits, and both parseCommandLine() and usage() read it, so a new
// limit needs a field and a row. parseListen() and parseRelayDelay() handle the two values with a
// form of their own and share parseNumber() with the limits.
struct LimitOption {
    std::string_view name;
    // A pointer to member, so that the same row writes the parsed limits in one place and reads a
    // default Limits in another.
    uint32_t Limits::*field;
    uint32_t least; // the smallest value that makes sense
    std::string_view what;
};

// The order here is the order of the help text. A least of 0 stands where zero has a meaning: no
// free guesses, or no pause at all.
constexpr LimitOption limitOptions[] = {
    {"--max-frame-bytes", &Limits::frameBytes, 1, "the largest message"},
    {"--max-messages-per-s", &Limits::messagesPerSecond, 1, "messages a connection may send a second"},
    {"--message-burst", &Limits::messageBurst, 1, "how many of them may come at once"},
    {"--hello-timeout-ms", &Limits::helloTimeout_ms, 1, "time for a WebSocket's first message"},
    {"--request-timeout-ms", &Limits::requestTimeout_ms, 1, "time for an HTTP request's head"},
    {"--lonely-room-ms", &Limits::lonelyRoom_ms, 1, "how long a room waits for its second player"},
    {"--silence-ms", &Limits::silence_ms, 1, "how long a seated player may send nothing"},
    {"--max-connections", &Limits::connections, 1, "open connections at once"},
    {"--max-rooms", &Limits::rooms, 1, "rooms at once"},
    {"--free-guesses", &Limits::freeGuesses, 0, "wrong room codes an address gives before it is slowed"},
    {"--guess-pause-ms", &Limits::guessPause_ms, 0, "the first pause, doubling with every further miss"},
    {"--guess-pause-max-ms", &Limits::guessPauseMax_ms, 0, "the longest pause"},
    {"--max-guesses", &Limits::guessesBeforeRefusal, 1, "misses after which an address is refused"},
    {"--guess-memory-ms", &Limits::guessMemory_ms, 1, "how long misses are remembered after the last"},
};

// Accepts decimal digits and nothing else: from_chars takes no leading space or sign for an
// unsigned value, and the end check refuses trailing text such as "80x". A number above
// 4,294,967,295 fails rather than wrapping.
bool parseNumber(std::string_view text, uint32_t& value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

} // namespace

// Fills address and port only on success, so a failed call leaves both as they were. Nothing is
// looked up: a host name fails.
bool parseListen(std::string_view text, std::string& address, uint16_t& port) {
    // The last colon splits off the port, because an IPv6 address holds colons itself; without
    // brackets such an address then fails as IPv4.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string host(text.substr(0, colon));
    uint32_t number = 0;
    // Checked before the cast to 16 bits below, which would turn 65,536 into 0.
    if (!parseNumber(text.substr(colon + 1), number) || number > 65535) return false;
    unsigned char bytes[16];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, host.c_str(), bytes) != 1) return false;
    } else if (inet_pton(AF_INET, host.c_str(), bytes) != 1) {
        return false;
    }
    address = host;
    port = static_cast<uint16_t>(number);
    return true;
}

// Takes "100" as 100 ms without jitter and "100+-30" as 70 to 130 ms. The jitter may not exceed
// the delay, so that a drawn delay is never negative.
std::optional<RelayDelay> parseRelayDelay(std::string_view text) {
    RelayDelay delay;
    size_t plusMinus = text.find("+-");
    // Without "+-" the position is npos, and substr() then gives the whole text.
    if (!parseNumber(text.substr(0, plusMinus), delay.delay_ms)) return std::nullopt;
    if (plusMinus != std::string_view::npos &&
        (!parseNumber(text.substr(plusMinus + 2), delay.jitter_ms) || delay.jitter_ms > delay.delay_ms))
        return std::nullopt;
    if (delay.delay_ms > 60'000) return std::nullopt;
    return delay;
}

ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& arguments) {
    ParsedCommandLine parsed;
    // Returns a copy of parsed with the action set to Usage. Options read before the error stay in
    // it, so a caller must look at action first.
    auto fail = [&](std::string error) {
        parsed.action = ParsedCommandLine::Action::Usage;
        parsed.error = std::move(error);
        return parsed;
    };
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        std::string_view value;
        size_t equals = argument.find('=');
        // Both "--name=value" and "--name value" are accepted. Only the first equals sign splits,
        // so that a value may hold others.
        bool inlineValue = argument.starts_with("--") && equals != std::string_view::npos;
        std::string_view name = inlineValue ? argument.substr(0, equals) : argument;
        auto takeValue = [&]() -> bool {
            if (inlineValue) {
                value = argument.substr(equals + 1);
                return true;
            }
            // The next argument is taken whatever it looks like, even when it begins with a dash,
            // and ++i keeps the loop from reading it again as an option.
            if (i + 1 >= arguments.size()) return false;
            value = arguments[++i];
            return true;
        };
        if (name == "--help" && !inlineValue) {
            parsed.action = ParsedCommandLine::Action::Help;
            return parsed;
        }
        if (name == "--version" && !inlineValue) {
            parsed.action = ParsedCommandLine::Action::Version;
            return parsed;
        }
        if (name == "--trust-forwarded-for" && !inlineValue) {
            parsed.options.trustForwardedFor = true;
            continue;
        }
        if (name == "--listen") {
            if (!takeValue()) return fail("--listen needs ADDR:PORT");
            if (!parseListen(value, parsed.options.listenAddress, parsed.options.listenPort))
                return fail("--listen " + std::string(value) +
                            ": not ADDR:PORT (an IPv4 address, or an IPv6 one in brackets, and a port)");
            continue;
        }
        if (name == "--page") {
            if (!takeValue() || value.empty()) return fail("--page needs a folder");
            parsed.options.page = value;
            parsed.options.pageGiven = true;
            continue;
        }
        if (name == "--relay-delay") {
            if (!takeValue()) return fail("--relay-delay needs MS or MS+-JITTER_MS");
            auto delay = parseRelayDelay(value);
            if (!delay)
                return fail("--relay-delay " + std::string(value) +
                            ": not MS or MS+-JITTER_MS (at most 60000, the jitter at most the delay)");
            parsed.options.relayDelay = *delay;
            continue;
        }
        const LimitOption* limit = nullptr;
        for (const LimitOption& option : limitOptions)
            if (name == option.name) limit = &option;
        // Worded as every program's command line words them.
        if (!limit && name.starts_with("-")) return fail("unknown option " + std::string(argument));
        if (!limit) return fail("unexpected argument \"" + std::string(argument) + "\"");
        uint32_t number = 0;
        // A missing value, a malformed one and one below the least give the same message.
        if (!takeValue() || !parseNumber(value, number) || number < limit->least)
            return fail(std::string(limit->name) + " needs a whole number of at least " +
                        std::to_string(limit->least));
        parsed.options.limits.*limit->field = number;
    }
    return parsed;
}

std::string usage() {
    std::string text = "usage: facetoface-server [--listen ADDR:PORT] [--page DIR] [OPTION...]\n"
                       "Serves Face to Face's web page over HTTP and online rooms over WebSocket (at /ws)\n"
                       "on one port. Each room seats two players and relays their game between them.\n"
                       "\n"
                       "  --listen ADDR:PORT     where to listen (127.0.0.1:8080; [::1]:8080 for IPv6;\n"
                       "                         0.0.0.0:8080 for a home network; port 0 picks a free one)\n"
                       "  --page DIR             the page's folder (the installed page by default)\n"
                       "  --relay-delay MS[+-JITTER_MS]\n"
                       "                         delay every frame sent by MS, +- JITTER_MS (order kept):\n"
                       "                         a slow network, for tests and demonstrations\n"
                       "  --trust-forwarded-for  behind a reverse proxy: take each client's address from\n"
                       "                         the last X-Forwarded-For entry the proxy adds\n"
                       "  --help                 this text\n"
                       "  --version              the version\n"
                       "\n"
                       "Limits (defaults in brackets):\n";
    // The defaults shown come from a fresh Limits, so the text follows a change to them in the
    // header.
    Limits defaults;
    for (const LimitOption& option : limitOptions) {
        std::string line = "  " + std::string(option.name) + " N";
        // Pads the option column to 25 characters; a longer name would be cut here, since resize()
        // also shortens.
        line.resize(25, ' ');
        text += line + std::string(option.what) + " [" + std::to_string(defaults.*option.field) + "]\n";
    }
    text += "\n"
            "Exit status: 0 after SIGTERM, SIGINT or SIGHUP (every player told first), 64 for a bad\n"
            "argument, 66 when the --page folder given is missing or cannot be read, 1 when it\n"
            "cannot listen.\n";
    return text;
}

} // namespace server
