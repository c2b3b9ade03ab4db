// The seats this user's windows took in rooms, kept so that `facetoface --online LINK` run again after a
// game ended by Esc comes back to the same seat for another game in the room. A seat's token is its secret:
// it is kept only in the user's own runtime folder ($XDG_RUNTIME_DIR, private to the user and gone at
// logout), in facetoface-seats/ (0700), one file a seat (ROOM-SEAT, 0600) naming the server, the token
// and the folder the window ran in, and never anywhere else. A window holds the file of its seat locked
// while it runs, so that two windows of one user in one room (both seats on one machine) each come back
// to a seat of their own: the one played in the same folder first.
#pragma once

#include <optional>
#include <string>

namespace online {

struct KeptSeat {
    int seat = 0; // 1 or 2
    std::string token;
    std::string path;
};

// The first seat kept for the room of this server (host:port) that no running window holds, now held by
// this process; nullopt when there is none (or no folder to keep seats in).
std::optional<KeptSeat> takeKeptSeat(const std::string& server, const std::string& room);

// Keeps this process's seat in the room, held for as long as the process runs; false with the reason
// when it cannot be kept. Seats kept more than a day ago, by no running window, are removed meanwhile.
bool keepSeat(const std::string& server, const std::string& room, int seat, const std::string& token,
              std::string& error);

// The seat's room is gone: its file goes too.
void forgetKeptSeat(const KeptSeat& kept);

} // namespace online
