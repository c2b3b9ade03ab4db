// The control messages of the rooms: one flat JSON object per text frame, such as
// {"type":"seated","room":"CODE","seat":1,...} (protocol.h holds the types); and the arithmetic of a
// room's start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_message.h"

namespace server {

using control::JsonValue;
using control::parseFlatObject;

// Room codes: characters that cannot be mistaken for one another, 5 bits each. A server may begin every
// code it makes with a prefix of its own (so that a balancer in front of several servers can tell which
// made a room); the code is then the prefix and at least 11 random characters (55 bits), 12 in all for a
// prefix of one character, the length of a code without one.
inline constexpr std::string_view roomCodeAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
inline constexpr size_t roomCodeLength = 12;
inline constexpr size_t leastRandomCharacters = 11;
inline constexpr size_t longestRoomPrefix = 8;
// A fresh code from the kernel's random source, beginning with the prefix (characters of the alphabet).
std::string makeRoomCode(std::string_view prefix = {});
// Whether the text is a code such a server makes: its prefix, then random characters of the alphabet.
bool isRoomCode(std::string_view text, std::string_view prefix = {});
// The room a WebSocket's request names, "/ws?room=CODE" (the first room= of the query, as a balancer
// routing by it takes it), or nullopt when it names none.
std::optional<std::string> roomInTarget(std::string_view target);
// The watch code a WebSocket's request names, "/ws?watch=CODE" (the first watch= of the query).
std::optional<std::string> watchInTarget(std::string_view target);
// Whether the text may be a server's prefix: 1 to longestRoomPrefix characters of the alphabet.
bool isRoomPrefix(std::string_view text);

// The 95th percentile of round trips (the nearest rank), in microseconds; 0 for none.
int64_t percentile95_us(std::vector<int64_t> samples_us);

// The start of a room: R is the sum of both seats' 95th percentiles, rounded up to a tenth of a
// millisecond; D is the smallest input delay >= 1 with D x 20 ms > R / 2 + 10 ms, at most
// protocol::maxDelay_waits.
struct Start {
    int64_t rtt_tenths_ms = 0;
    int delay = 1;
};
Start startFor(int64_t seat1Rtt_us, int64_t seat2Rtt_us);

// A seat's token: 26 characters of the codes' alphabet from the kernel's random source (130 bits).
inline constexpr size_t tokenLength = 26;
std::string makeToken();
// Whether two tokens are the same, in a time that does not tell how much of them is.
bool sameToken(std::string_view a, std::string_view b);

std::string seatedMessage(std::string_view room, int seat, std::string_view token);
std::string rejoinedMessage(int seat, uint64_t ownMessages);
std::string seatedMessage(std::string_view room, int seat, std::string_view token, std::string_view watch);
std::string pingMessage(int n);
// A message of its type alone: {"type":"partner-back"}.
std::string bareMessage(std::string_view type);
std::string startMessage(const Start& start, int countdown_ms);
// "12.3" for 123 tenths.
std::string tenths(int64_t value);

} // namespace server
