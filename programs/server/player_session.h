// A player's WebSocket: the hello that makes or joins a room (the one its request names, /ws?room=CODE, or
// the one named in the hello), the pongs of the room's measurement, the
// game's binary messages handed to the room, and everything the player is sent, in the order decided
// (behind a relay delay if there is one). Every message read passes through onRead, where the limits of
// size and rate are held; a limit met ends the connection with its close code and reason.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "net.h"
#include "relay_socket.h"
#include "rooms.h"
#include "server_state.h"

namespace server {

class Player : public Occupant, public std::enable_shared_from_this<Player> {
  public:
    enum class State { Opening, AwaitingHello, Joining, Seated, Closing, Gone };

    // addressRefused: the address holds its most connections already; the player is told so and closed.
    Player(std::shared_ptr<ServerState> state, Socket&& stream, ConnectionTicket ticket, std::string address,
           AddressHold connection, bool addressRefused);
    ~Player() override;

    // Takes the upgrade request: the handshake, then the first read.
    void start(Request request);

    State state() const { return state_; }
    Clock::time_point opened() const { return opened_; }

    void seat(const std::shared_ptr<Room>& room, int seat) override;
    void unseat() override;
    void sendText(std::string text) override;
    // Straight into the socket when nothing waits before it.
    void relay(std::string_view bytes, Clock::time_point received) override;
    void expectBacklog(size_t bytes) override { backlog_bytes_ += bytes; }
    void refuse(uint16_t code, std::string reason) override;
    void close(uint16_t code, std::string reason) override;
    using Occupant::close;
    using Occupant::refuse;
    Clock::time_point lastHeard() const override { return lastFrame_; }
    void heard(Clock::time_point now) override { lastFrame_ = now; }
    bool rollsBack() const override { return rollsBack_; }
    void behind(uint64_t sinceCame_bytes) override;

    // The server is stopping: the close goes out now, ahead of anything still waiting.
    void closeNow(uint16_t code, const std::string& reason);

  private:
    // Frames: WebSocket frames made whole beforehand, written as they are (a piece of a game so far).
    enum class Kind { Text, Binary, Frames, Close };
    struct Outgoing {
        Clock::time_point due;
        Kind kind;
        std::shared_ptr<const std::string> payload;
        websocket::close_reason reason;
        Clock::time_point received{}; // a relayed message's arrival, for the relay's added latency
    };

    bool takeToken(Clock::time_point now);
    // Frames began in what was read: each takes a token, whatever it is.
    void framesCame(size_t frames, Clock::time_point now);
    void leaveRoom(Ending how, const std::string& why, bool mayReturn = false);
    void read();
    void onRead(beast::error_code error);
    void onText(const std::string& text);
    void onBinary();
    // A join the guess guard let through, now or after its pause.
    void joinNow(const std::string& code);
    void joinAfter(Clock::time_point when, std::string code);
    // The guard hears how a join it let through ended.
    void finishJoin(bool miss);
    void queue(Kind kind, std::shared_ptr<const std::string> payload, websocket::close_reason reason = {},
               Clock::time_point received = {});
    void pump();
    // A watcher behind is sent the next piece of the game so far once what it was sent is out.
    void catchUp();
    // It reads nothing of what it is sent: it is as good as lost.
    void dropUnread();
    void abort();
    void gone();

    std::shared_ptr<ServerState> keep_; // outlives every player, whatever order the ends come in
    ServerState& server_;
    // On the bare socket: the WebSocket layer keeps its own time limit for the close, and nothing else
    // here needs one per operation.
    websocket::stream<RelaySocket> ws_;
    ConnectionTicket ticket_;
    std::string address_;
    AddressHold connection_, roomMade_;
    bool addressRefused_ = false, rateRefused_ = false;
    std::optional<std::string> roomAsked_;  // the room the request named (/ws?room=CODE)
    std::optional<std::string> token_;      // a seat's token, to take it back: never logged
    uint64_t have_ = 0;                     // and how many of the partner's messages the player has
    std::optional<uint64_t> mine_;          // and of its own, when it lost them (a page reloaded)
    std::optional<std::string> watchAsked_; // the watch code the request named (/ws?watch=CODE)
    bool watching_ = false;                 // a watcher, seated as no seat
    bool rollsBack_ = false;                // its hello said "rollback": true
    bool behind_ = false;                   // a watcher not yet sent the whole of the game so far
    uint64_t behindBy_ = 0;                 // and the bytes of its game that came since, not handed yet
    State state_ = State::Opening;
    std::shared_ptr<Room> room_;
    int seat_ = 0;
    Clock::time_point opened_, lastFrame_, tokensAt_, lastDue_;
    double tokens_ = 0;
    bool joinPending_ = false;
    beast::flat_buffer in_;
    std::deque<Outgoing> out_;
    size_t queuedBytes_ = 0;
    size_t backlog_bytes_ = 0; // sent at once by the room, and not held against the connection
    bool writing_ = false, timerArmed_ = false;
    Timer sendTimer_, joinTimer_;
};

} // namespace server
