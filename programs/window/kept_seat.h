// The window's seat in a game, kept so that `facetoface --online LINK` run again after the window was
// closed or crashed takes the seat back while the server keeps it (30 s after the connection broke).
//
// It is one small file a seat of a room (seat-ROOM-SEAT), in a folder of the user's own:
// $XDG_RUNTIME_DIR/facetoface (the session's own folder, gone at logout), else ~/.cache/facetoface; the
// folder is made with mode 0700 and used only while it is the user's and nobody else may write it, the
// file has mode 0600 and is read only while it is the user's own and nobody else's to read. It holds the
// server, the seat and the seat's token, a secret that is never printed:
//   facetoface seat
//   server HOST:PORT
//   seat 1|2
//   pid PID        the window's, so that of two seats of one room kept here the one taken back is the one
//                  whose window is gone
//   token TOKEN
// It is put in place when the game begins (written beside and renamed, so that it is whole or not there)
// and removed when the game ends, however it ends but a crash.
#pragma once

#include <optional>
#include <string>

#include "online.h"

namespace online {

struct KeptSeat {
    int seat = 0;
    std::string token;
};

// The seat kept for the room the address names, on that server; nullopt when there is none (or no folder
// of the user's own to look in).
std::optional<KeptSeat> keptSeat(const ServerAddress& address);

// Keeps the seat for the room the address names: false with the reason when it cannot be kept.
bool keepSeat(const ServerAddress& address, const KeptSeat& seat, std::string& error);

// Forgets the seat of the room this run named to keptSeat or keepSeat. Safe in a signal handler.
void forgetKeptSeat();

} // namespace online
