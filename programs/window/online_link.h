// The window's connection to a server of online rooms: a WebSocket (over TLS for wss), run by a thread
// of its own so that the server's pings are answered at once, whatever the game is doing, and frames
// go out without ever holding a wait up. The game's thread sends by queueing and receives by taking
// what has come.
//
// In play, a connection that breaks is made again, as often as it fails and ever less often, for as long
// as the server keeps the seat: the new one takes the seat back with its token, saying how many of the
// partner's frames came, and sends again those of its own the server did not get. The game sees only a
// stall meanwhile. A watcher's is made again alike with its watch code: the server sends the game from its
// start again, and the frames of each seat that came before are passed over, so that the game goes on
// from the first it has not had.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lockstep_host.h"
#include "online.h"

namespace online {

struct ServerEvent {
    enum Kind { Text, Binary, Closed };
    Kind kind = Text;
    std::string text;           // a control message other than a ping (those are answered here)
    std::vector<uint8_t> frame; // a binary frame from the partner
    uint16_t code = 0;          // Closed: the close code; 0 when the connection broke without one
    std::string reason;         // Closed: the server's reason, or what broke
    uint64_t arrived_us = 0;    // when it came, on linkClock_us
};

// The clock the link stamps arrivals with, in microseconds.
uint64_t linkClock_us();

class ServerLink : public lockstep::Link {
  public:
    // Connects to the server and opens its WebSocket; nullptr with the reason when that fails within
    // ten seconds.
    static std::unique_ptr<ServerLink> open(const ServerAddress& address, std::string& error);
    ~ServerLink() override;
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    void sendText(const std::string& message);
    // The next event, waiting for it at most timeout_us; nullopt when none came.
    std::optional<ServerEvent> next(uint64_t timeout_us);
    // Puts events taken with next back before the rest, in their order.
    void unread(std::deque<ServerEvent> events);

    void send(const std::vector<uint8_t>& frame) override;
    // In play the partner's frames, its absence and return, and the end of the connection count; any
    // other text is passed over. A connection that breaks is made again, told as Away, then Back.
    std::optional<lockstep::LinkEvent> poll() override;
    void close() override;

    // From now on a broken connection is made again, to take back the seat in the room by its token.
    void keepSeat(const std::string& room, const std::string& token);
    // The seat was taken back from the start: the server holds ownKept of our frames (the next we send
    // follows them), and partnerTaken of the partner's have been taken and not put back.
    void tookFromStart(uint64_t ownKept, uint64_t partnerTaken);
    // A watcher's: from now on a broken connection is made again with the watch code in the address.
    void keepWatching() { watching_ = true; }

    struct Connection;

  private:
    ServerLink(std::shared_ptr<Connection> connection, const ServerAddress& address);
    std::optional<lockstep::LinkEvent> reconnect();
    std::optional<lockstep::LinkEvent> giveUp(std::string reason);
    // A watcher's frame of a seat's taken (or put back).
    void countSeen(const ServerEvent& e, bool taken);

    std::shared_ptr<Connection> connection_;
    ServerAddress address_;
    std::string token_;
    // The partner's frames taken since the start, and our own sent: the last of them kept, from sentFrom_.
    uint64_t received_ = 0, sentFrom_ = 0;
    std::deque<std::vector<uint8_t>> sent_;
    // A watcher's: each seat's frames taken since the start, and those still to pass over once its
    // connection is made again.
    bool watching_ = false;
    std::array<uint64_t, 2> seen_{}, passOver_{};
    // While a connection is made again: since when, the next try, the one being made, its hello sent.
    bool reconnecting_ = false, helloSent_ = false;
    uint64_t brokenAt_us_ = 0, nextTry_us_ = 0, backoff_us_ = 0;
    std::shared_ptr<Connection> attempt_;
};

} // namespace online
