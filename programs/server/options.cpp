// The server's command line through cli::CommandLine, read without touching the network: see options.h.
#include "options.h"

#include "control.h"
#include "protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstddef>

namespace server {
namespace {

// One numeric limit of the command line. The pointer to member lets a single loop read or write
// whichever field of Limits a row names, so the help and the parser need no code of their own for
// each limit.
struct LimitOption {
    std::string_view name;
    uint32_t Limits::*field;
    // A least of 0 marks a limit that may be given as 0, which for the per-address ones means no
    // limit; with 1, a 0 is refused as a bad argument.
    uint32_t least; // the smallest value that makes sense
    std::string_view what;
};

// Both helpText and commandLine walk this table, so a new row is at once parsed, checked and
// listed in --help, in the order it has here. The field has to be a uint32_t of Limits.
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
    {"--max-connections-per-address", &Limits::connectionsPerAddress, 0,
     "connections of one address (an IPv6 /64), 0 none"},
    {"--max-rooms-per-address", &Limits::roomsPerAddress, 0, "rooms one address has made, 0 none"},
    {"--free-guesses", &Limits::freeGuesses, 0, "wrong room codes an address gives before it is slowed"},
    {"--guess-pause-ms", &Limits::guessPause_ms, 0, "the first pause, doubling with every further miss"},
    {"--guess-pause-max-ms", &Limits::guessPauseMax_ms, 0, "the longest pause"},
    {"--max-guesses", &Limits::guessesBeforeRefusal, 1, "misses after which an address is refused"},
    {"--guess-memory-ms", &Limits::guessMemory_ms, 1, "how long misses are remembered after the last"},
    {"--max-game-s", &Limits::gameLength_s, 1, "a game's length in waits kept (50 a second)"},
    {"--max-game-bytes", &Limits::gameBytes, 1, "the bytes of a game's messages kept"},
    {"--reconnect-ms", &Limits::reconnect_ms, 0, "how long a broken connection's seat is kept"},
    {"--max-watchers", &Limits::watchers, 0, "watchers of one room"},
};

// Takes plain decimal digits and nothing else: from_chars skips no spaces and accepts no sign for
// an unsigned type, and the end check turns away "12x". A number past 32 bits, such as 4294967296,
// comes back as an error instead of wrapping. After a false, value may still have been written
// ("12x" leaves 12), so callers use it only after a true.
bool parseNumber(std::string_view text, uint32_t& value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

// Everything of --help after the usage line, laid out as the server always has: the options, then the
// limits with their defaults.
std::string helpText() {
    std::string text =
        "Serves Face to Face's web page over HTTP and online rooms over WebSocket (at /ws)\n"
        "on one port. Each room seats two players and relays their game between them.\n"
        "GET /healthz answers 200 while it makes rooms and 503 while it drains; GET /metrics\n"
        "gives its counts in Prometheus's text format.\n"
        "\n"
        "  --listen ADDR:PORT     where to listen (127.0.0.1:8080; [::1]:8080 for IPv6;\n"
        "                         0.0.0.0:8080 for a home network; port 0 picks a free one)\n"
        "  --page DIR             the page's folder (the installed page by default)\n"
        "  --relay-delay MS[+-JITTER_MS]\n"
        "                         delay every frame sent by MS, +- JITTER_MS (order kept):\n"
        "                         a slow network, for tests and demonstrations\n"
        "  --trust-forwarded-for  behind a reverse proxy: take each client's address from\n"
        "                         the last X-Forwarded-For entry the proxy adds\n"
        "  --input-delay N        the input delay, in waits of 20 ms (1 to 25, 1 by default),\n"
        "                         of a room whose two players both said that they roll\n"
        "                         back (guess the partner's keys and go back when they\n"
        "                         differ); other rooms take theirs from the round trip\n"
        "  --room-prefix P        begin every room code made here with P (1 to 8 of the\n"
        "                         codes' characters, then 11 random ones), so that a\n"
        "                         balancer routes each join to the server of its room;\n"
        "                         a join to a code without P finds no such room\n"
        "  --help                 this text\n"
        "  --version              the version\n"
        "\n"
        "Limits (defaults in brackets):\n";
    // A fresh Limits, so the brackets show the built-in defaults whatever the command line being
    // read has set.
    Limits defaults;
    for (const LimitOption& option : limitOptions) {
        // The words begin at column 25. "--max-frame-bytes" makes a line of 21 characters, padded
        // by 4; "--max-messages-per-s" makes 24 and still fits with one space;
        // "--max-connections-per-address" makes 33 and wraps.
        std::string line = "  " + std::string(option.name) + " N";
        // A name too long for the column has its words on the next line.
        if (line.size() > 24) line += "\n" + std::string(25, ' ');
        // The max keeps resize from ever cutting: a wrapped line is already longer than 25 and
        // stays as it is.
        line.resize(std::max<size_t>(line.size(), 25), ' ');
        text += line + std::string(option.what) + " [" + std::to_string(defaults.*option.field) + "]\n";
    }
    // The code is taken from the protocol's own constant, so the help names the number a refused
    // maker is really sent.
    text += "The limits per address hold for every address but this machine's loopback, which is\n"
            "a proxy in front (--trust-forwarded-for tells its clients apart) or its own programs.\n"
            "\n"
            "SIGUSR1 (systemctl reload) drains it: it makes no new rooms (a maker is refused with\n" +
            std::to_string(protocol::draining.code) +
            "), the rooms open play on, and it stops by itself once the last is over.\n"
            "\n"
            "Exit status: 0 after SIGTERM, SIGINT or SIGHUP (every player told first) or once\n"
            "drained, 64 for a bad argument, 66 when the --page folder given is missing or cannot\n"
            "be read, 1 when it cannot listen.\n";
    return text;
}

} // namespace

// Checks the form alone and looks no name up, so "localhost:8080" is refused. address and port are
// written only once everything has passed; a false leaves the caller's values as they were.
bool parseListen(std::string_view text, std::string& address, uint16_t& port) {
    // The last colon is the one before the port, since an IPv6 address has colons itself:
    // "[::1]:8080" splits into "[::1]" and "8080".
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string host(text.substr(0, colon));
    uint32_t number = 0;
    // The range is checked while the number still has 32 bits; the cast to uint16_t below would
    // turn 65536 into 0. Port 0 passes, and asks for a free port.
    if (!parseNumber(text.substr(colon + 1), number) || number > 65535) return false;
    // Room for an IPv6 address, the larger of the two kinds. inet_pton is called for its verdict
    // only and the bytes are dropped.
    unsigned char bytes[16];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // The brackets belong to the ADDR:PORT form and not to the address: inet_pton would refuse
        // them, and the caller gets "::1". An IPv6 address without brackets goes to the IPv4 test
        // and fails there.
        host = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, host.c_str(), bytes) != 1) return false;
    } else if (inet_pton(AF_INET, host.c_str(), bytes) != 1) {
        return false;
    }
    address = host;
    port = static_cast<uint16_t>(number);
    return true;
}

