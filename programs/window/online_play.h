// Online play from the window, up to the first wait: a seat in a room, the partner, the measured start,
// the pictures both play, and the count down, all told in the window's title and on standard output;
// and a watcher's way to its first wait: the room's start and seat 1's pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "catch_up.h"
#include "lockstep.h"
#include "online.h"
#include "online_link.h"
#include "sdl_host.h"

namespace online {

// The window's exit statuses of its own for online play.
inline constexpr int goneStatus = 69;   // the partner or the server went away, or the server refused
inline constexpr int desyncStatus = 70; // the two games went apart

struct Partnered {
    std::unique_ptr<ServerLink> link;
    lockstep::Seat seat = lockstep::Seat::First;
    uint32_t delay_waits = 1;
    std::string roundTrip;   // the partners' round trip through the server, in milliseconds, as told
    std::string picturesDir; // seat 2 (or a seat taken back): the folder of the pictures the game runs in
    std::string room;        // the room's code
    std::string token;       // the seat's secret, to take it back; never shown
    // A seat taken back from the start: its own messages the server kept, which the game plays again.
    std::unique_ptr<lockstep::OwnKept> own;
};

// Takes a seat in a room of the server, waits for the partner, the start and (seat 2) the partner's
// pictures, and counts down. Seat 1 prints the room's link on standard output; both print the round trip
// and the input delay. A failure ends the program with its message and goneStatus; closing the window
// (or Esc) before the game begins ends it with status 0.
Partnered meetPartner(host::SdlHost& window, const ServerAddress& address);

// Takes back the seat this user had in the game of the room the address names (`seat` and `token`, as
// kept_seat.h keeps them), from the start: the server's kept messages of both seats and the pictures
// among them, which the game then runs on and plays again at full speed. Says that it rejoins in the
// window's title and on standard output. A seat the server no longer keeps is forgotten and said so;
// that and any other failure end the program as meetPartner's do.
Partnered rejoinSeat(host::SdlHost& window, const ServerAddress& address, int seat, const std::string& token);
inline constexpr const char* catchingUpTitle = "Face to Face - rejoining: catching up with your partner";

// Watches the game of the room whose watch code the address names: waits for its start and seat 1's
// pictures, which the game then runs on. p.seat is seat 1, whose bytes come first; nothing is ever sent.
// A failure ends the program as meetPartner's do; a game over before it could be watched ends it with 0.
Partnered watchGame(host::SdlHost& window, const ServerAddress& address);
inline constexpr const char* watchingTitle = "Face to Face - watching";
inline constexpr const char* watchWaitingTitle = "Face to Face - watching: waiting for the players";
// A watcher's ending in the watcher's words, on standard error, and the status: 0 for a game over.
int tellWatchEnding(const lockstep::Ending& ending);

// The window's title in play, and while the partner is awaited.
std::string playingTitle(const Partnered& p);
inline constexpr const char* waitingTitle = "Face to Face - waiting for your partner";

// Removes seat 2's folder of the partner's pictures, if there is one. Safe in a signal handler: a game
// ended by a signal, a failure or the partner leaves nothing of theirs in the temporary folder.
void removePartnerPictures();

// Seat 2: after a failure report of the game's, says which of the partner's pictures caused it, when
// one of them is missing or too short and the report's status is the one that gives.
void tellPartnerPictureFault(int status);

// The lockstep's ending as the window tells it: the message on standard error, and the status.
int tellEnding(const lockstep::Ending& ending);

} // namespace online
