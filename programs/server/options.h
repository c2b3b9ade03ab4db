// The server's command line: where it listens, which page it serves, the limits it holds every client to,
// and the delay it may put into every frame it sends (for tests and demonstrations of a slow network).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"

namespace server {

// What one client may do, and how long anything may take. Defaults are what a public server holds to.
struct Limits {
    uint32_t frameBytes = 140'000;        // the largest message, text or binary
    uint32_t messagesPerSecond = 200;     // the steady rate a connection may send at ...
    uint32_t messageBurst = 400;          // ... and how far ahead of it a burst may go
    uint32_t helloTimeout_ms = 5'000;     // from the WebSocket opening to the first message
    uint32_t requestTimeout_ms = 5'000;   // for an HTTP request's head, and a kept-alive connection's wait
    uint32_t lonelyRoom_ms = 600'000;     // a room its maker waits in alone
    uint32_t silence_ms = 10'000;         // a seated player sending nothing at all
    uint32_t connections = 4'096;         // open connections, HTTP and WebSocket together
    uint32_t rooms = 2'048;               // rooms at once
    uint32_t connectionsPerAddress = 256; // open connections of one address (an IPv6 /64); 0: no limit
    uint32_t roomsPerAddress = 32;        // rooms one address has made that are open; 0: no limit
    uint32_t freeGuesses = 5;             // wrong room codes an address may give before it is slowed
    uint32_t guessPause_ms = 250;         // the first pause; it doubles with every further miss ...
    uint32_t guessPauseMax_ms = 10'000;   // ... up to this
    uint32_t guessesBeforeRefusal = 30;   // misses after which an address's joins are refused
    uint32_t guessMemory_ms = 60'000;     // an address's misses are forgotten this long after its last
    uint32_t gameLength_s = 7'200;  // the waits of a game a room keeps (50 a second), after which it ends
    uint32_t gameBytes = 8 << 20;   // and the bytes it keeps of them, whatever the waits
    uint32_t reconnect_ms = 30'000; // a seat kept for a player whose connection broke in a game
    uint32_t watchers = 32;         // watchers of one room
    // Not a limit: the input delay of a room whose two seats both roll back (--input-delay), 1 to 25.
    uint32_t rollbackDelay_waits = 1;
};

struct RelayDelay {
    uint32_t delay_ms = 0;
    uint32_t jitter_ms = 0; // each frame's delay is drawn evenly from delay_ms +- jitter_ms
};

struct Options {
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 8080;
    std::string page; // the page's folder; empty: the installed page
    bool pageGiven = false;
    RelayDelay relayDelay;
    bool trustForwardedFor = false; // behind a reverse proxy: the client is the last X-Forwarded-For
    std::string roomPrefix;         // what every room code made here begins with; empty for none
    Limits limits;
};

struct ParsedCommandLine {
    enum class Action { Run, Help, Version, Usage } action = Action::Run;
    Options options;
    std::string error; // for Usage: what was wrong
};

// The command line as every program reads it, each option's taker writing into options (which must outlive
// it): main parses with it, so that --help, --version and every mistake are answered as in every program.
cli::CommandLine commandLine(Options& options);
// The same read without ending the process: what the arguments ask for.
ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& arguments);

// "ADDR:PORT" with ADDR an IPv4 address or a bracketed IPv6 one ("[::1]:8080").
bool parseListen(std::string_view text, std::string& address, uint16_t& port);
// "MS" or "MS+-JITTER_MS", the jitter at most the delay.
std::optional<RelayDelay> parseRelayDelay(std::string_view text);

std::string usage();

} // namespace server
