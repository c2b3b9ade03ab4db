// Online play from the window: what a server's address means, and the server's control messages.
//
// An address names a server by ws://, wss://, http:// or https:// with a host and an optional port; http
// is spoken as ws and https as wss, and the rooms are always at the path /ws of that host and port. The
// query's room=CODE names a room to join, watch=CODE a room's game to watch; without either a room is made. A
// room's link, to send to the partner, is http://HOST:PORT/?room=CODE (https for a secure server), the page
// that joins it. A join names its room in the WebSocket's request too (/ws?room=CODE), so that a balancer in
// front of several servers can send it to the server that holds the room.
//
// Control messages are single JSON objects of strings and numbers, one a text frame.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "protocol.h"

namespace online {

struct ServerAddress {
    bool secure = false;
    std::string host; // as written, brackets of an IPv6 address taken off
    uint16_t port = 0;
    std::string room;  // empty: make a room
    std::string watch; // a room's watch code, to watch its game: no seat
};

// False with the reason for anything that is not such an address.
bool parseServerAddress(const std::string& text, ServerAddress& address, std::string& error);

// The host and port as a link names them (an IPv6 address in brackets, the port always written).
std::string hostAndPort(const ServerAddress& address);
// The link that joins the room.
std::string roomLink(const ServerAddress& address, const std::string& room);
// The link that watches the room's game.
std::string watchLink(const ServerAddress& address, const std::string& watch);
// The request's target of the WebSocket: /ws to make a room, /ws?room=CODE to join one, /ws?watch=CODE
// to watch one.
std::string webSocketTarget(const ServerAddress& address);

// A flat JSON object: each member's value as text (a string's unescaped, a number's as written).
using Message = std::map<std::string, std::string>;
// nullopt for anything but one JSON object whose values are strings, numbers, true, false or null.
std::optional<Message> parseMessage(const std::string& text);

// The hello that makes a room (room empty) or joins one; rollback: this seat plays on a guess of its
// partner's keys and is put back when they say otherwise, so that the small input delay the server gives
// two such seats is enough for it (a server that does not know it gives the round trip's).
std::string helloMessage(const std::string& room, bool rollback = false);
// The hello of a watcher.
std::string watchHelloMessage(const std::string& watch);

// Where the server's "seated" puts the player.
struct Seating {
    int seat = 0; // 1: the room's maker, 2: the one who joined it
    std::string room;
    std::string token; // the seat's secret, to take it back after a broken connection; may be empty
    std::string watch; // the room's watch code; may be empty
};
// Reads a "seated" for a player who asked to join askedRoom (empty: who asked for a room to be made).
// False, with what does not fit in misfit, for anything but a seat of 1 or 2 that is this player's and a
// room code that is the one asked for: a seat taken wrongly would have both players steer one figure.
bool readSeated(const std::string& text, const std::string& askedRoom, Seating& seating, std::string& misfit);

// What the server says before the game, by type, for the meeting to take in its order.
enum class ServerSays { Seated, Watching, Start, PartnerGone, Other };
// The type of a control message from the server, or Other with what does not fit the messages a server
// sends (none of them unknown, and a ping always numbered: the link answers those itself) in misfit.
ServerSays typeOf(const Message& message, std::string& misfit);

} // namespace online
