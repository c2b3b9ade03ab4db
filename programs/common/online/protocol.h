// Online play's protocol, the one place it is written down: what facetoface-server, the window and the
// page say to each other (programs/server/PROTOCOL.md tells it in words). The version a hello names; every
// close code with the reason the server sends with it; the control messages' types; the game's binary
// frames' tags and sizes; the count down's start alignment and the spacing of a seat taken back. The
// page's scripts read it from protocol.js, which the build writes from this file.
//
// The game's binary frames (little-endian, the first byte a tag):
//   'P' u32 length, bytes, u32 length, bytes   seat 1's two pictures (sprite sheet, playfield); a length
//                                              of FFFFFFFFh: that file could not be read
//   'K' u32 wait, 0..32 set-1 bytes            the bytes one seat's keys made in that wait
//   'H' u32 wait, u64 hash                     FNV-1a 64 at the end of that wait, for every 50th
//   'T' u64 sent                               during the count down: the sender's clock (us) as sent
//   'M' i64 least delay, u64 planned start     after those: the least (arrival - sent) it saw of the
//                                              partner's 'T' frames, and when it means to start
// A watcher is sent both seats' frames, each after a byte naming its seat (01h or 02h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace protocol {

// The version every hello names; a server refuses any other with versionMismatch.
inline constexpr int version = 2;

// A close of a connection: its code, and the reason the server sends with it.
struct Close {
    uint16_t code;
    std::string_view reason;
};

// The WebSocket's own codes.
inline constexpr uint16_t normalClosure = 1000;
inline constexpr Close shuttingDown{1001, "server shutting down"};
// A close frame without a code, as a browser tells it.
inline constexpr uint16_t noStatus = 1005;
// No close frame at all: the connection broke.
inline constexpr uint16_t abnormalClosure = 1006;
inline constexpr Close messageTooBig{1009, "message too big"};

// The rooms' codes. Some have more than one reason; versionMismatch's names the server's version after
// it (versionMismatchReason) and gameTooLong's the longest game after a comma.
inline constexpr Close versionMismatch{4000, "protocol version mismatch: this server speaks version "};
inline constexpr Close roomFull{4001, "room full"};
inline constexpr Close noSuchRoom{4002, "no such room"};
inline constexpr Close tooManyMessages{4003, "too many messages"};
inline constexpr Close noHelloInTime{4004, "no hello in time"};
inline constexpr Close idle{4005, "idle"};
inline constexpr Close badMessage{4006, "bad message"};
inline constexpr Close roomsDiffer{4006, "the request and the hello name different rooms"};
inline constexpr Close tooManyRooms{4007, "too many rooms"};
inline constexpr Close tooManyConnections{4007, "too many connections"};
inline constexpr Close tooManyRoomsFromAddress{4007, "too many rooms from this address"};
inline constexpr Close tooManyConnectionsFromAddress{4007, "too many connections from this address"};
inline constexpr Close tooManyGuesses{4008, "too many wrong room codes: wait a minute"};
inline constexpr Close partnerLeft{4009, "partner left"};
inline constexpr Close partnerLost{4010, "partner lost"};
inline constexpr Close draining{4011, "this server is draining: make the room on another"};
inline constexpr Close gameTooLong{4012, "the game reached this server's longest"};
inline constexpr Close gameTooBig{4012, "the game's keys outgrew what this server keeps of a game"};
inline constexpr Close seatedAgain{4013, "seated again on another connection"};
inline constexpr Close partnerNotBack{4014, "partner did not come back"};
inline constexpr Close gameOver{4015, "the game is over"};
inline constexpr Close tooManyWatchers{4016, "too many watchers"};

// "protocol version mismatch: this server speaks version 2".
std::string versionMismatchReason();