// "100+-20" gives a delay of 100 and a jitter of 20, so frames wait 80 to 120 ms. "20+-30" is
// refused, as its lowest delay would fall below zero.
std::optional<RelayDelay> parseRelayDelay(std::string_view text) {
    RelayDelay delay;
    size_t plusMinus = text.find("+-");
    // Without a "+-" the position is npos, and substr then takes the whole text as the delay.
    if (!parseNumber(text.substr(0, plusMinus), delay.delay_ms)) return std::nullopt;
    // Once "+-" is there a jitter must follow: "100+-" leaves an empty number and is refused.
    if (plusMinus != std::string_view::npos &&
        (!parseNumber(text.substr(plusMinus + 2), delay.jitter_ms) || delay.jitter_ms > delay.delay_ms))
        return std::nullopt;
    // Capping the delay caps the jitter too, which is at most the delay.
    if (delay.delay_ms > 60'000) return std::nullopt;
    return delay;
}

// Each taker answers with an empty string when it has stored the value, or with the words that say
// what is wrong with it. The takers hold options by reference, so reading the line fills it in
// directly.
cli::CommandLine commandLine(Options& options) {
    cli::CommandLine line;
    line.program = "facetoface-server";
    line.forms = {"[--listen ADDR:PORT] [--page DIR] [OPTION...]"};
    line.options = {
        {"--listen", "ADDR:PORT", "where to listen",
         [&options](const std::string& value) -> std::string {
             if (parseListen(value, options.listenAddress, options.listenPort)) return "";
             return "--listen " + value +
                    ": not ADDR:PORT (an IPv4 address, or an IPv6 one in brackets, and a port)";
         }},
        {"--page", "DIR", "the page's folder",
         [&options](const std::string& value) -> std::string {
             // An empty page stands for the installed one in Options, so an empty value may not
             // pass for a folder that was given.
             if (value.empty()) return "--page needs a folder";
             options.page = value;
             options.pageGiven = true;
             return "";
         }},
        {"--relay-delay", "MS[+-JITTER_MS]", "delay every frame sent",
         [&options](const std::string& value) -> std::string {
             // Parsed into a local first, so a refused value leaves the delay in options
             // untouched.
             auto delay = parseRelayDelay(value);
             if (!delay)
                 return "--relay-delay " + value +
                        ": not MS or MS+-JITTER_MS (at most 60000, the jitter at most the delay)";
             options.relayDelay = *delay;
             return "";
         }},
        {"--input-delay", "N", "the input delay of two players who roll back",
         [&options](const std::string& value) -> std::string {
             uint32_t number = 0;
             // The upper bound comes from the protocol, while helpText has its range written out
             // in digits: change the two together.
             if (!parseNumber(value, number) || number < 1 || number > protocol::maxDelay_waits)
                 return "--input-delay " + value + ": not a whole number from 1 to " +
                        std::to_string(protocol::maxDelay_waits);
             options.limits.rollbackDelay_waits = number;
             return "";
         }},
        {"--room-prefix", "P", "what every room code made here begins with",
         [&options](const std::string& value) -> std::string {
             if (!isRoomPrefix(value))
                 return "--room-prefix " + value + ": not 1 to " + std::to_string(longestRoomPrefix) +
                        " characters of the room codes' alphabet, " + std::string(roomCodeAlphabet);
             options.roomPrefix = value;
             return "";
         }},
        {"--trust-forwarded-for", "", "take each client's address from X-Forwarded-For",
         [&options](const std::string&) -> std::string {
             options.trustForwardedFor = true;
             return "";
         }},
    };
    // limit is captured by reference, which holds after the loop because it refers to an element
    // of the static table. A copy made in the loop would be gone by the time the taker runs.
    for (const LimitOption& limit : limitOptions)
        line.options.push_back({std::string(limit.name), "N", std::string(limit.what),
                                [&options, &limit](const std::string& value) -> std::string {
                                    uint32_t number = 0;
                                    if (parseNumber(value, number) && number >= limit.least) {
                                        // The member access binds tighter than the pointer to
                                        // member, so this reads as options.limits.*(limit.field).
                                        options.limits.*limit.field = number;
                                        return "";
                                    }
                                    return std::string(limit.name) + " needs a whole number of at least " +
                                           std::to_string(limit.least);
                                }});
    line.help = helpText();
    return line;
}

// Copies the arguments into strings because a string_view need not end in a NUL, as the C-style
// argv has to.
ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& arguments) {
    ParsedCommandLine parsed;
    // The program's name fills argv[0], where main's own arguments have it.
    std::vector<std::string> words{"facetoface-server"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers are taken only once words is complete: a later insertion could move the strings
    // and leave them dangling.
    std::vector<const char*> argv;
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    // The command line is a temporary that ends with this statement, so its references to
    // parsed.options are gone before parsed is returned.
    auto reading = commandLine(parsed.options).read(static_cast<int>(argv.size()), argv.data());
    using Outcome = cli::CommandLine::Reading::Outcome;
    switch (reading.outcome) {
    case Outcome::Run:
        parsed.action = ParsedCommandLine::Action::Run;
        break;
    case Outcome::Help:
        parsed.action = ParsedCommandLine::Action::Help;
        break;
    case Outcome::Version:
        parsed.action = ParsedCommandLine::Action::Version;
        break;
    case Outcome::Refused:
        parsed.action = ParsedCommandLine::Action::Usage;
        parsed.error = reading.why;
        break;
    }
    return parsed;
}

std::string usage() {
    // The takers need an Options to refer to, though only the usage text is wanted here.
    Options options;
    return commandLine(options).usage();
}

} // namespace server
