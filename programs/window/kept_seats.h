// The seats this user's windows took in rooms, kept so that `facetoface --online LINK` run again comes
// back to the same seat: taken back from the start of the game while the server keeps it (30 s after the
// window was closed or crashed), or, after a game ended by Esc, seated again for another game in the room
// while the room waits (the server's answer tells which).
//
// A seat's token is its secret: it is kept in one small file a seat (seat-ROOM-SEAT) in a folder of the
// user's own, $XDG_RUNTIME_DIR/facetoface (the session's own folder, gone at logout), else
// ~/.cache/facetoface; the folder is made with mode 0700 and used only while it is the user's and nobody
// else may write it, the file has mode 0600 and is read only while it is the user's own and nobody else's
// to read:
//   facetoface seat
//   server HOST:PORT
//   seat 1|2
//   folder PATH    the folder the window ran in (left out when it cannot be named on one line)
//   token TOKEN
// It is written beside and renamed, so that it is whole or not there, and held locked while its window
// runs: two windows of one user in one room (both seats on one machine) each come back to a seat no other
// running window holds, the one played in the same folder first. It is removed when the game ends but by
// Esc, when the room is gone, and a day after it was kept, by no running window.
#pragma once

#include <optional>
#include <string>

namespace online {

struct KeptSeat {
    int seat = 0; // 1 or 2
    std::string token;
    std::string path;
    // The room's code, as the file's name says it.
    std::string room() const {
        return path.substr(path.find("/seat-") + 6, path.rfind('-') - path.find("/seat-") - 6);
    }
};

// The first seat kept for the room of this server (host:port) that no running window holds, now held by
// this process; nullopt when there is none (or no folder of the user's own to look in).
std::optional<KeptSeat> takeKeptSeat(const std::string& server, const std::string& room);

// Keeps this process's seat in the room, held for as long as the process runs; false with the reason
// when it cannot be kept. Seats kept more than a day ago, by no running window, are removed meanwhile.
bool keepSeat(const std::string& server, const std::string& room, int seat, const std::string& token,
              std::string& error);

// The seat's room is gone, or its game over: its file goes too.
void forgetKeptSeat(const KeptSeat& kept);

// Removes the file of the seat this process kept or took last. Safe in a signal handler.
void forgetHeldSeat();

} // namespace online