// Every close above by the name the page's scripts know it by, in the order of their codes.
struct NamedClose {
    std::string_view name;
    Close close;
};
inline constexpr NamedClose closes[] = {
    {"shuttingDown", shuttingDown},
    {"messageTooBig", messageTooBig},
    {"versionMismatch", versionMismatch},
    {"roomFull", roomFull},
    {"noSuchRoom", noSuchRoom},
    {"tooManyMessages", tooManyMessages},
    {"noHelloInTime", noHelloInTime},
    {"idle", idle},
    {"badMessage", badMessage},
    {"roomsDiffer", roomsDiffer},
    {"tooManyRooms", tooManyRooms},
    {"tooManyConnections", tooManyConnections},
    {"tooManyRoomsFromAddress", tooManyRoomsFromAddress},
    {"tooManyConnectionsFromAddress", tooManyConnectionsFromAddress},
    {"tooManyGuesses", tooManyGuesses},
    {"partnerLeft", partnerLeft},
    {"partnerLost", partnerLost},
    {"draining", draining},
    {"gameTooLong", gameTooLong},
    {"gameTooBig", gameTooBig},
    {"seatedAgain", seatedAgain},
    {"partnerNotBack", partnerNotBack},
    {"gameOver", gameOver},
    {"tooManyWatchers", tooManyWatchers},
};

// The control messages' types: JSON text frames, one flat object each, {"type":TYPE,...}.
namespace message {
inline constexpr std::string_view hello = "hello";              // client: the first message
inline constexpr std::string_view pong = "pong";                // client: the answer to a ping
inline constexpr std::string_view seated = "seated";            // server: the seat, room, token, watch code
inline constexpr std::string_view watching = "watching";        // server: to a watcher
inline constexpr std::string_view rejoined = "rejoined";        // server: a seat taken back
inline constexpr std::string_view ping = "ping";                // server
inline constexpr std::string_view start = "start";              // server: the delay, round trip, count down
inline constexpr std::string_view partnerAway = "partner-away"; // server: the partner's seat is kept
inline constexpr std::string_view partnerBack = "partner-back"; // server: and taken back
inline constexpr std::string_view partnerLeft = "partner-left"; // server: before the close that says so
inline constexpr std::string_view partnerLost = "partner-lost";
} // namespace message

// The game's binary frames' tags.
inline constexpr uint8_t picturesTag = 'P';
inline constexpr uint8_t keysTag = 'K';
inline constexpr uint8_t hashTag = 'H';
inline constexpr uint8_t clockTag = 'T';
inline constexpr uint8_t summaryTag = 'M';

// The sizes. A picture is sent whole up to maxPicture_bytes, though the game reads only its first record
// (the page sends no more than that); a wait's keys frame holds at most one byte for each of the seat's
// keys, the last it made, and a pictures frame is the largest of the game's.
inline constexpr size_t maxPicture_bytes = 65'536;
inline constexpr size_t pictureRecord_bytes = 32'034;
inline constexpr uint32_t unreadablePicture = 0xFFFF'FFFF;
inline constexpr size_t waitHead_bytes = 5; // the tag and the u32 wait of a 'K' or 'H' frame
inline constexpr size_t maxWaitKeys_bytes = 32;
inline constexpr size_t maxKeysFrame_bytes = waitHead_bytes + maxWaitKeys_bytes;
inline constexpr size_t hashFrame_bytes = waitHead_bytes + 8;
inline constexpr size_t clockFrame_bytes = 1 + 8;
inline constexpr size_t summaryFrame_bytes = 1 + 8 + 8;
inline constexpr size_t maxPicturesFrame_bytes = 1 + 2 * (4 + maxPicture_bytes);

// The lockstep's waits: a hash every hashEvery_waits, an input delay of 1 to maxDelay_waits.
inline constexpr uint32_t hashEvery_waits = 50;
inline constexpr uint32_t maxDelay_waits = 25;

// The count down, as both clients take the server's start: at most longestCountdown_ms, whatever it
// says. Clock frames go every clockEvery_ms until clocksEnd_ms before the start, the summary
// summaryBefore_ms before it; an aligned start is never more than alignedAtMost_ms after the planned one.
inline constexpr uint32_t longestCountdown_ms = 10'000;
inline constexpr uint32_t clockEvery_ms = 20;
inline constexpr uint32_t clocksEnd_ms = 600;
inline constexpr uint32_t summaryBefore_ms = 500;
inline constexpr uint32_t alignedAtMost_ms = 1'000;

// A seat whose connection broke is kept seatKept_ms; its client tries to take it back after
// firstRetry_ms, the spacing doubling up to longestRetry_ms, and keeps its last keptSent_frames frames to
// send again those the server lacks.
inline constexpr uint32_t seatKept_ms = 30'000;
inline constexpr uint32_t firstRetry_ms = 100;
inline constexpr uint32_t longestRetry_ms = 2'000;
inline constexpr size_t keptSent_frames = 4'096;

} // namespace protocol
