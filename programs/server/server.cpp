// The server on one thread of Asio: HTTP for the page's files and WebSocket for the rooms on one port.
// A room seats its maker (seat 1) and one joiner (seat 2), measures both round trips with pings, tells
// both the start, and from then on relays every binary frame verbatim to the partner; it keeps nothing of
// the game. Every limit a client meets ends its connection with a close code and a reason.
#include "server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <optional>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "control.h"
#include "guesses.h"
#include "page_files.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// One thread and one io_context: its own executor type, not the type-erased default, which costs a copy
// and a destruction of a wrapped executor for every operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
using HttpStream = beast::basic_stream<tcp, Executor>;

namespace {

// Sent 20 ms apart, ten pings leave within about 180 ms; the timer then waits up to 5 s for the
// last pongs. The number also sizes the arrays in Room and bounds the number a pong may carry.
constexpr int pingsPerSeat = 10;
constexpr milliseconds pingInterval{20};
constexpr milliseconds measureTimeout{5'000};
// Sent to both players in the start message. The server does not wait for it to pass: binary
// messages are relayed from the moment the room has started.
constexpr int countdown_ms = 3'000;
// What a seat that answered no ping at all counts as: the longest input delay.
constexpr int64_t unansweredRtt_us = 1'000'000;
// A connection that does not read what it is sent is dropped once this much waits for it.
constexpr size_t maxQueuedBytes = 2 * 1024 * 1024;
// Connections past the limit are still answered with a refusal, up to this many at once.
constexpr uint32_t refusalSlots = 64;
// Time limits are checked only this often, so a player may outstay one by about 100 ms.
constexpr milliseconds sweepInterval{100};
// How long the closes may take after shutdown() before the loop is stopped regardless.
constexpr milliseconds shutdownGrace{2'000};
// Covers a whole response, not a single write: a client that takes longer to fetch a file loses
// the connection.
constexpr milliseconds responseTimeout{60'000};

// UTC, for the log only. Intervals are measured with the steady clock, which a change of the
// system time does not move.
std::string wallClock() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Rounds down to a tenth: 1,250 ms gives 12 tenths.
std::string seconds(Clock::duration duration) {
    auto tenths_s = std::chrono::duration_cast<milliseconds>(duration).count() / 100;
    return tenths(tenths_s) + " s";
}

// The line is built first and written in one call, so that its parts do not reach the log
// separately.
void logLine(const std::string& line) {
    std::string text = "facetoface-server: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The address a guesser is known by: an IPv4 address, or an IPv6 address's /64, which one holder
// usually has whole.
std::string addressKey(const asio::ip::address& address) {
    // An IPv4 client may appear in mapped form on an IPv6 socket. Unwrapping it gives it the same
    // key as a plain IPv4 address; otherwise all mapped addresses would share one /64 and one
    // count of misses.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return addressKey(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    if (address.is_v4()) return address.to_string();
    auto bytes = address.to_v6().to_bytes();
    // Zeroes the last 8 of the 16 bytes, so that addresses differing only there share one entry in
    // the guard.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

class Player;

// Two seats and what is measured for them. The phase only moves forward, through Waiting,
// Measuring and Started, and may go to Ended from each of these. Room and Player hold each other
// by shared_ptr while seated; endRoom() breaks that ring, and without it neither would be freed.
struct Room {
    uint64_t serial = 0;
    std::string code;
    enum class Phase { Waiting, Measuring, Started, Ended } phase = Phase::Waiting;
    // Set in makeRoom(), measure() and begin(); seated and started mean something only once the
    // phase has got that far.
    Clock::time_point made, seated, started;
    std::string madeWall;
    std::array<std::shared_ptr<Player>, 2> seats;
    std::array<std::array<Clock::time_point, pingsPerSeat>, 2> pingSent{};
    // 0 stands for a ping not answered yet, which is why pong() stores at least 1.
    std::array<std::array<int64_t, pingsPerSeat>, 2> rtt_us{};
    std::array<int, 2> pongs{};
    // Also the number the next ping will carry.
    int pingsSent = 0;
    Start start;
    // Made in measure(), so it is null while the maker waits alone.
    std::unique_ptr<Timer> timer;

    // The room as its log line names it: never its whole code, which is its key.
    std::string name() const { return "room " + std::to_string(serial) + " (" + code.substr(0, 2) + "...)"; }
};

} // namespace

// Holds what the connections share and decides for the rooms. accept() hands connections to an
// HttpSession, which may turn into a Player; a Player's messages come back here as makeRoom(),
// join() and pong(). sweep() enforces the time limits and shutdown() ends it all. Handlers run on
// the one io_context thread, so nothing is locked, and they keep this object alive through
// shared_ptr.
class ServerState : public std::enable_shared_from_this<ServerState> {
  public:
    ServerState(asio::io_context& io, const Options& options, std::string pageRoot)
        : io(io), options(options), limits(options.limits), pageRoot(std::move(pageRoot)),
          acceptor(io.get_executor()), sweepTimer(io.get_executor()), guard(limits),
          random(std::random_device{}()) {}

    void accept();
    void sweep();
    void shutdown();
    // Called whenever a player goes; it acts only after shutdown() has begun.
    void stopWhenDone();

    void makeRoom(const std::shared_ptr<Player>& player);
    void join(const std::shared_ptr<Player>& player, const std::string& code);
    void measure(const std::shared_ptr<Room>& room);
    // Takes a weak_ptr, so that a waiting ping timer does not keep an ended room alive.
    void ping(const std::weak_ptr<Room>& room);
    void pong(Room& room, int seat, int n);
    void begin(Room& room);
    // A seated player went (left: closed the connection normally): the partner is told, the room ends.
    void seatGone(const std::shared_ptr<Room>& room, int seat, bool left, const std::string& why);
    // The caller must hold a shared_ptr to the room: the map and the seats let go of theirs here,
    // and the room is still used while they do.
    void endRoom(Room& room, const std::string& why);

    // Drawn in microseconds: 100 ms with a jitter of 30 gives 70,000 to 130,000. The command line
    // keeps the jitter at or below the delay, so the sum is not negative.
    Clock::duration frameDelay() {
        const RelayDelay& relay = options.relayDelay;
        if (relay.delay_ms == 0) return Clock::duration::zero();
        std::uniform_int_distribution<int64_t> spread(-int64_t{relay.jitter_ms} * 1000,
                                                      int64_t{relay.jitter_ms} * 1000);
        return std::chrono::microseconds(int64_t{relay.delay_ms} * 1000 + spread(random));
    }

    asio::io_context& io;
    // A reference, as is limits: the Options must outlive this state.
    const Options& options;
    const Limits& limits;
    // Empty when there is no page to serve; the rooms work all the same.
    std::string pageRoot;
    Acceptor acceptor;
    Timer sweepTimer;
    // Built from limits, so it must stay declared after it.
    GuessGuard guard;
    std::mt19937_64 random;
    // Changed by ConnectionTicket alone: connections within the limit, and those let in only to be
    // refused.
    uint32_t connections = 0, refusing = 0;
    uint64_t roomsMade = 0;
    bool stopping = false;
    Clock::time_point stopDeadline;
    // Keyed by the room code. An entry lives from makeRoom() to endRoom().
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms;
    // Plain pointers: a Player enters itself when built and leaves when destroyed. Code that keeps
    // one beyond a loop must take shared_from_this().
    std::unordered_set<Player*> players;
    std::unordered_set<Socket*> httpSockets;
    Clock::time_point lastForget;
};

namespace {

// One open connection, counted against the limit for as long as it lives.
class ConnectionTicket {
  public:
    // Remembers which of the two counters it raised, so that the destructor lowers the same one.
    ConnectionTicket(ServerState& state, bool refusal) : state_(&state), refusal_(refusal) {
        ++(refusal ? state.refusing : state.connections);
    }
    // The ticket moved from loses its state pointer and counts nothing when destroyed. That lets
    // an HttpSession pass its ticket to a Player without the connection counting twice or dropping
    // out of the count in between.
    ConnectionTicket(ConnectionTicket&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), refusal_(other.refusal_) {}
    ConnectionTicket& operator=(ConnectionTicket&&) = delete;
    ~ConnectionTicket() {
        if (state_) --(refusal_ ? state_->refusing : state_->connections);
    }
    bool refusal() const { return refusal_; }

  private:
    ServerState* state_;
    bool refusal_;
};

using Request = http::request<http::empty_body>;

// The socket under a player's WebSocket. The relay writes a partner's frame straight into it when nothing
// else is on its way (one system call, no queue, no copy); should the kernel take only part of the frame,
// the rest goes out before anything the WebSocket layer writes, so that no frame is ever cut by another
// (a pong or a close that layer sends of its own accord among them).
class RelaySocket {
  public:
    using executor_type = Executor;
    using next_layer_type = Socket;
    using lowest_layer_type = Socket::lowest_layer_type;

    explicit RelaySocket(Socket&& socket) : socket_(std::move(socket)), restSent_(socket_.get_executor()) {
        // Never expires by itself: a wait on it ends through cancel(), when the rest of a frame is
        // out.
        restSent_.expires_at(Timer::time_point::max());
    }

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    Socket& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

    template <class Buffers, class Handler> auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler> auto async_write_some(const Buffers& buffers, Handler&& handler) {
        // The composed operation first calls WriteAfterRest without arguments, then again after a
        // wait or a write; the overloads tell the three apart.
        return asio::async_compose<Handler, void(beast::error_code, size_t)>(
            WriteAfterRest<Buffers>{*this, buffers}, handler, socket_);
    }

    // Bytes of a frame the kernel has not taken yet.
    size_t waiting() const { return rest_.size(); }

    // Writes the whole binary message as one frame if nothing else is being written: true once it is the
    // kernel's (or its rest is on its way, kept alive by keep), false if nothing of it was written.
    bool writeFrame(asio::const_buffer payload, std::shared_ptr<void> keep) {
        // A running write of the WebSocket layer, or an unsent rest, could otherwise get this
        // frame into its middle.
        if (writes_ > 0 || !rest_.empty()) return false;
        // Two bytes, and up to eight more for the length.
        std::array<uint8_t, 10> header{};
        size_t headerSize = frameHeader(payload.size(), header);
        // Header and payload go out in one call without being joined in a buffer. iovec has no
        // const form, but sendmsg() only reads the payload.
        std::array<iovec, 2> parts{iovec{header.data(), headerSize},
                                   iovec{const_cast<void*>(payload.data()), payload.size()}};
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = parts.size();
        ssize_t sent = 0;
        // Does not wait for room in the send buffer, since that would hold up every room on this
        // thread, and raises no SIGPIPE on a broken connection.
        do
            sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        // Nothing went (a full buffer, a broken connection): the usual write finds out the same.
        if (sent <= 0) return false;
        // A 200-byte payload has a 4-byte header. If the kernel takes 1 byte, 3 header bytes and
        // the whole payload become the rest; if it takes 104, the header is out and the last 100
        // payload bytes remain.
        auto taken = static_cast<size_t>(sent);
        if (taken == headerSize + payload.size()) return true;
        if (taken < headerSize) {
            rest_.assign(reinterpret_cast<const char*>(header.data()) + taken, headerSize - taken);
            taken = headerSize;
        }
        rest_.append(static_cast<const char*>(payload.data()) + (taken - headerSize),
                     payload.size() - (taken - headerSize));
        // rest_ must not change until this write ends, and keep holds the owner so that this is
        // still valid in the handler. The rest is a copy because the payload is the caller's
        // buffer, which is free for reuse after the call.
        asio::async_write(socket_, asio::buffer(rest_),
                          [this, keep = std::move(keep)](beast::error_code error, size_t) {
                              // Written or not, it is done with: a failed write leaves a connection that
                              // cannot carry another frame, as any failed write does.
                              rest_.clear();
                              // Closing the socket also makes the player's pending read fail,
                              // which leads to gone().
                              if (error) {
                                  beast::error_code ignored;
                                  socket_.close(ignored);
                              }
                              // Wakes the writes that wait. rest_ must be cleared before this, or
                              // they would wait again.
                              restSent_.cancel();
                          });
        return true;
    }

    // An unmasked, unfragmented binary frame's header: as short as the length allows.
    static size_t frameHeader(size_t length, std::array<uint8_t, 10>& header) {
        // The final-fragment bit together with the opcode for binary data.
        header[0] = 0x82;
        if (length <= 125) {
            header[1] = static_cast<uint8_t>(length);
            return 2;
        }
        // Lengths from 126 to 65,535 take two more bytes and longer ones eight: 300 is written as
        // 126, 0x01, 0x2C.
        size_t bytes = length <= 0xFFFF ? 2 : 8;
        header[1] = bytes == 2 ? 126 : 127;
        // Highest byte first, as the protocol wants it.
        for (size_t i = 0; i < bytes; ++i)
            header[2 + i] = static_cast<uint8_t>(length >> (8 * (bytes - 1 - i)));
        return 2 + bytes;
    }

  private:
    // A write of the WebSocket layer's: it waits for the rest of a frame written directly, then goes.
    template <class Buffers> struct WriteAfterRest {
        RelaySocket& socket;
        Buffers buffers;

        template <class Self> void operator()(Self& self) {
            // Counted before a possible wait, so that writeFrame() starts no new frame while this
            // write is still waiting.
            ++socket.writes_;
            next(self);
        }
        // Called when the wait ends. The error is only the cancellation that announces the rest is
        // out, so it is dropped and rest_ is looked at again.
        template <class Self> void operator()(Self& self, beast::error_code) { next(self); }
        template <class Self> void operator()(Self& self, beast::error_code error, size_t written) {
            // Lowered before complete(), so that a frame sent from the handler already finds the
            // socket free.
            --socket.writes_;
            self.complete(error, written);
        }
        template <class Self> void next(Self& self) {
            if (!socket.rest_.empty()) return socket.restSent_.async_wait(std::move(self));
            socket.socket_.async_write_some(buffers, std::move(self));
        }
    };

    Socket socket_;
    // Cancelled whenever the rest of a frame is out: the WebSocket layer's writes wait on it.
    Timer restSent_;
    std::string rest_;
    // Writes of the WebSocket layer begun and not finished, those waiting for a rest included.
    int writes_ = 0;
};

// Beast finds this overload through the argument's namespace when it tears a WebSocket down; the
// plain socket underneath does the work.
template <class Handler> void async_teardown(beast::role_type role, RelaySocket& socket, Handler&& handler) {
    websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

// One WebSocket client. Reading runs in a chain of read(), onRead() and then onText() or
// onBinary(), with one read pending at a time. Outgoing messages pass through queue() and pump(),
// one write at a time, unless relay() can go straight to the socket. The state goes from Opening
// to AwaitingHello and on to Seated, by way of Joining when a room code was given, and ends in
// Gone, through Closing if the server sends a close. Pending handlers hold a shared_ptr, which
// keeps the object alive.
class Player : public std::enable_shared_from_this<Player> {
  public:
    enum class State { Opening, AwaitingHello, Joining, Seated, Closing, Gone };

    Player(std::shared_ptr<ServerState> state, Socket&& stream, ConnectionTicket ticket, std::string address)
        : keep_(std::move(state)), server_(*keep_), ws_(std::move(stream)), ticket_(std::move(ticket)),
          address_(std::move(address)), sendTimer_(keep_->io.get_executor()),
          joinTimer_(keep_->io.get_executor()) {
        server_.players.insert(this);
    }
    ~Player() { server_.players.erase(this); }

    // Call it once, on a player already held by a shared_ptr, because the handlers started here
    // use shared_from_this().
    void start(Request request) {
        opened_ = lastFrame_ = tokensAt_ = Clock::now();
        tokens_ = server_.limits.messageBurst;
        websocket::stream_base::timeout timeout{};
        // Covers the opening and the closing handshake, so a client that does not answer a close
        // is not waited for without end. Idle time is left to sweep(), which has a limit for each
        // situation.
        timeout.handshake_timeout = std::chrono::seconds(5);
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        ws_.read_message_max(0); // the size is held to the limit as the message comes in
        ws_.auto_fragment(false);
        // Runs inside a read when a ping, pong or close comes in. All three count as a sign of
        // life, and a ping also costs a token, so that a flood of pings meets the same limit as
        // messages. Capturing plain this is enough, as the callback is kept in ws_, a member.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            lastFrame_ = Clock::now();
            if (kind == websocket::frame_type::ping && !takeToken(lastFrame_) && state_ != State::Closing) {
                // Not from inside the read: the close goes out once it has returned.
                asio::post(server_.io,
                           [self = shared_from_this()] { self->refuse(4003, "too many messages"); });
            }
        });
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
            if (error) return self->gone();
            // Even a client to be refused gets its handshake first, since a close code and a
            // reason can travel only over an open WebSocket.
            if (self->ticket_.refusal()) {
                self->state_ = State::AwaitingHello;
                self->refuse(4007, "too many connections");
            } else if (self->server_.stopping) {
                self->state_ = State::AwaitingHello;
                self->refuse(1001, "server shutting down");
            } else {
                self->state_ = State::AwaitingHello;
            }
            // Reading starts even after a refusal: the client's answering close arrives through a
            // read, whose end leads to gone().
            self->read();
        });
    }

    State state() const { return state_; }
    Clock::time_point opened() const { return opened_; }
    Clock::time_point lastFrame() const { return lastFrame_; }
    void heard() { lastFrame_ = Clock::now(); }
    const std::shared_ptr<Room>& room() const { return room_; }

    void seat(const std::shared_ptr<Room>& room, int seat) {
        room_ = room;
        seat_ = seat;
        state_ = State::Seated;
        // Seats count from 0 inside the server and from 1 in messages and log lines.
        sendText(seatedMessage(room->code, seat + 1));
    }
    // The room is over for this player: it is no longer told anything of it.
    void unseat() {
        room_.reset();
        // A player that is closing keeps its state; only a seated one steps back.
        if (state_ == State::Seated) state_ = State::AwaitingHello;
    }

    void sendText(std::string text) {
        queue(Kind::Text, std::make_shared<const std::string>(std::move(text)));
    }
    // A partner's binary message, relayed: straight into the socket when nothing waits before it.
    void relay(asio::const_buffer bytes) {
        // The direct way is taken only when nothing is queued or being written, which keeps
        // messages in order, and only without a relay delay. When writeFrame() returns false
        // nothing of the message has gone, so queueing all of it sends no byte twice.
        if (state_ == State::Seated && out_.empty() && !writing_ &&
            server_.options.relayDelay.delay_ms == 0 && ws_.is_open() &&
            ws_.next_layer().writeFrame(bytes, shared_from_this()))
            return;
        // Copied, because the bytes lie in the partner's read buffer, which is cleared after this
        // call.
        queue(Kind::Binary,
              std::make_shared<const std::string>(static_cast<const char*>(bytes.data()), bytes.size()));
    }

    // Ends this player's connection with the code and reason; a room it sits in learns at once.
    void refuse(uint16_t code, std::string reason) {
        // A second refusal changes nothing: the first code and reason stand.
        if (state_ == State::Closing || state_ == State::Gone) return;
        // Comes before close(), which drops room_; afterwards the partner could not be told.
        leaveRoom(false, "seat " + std::to_string(seat_ + 1) + " " + reason);
        close(code, std::move(reason));
    }
    // Ends this player's connection after the partner went: the room has ended already.
    void close(uint16_t code, std::string reason) {
        if (state_ == State::Closing || state_ == State::Gone) return;
        room_.reset();
        // From here on queue() takes nothing but the close.
        state_ = State::Closing;
        // A join given up before its code was looked up is settled as no miss; without this it
        // would stay pending in the guard.
        finishJoin(false);
        // Queued behind what already waits, so that a notice such as partner-left goes out before
        // the close.
        queue(Kind::Close, nullptr,
              websocket::close_reason(static_cast<websocket::close_code>(code), reason));
    }
    // The server is stopping: the close goes out now, ahead of anything still waiting.
    void closeNow(uint16_t code, const std::string& reason) {
        // No WebSocket is open yet that could carry a close.
        if (state_ == State::Opening) return abort();
        if (state_ == State::Closing || state_ == State::Gone) return;
        room_.reset();
        // The front message stays while it is being written: its bytes are in use, and the write
        // handler pops it.
        while (out_.size() > (writing_ ? 1 : 0))
            out_.pop_back();
        state_ = State::Closing;
        finishJoin(false);
        // A zero due time means at once, whatever the relay delay; that is why this does not go
        // through queue().
        Outgoing close{Clock::time_point{}, Kind::Close, nullptr,
                       websocket::close_reason(static_cast<websocket::close_code>(code), reason)};
        out_.push_back(std::move(close));
        pump();
    }
    // Drops the connection without a close frame. The state is left alone: the pending read or
    // handshake fails, and its handler calls gone().
    void abort() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

    // A join that waited for the guess guard goes on now.
    void joinAfter(Clock::time_point when, std::string code) {
        // In this state the hello time limit no longer applies, and a further text message is
        // refused, since onText() accepts a hello only in AwaitingHello.
        state_ = State::Joining;
        joinPending_ = true;
        joinTimer_.expires_at(when);
        joinTimer_.async_wait([self = shared_from_this(), code = std::move(code)](beast::error_code error) {
            // The player may have been closed during the wait; its join has then been settled
            // already.
            if (error || self->state_ != State::Joining) return;
            self->server_.join(self, code);
        });
    }
    // The guard hears how a join it let through ended.
    void finishJoin(bool miss) {
        // The flag makes an admitted join settle once, whichever path ends it. A player that never
        // passed the guard reports nothing.
        if (!joinPending_) return;
        joinPending_ = false;
        server_.guard.answered(address_, miss, Clock::now());
    }
    const std::string& address() const { return address_; }

  private:
    enum class Kind { Text, Binary, Close };
    // payload is null for a close, and reason matters only there.
    struct Outgoing {
        Clock::time_point due;
        Kind kind;
        std::shared_ptr<const std::string> payload;
        websocket::close_reason reason;
    };

    // A token bucket: it refills with time at messagesPerSecond up to messageBurst, and a message
    // takes one token. With 200 a second and room for 400, 400 messages may come at once, and an
    // empty bucket lets one more through after 5 ms.
    bool takeToken(Clock::time_point now) {
        double elapsed_s = std::chrono::duration<double>(now - tokensAt_).count();
        // Moved on even when the message is then refused, because the time up to now is credited
        // just below and must not count twice.
        tokensAt_ = now;
        tokens_ = std::min<double>(server_.limits.messageBurst,
                                   tokens_ + elapsed_s * server_.limits.messagesPerSecond);
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

    void leaveRoom(bool left, const std::string& why) {
        if (!room_) return;
        // room_ is emptied before seatGone(), so that nothing this call sets off can report the
        // seat again. The local pointer keeps the room alive while it is being ended.
        std::shared_ptr<Room> room = std::move(room_);
        room_.reset();
        server_.seatGone(room, seat_, left, why);
    }

    void read() {
        // Takes at most 16 KiB at a time, so that onRead() can check the size while a message is
        // still arriving. With the default limit, in_ holds no more than 140,000 + 16,384 bytes.
        ws_.async_read_some(in_, 16 * 1024, [self = shared_from_this()](beast::error_code error, size_t) {
            self->onRead(error);
        });
    }

    void onRead(beast::error_code error) {
        if (error) {
            // A close frame of the player's own with a normal code is a player who left; anything else
            // (a broken connection, a protocol error, a refusal of ours) is a player lost.
            bool left = false;
            if (error == websocket::error::closed && state_ != State::Closing) {
                auto code = ws_.reason().code;
                left = code == websocket::close_code::normal || code == websocket::close_code::going_away ||
                       code == websocket::close_code::none;
            }
            // Does nothing for a player without a room, such as one the server has refused.
            leaveRoom(left, "seat " + std::to_string(seat_ + 1) + (left ? " left" : " lost"));
            return gone();
        }
        lastFrame_ = Clock::now();
        // What comes after the server's close is thrown away but still read, in order to reach the
        // client's own close.
        if (state_ == State::Closing) {
            in_.clear();
            return read();
        }
        // Checked on every part, before the message is complete; waiting for its end would let it
        // grow without bound.
        if (in_.size() > server_.limits.frameBytes) {
            in_.clear();
            refuse(1009, "message too big");
            return read();
        }
        // Tokens are taken for whole messages, so the parts of one cost nothing until the last has
        // come.
        if (!ws_.is_message_done()) return read();
        if (!takeToken(lastFrame_)) {
            in_.clear();
            refuse(4003, "too many messages");
            return read();
        }
        if (ws_.got_text())
            onText(beast::buffers_to_string(in_.data()));
        else
            onBinary();
        in_.clear();
        read();
    }

    void onText(const std::string& text) {
        auto message = parseFlatObject(text);
        // Must not be called unless message holds a value; the type check below returns before the
        // later uses if it does not.
        auto field = [&](const char* name) -> const JsonValue* {
            auto found = message->find(name);
            return found == message->end() ? nullptr : &found->second;
        };
        const JsonValue* type = message ? field("type") : nullptr;
        if (!type || type->kind != JsonValue::Kind::String) return refuse(4006, "bad message");
        if (state_ == State::AwaitingHello && type->text == "hello") {
            const JsonValue* version = field("version");
            // A version that is not a number is a malformed message (4006); a missing or different
            // one is a mismatch (4000).
            if (version && version->kind != JsonValue::Kind::Number) return refuse(4006, "bad message");
            if (!version || version->number != protocolVersion)
                return refuse(4000, "protocol version mismatch: this server speaks version 1");
            const JsonValue* room = field("room");
            // A hello without a room asks for a new one. It never reaches the guard, as no code is
            // guessed.
            if (!room) return server_.makeRoom(shared_from_this());
            if (room->kind != JsonValue::Kind::String) return refuse(4006, "bad message");
            GuessGuard::Decision decision = server_.guard.join(address_, Clock::now());
            // True only for the first refusal of a spell, so repeated attempts do not fill the
            // log.
            if (decision.newlyRefused)
                logLine(address_ + " gave too many wrong room codes: its joins are refused for now");
            if (decision.refused) return refuse(4008, "too many wrong room codes: wait a minute");
            // Set before both ways on, because the guard counts this join as pending until
            // finishJoin().
            joinPending_ = true;
            if (decision.answerAt <= Clock::now()) {
                state_ = State::Joining;
                return server_.join(shared_from_this(), room->text);
            }
            return joinAfter(decision.answerAt, room->text);
        }
        if (state_ == State::Seated && type->text == "pong") {
            const JsonValue* n = field("n");
            if (!n || n->kind != JsonValue::Kind::Number) return refuse(4006, "bad message");
            // The range is checked before the number is cast to int and used as an index. A number
            // outside it is ignored, not refused.
            if (room_ && n->number >= 0 && n->number < pingsPerSeat)
                server_.pong(*room_, seat_, static_cast<int>(n->number));
            return;
        }
        refuse(4006, "bad message");
    }

    void onBinary() {
        // Binary messages are relayed only in a started room; one that comes earlier ends the
        // sender's connection.
        if (state_ != State::Seated || !room_ || room_->phase != Room::Phase::Started)
            return refuse(4006, "bad message");
        // The seats are 0 and 1, so 1 - seat_ is the other one.
        const std::shared_ptr<Player>& partner = room_->seats[1 - seat_];
        if (partner) partner->relay(in_.data());
    }

    void queue(Kind kind, std::shared_ptr<const std::string> payload, websocket::close_reason reason = {}) {
        // A closing player takes nothing but its close, so that no message is queued behind it.
        if (state_ == State::Gone || (state_ == State::Closing && kind != Kind::Close)) return;
        // Without a relay delay every frame is due at once (and the clock is not read for it).
        Clock::time_point due{};
        // With 100 +- 30 ms, a frame queued at 0 may draw 130 and be due at 130. One queued at 10
        // that draws 70 would be due at 80, and is held until 130 as well.
        if (server_.options.relayDelay.delay_ms > 0) {
            // Every frame keeps its place, whatever delay each draws.
            due = std::max(Clock::now() + server_.frameDelay(), lastDue_);
            lastDue_ = due;
        }
        queuedBytes_ += payload ? payload->size() : 0;
        // The part of a direct frame the kernel has not taken counts too, since it also waits for
        // the client to read.
        if (queuedBytes_ + ws_.next_layer().waiting() > maxQueuedBytes) {
            // It reads nothing of what it is sent: it is as good as lost.
            leaveRoom(false, "seat " + std::to_string(seat_ + 1) + " lost: it read nothing");
            return abort();
        }
        out_.push_back(Outgoing{due, kind, std::move(payload), std::move(reason)});
        pump();
    }

    // Starts the next write if none is running. The write handler calls it again, so the queue
    // empties itself, and the WebSocket never gets two message writes at once, which Beast does
    // not allow.
    void pump() {
        if (writing_ || out_.empty() || state_ == State::Gone) return;
        Outgoing& head = out_.front();
        if (head.due != Clock::time_point{} && head.due > Clock::now()) {
            // The armed timer already waits for this message: new ones join at the back, and their
            // due times never go down.
            if (timerArmed_) return;
            timerArmed_ = true;
            sendTimer_.expires_at(head.due);
            sendTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
                self->timerArmed_ = false;
                if (!error) self->pump();
            });
            return;
        }
        writing_ = true;
        if (head.kind == Kind::Close) {
            ws_.async_close(head.reason, [self = shared_from_this()](beast::error_code error) {
                self->writing_ = false;
                // Nothing may follow a close. The rest of the ending comes from the pending read,
                // whose failure calls gone().
                self->out_.clear();
                if (error) self->abort();
            });
            return;
        }
        // Sets the type of the message written next, so it belongs right before the write.
        ws_.binary(head.kind == Kind::Binary);
        // The payload stays in place during the write: the front entry is popped only in the
        // handler, and adding to the back of a deque does not move it.
        ws_.async_write(asio::buffer(*head.payload),
                        [self = shared_from_this()](beast::error_code error, size_t) {
                            self->writing_ = false;
                            if (self->out_.empty()) return;
                            self->queuedBytes_ -= self->out_.front().payload->size();
                            self->out_.pop_front();
                            if (error) return self->abort();
                            self->pump();
                        });
    }

    void gone() {
        if (state_ == State::Gone) return;
        finishJoin(false);
        // Must be set before stopWhenDone() looks at the players, or the last one would hold up
        // the end.
        state_ = State::Gone;
        room_.reset();
        // The cancelled waits let go of the shared_ptr in their handlers, so that the player can
        // be freed now and not when the timers would have run out.
        sendTimer_.cancel();
        joinTimer_.cancel();
        abort();
        server_.stopWhenDone();
    }

    std::shared_ptr<ServerState> keep_; // outlives every player, whatever order the ends come in
    ServerState& server_;
    // On the bare socket: the WebSocket layer keeps its own time limit for the close, and nothing else
    // here needs one per operation.
    websocket::stream<RelaySocket> ws_;
    ConnectionTicket ticket_;
    std::string address_;
    State state_ = State::Opening;
    std::shared_ptr<Room> room_;
    int seat_ = 0;
    Clock::time_point opened_, lastFrame_, tokensAt_, lastDue_;
    double tokens_ = 0;
    bool joinPending_ = false;
    beast::flat_buffer in_;
    std::deque<Outgoing> out_;
    size_t queuedBytes_ = 0;
    bool writing_ = false, timerArmed_ = false;
    Timer sendTimer_, joinTimer_;
};

// Answers one connection's requests in turn: read(), onRequest(), a response through send(), and
// read() again if the connection is kept alive. A WebSocket upgrade on /ws ends the session and
// hands its socket and ticket to a Player. Only the pending handler holds the session, so it is
// destroyed once it starts nothing new.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(std::shared_ptr<ServerState> state, Socket&& socket, ConnectionTicket ticket)
        : keep_(std::move(state)), server_(*keep_), stream_(std::move(socket)), ticket_(std::move(ticket)) {
        // The pointer stays valid for the session's whole life, as stream_ is a member. shutdown()
        // closes these sockets, which ends sessions still waiting for a request.
        server_.httpSockets.insert(&stream_.socket());
    }
    ~HttpSession() { server_.httpSockets.erase(&stream_.socket()); }

    void read() {
        // A Beast parser takes in one message only, so a new one is made per request. buffer_ is
        // kept, as it may already hold the start of the next.
        parser_.emplace();
        // A head larger than 8 KiB makes the read fail and is answered as a bad request.
        parser_->header_limit(8 * 1024);
        stream_.expires_after(milliseconds(server_.limits.requestTimeout_ms));
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code error, size_t) { self->onRequest(error); });
    }

  private:
    void onRequest(beast::error_code error) {
        // These end without a response: the time ran out, the client closed, or the operation was
        // cancelled, as by a shutdown.
        if (error == beast::error::timeout || error == http::error::end_of_stream ||
            error == asio::error::operation_aborted)
            return finish();
        // Not kept alive, since after a malformed request it is unknown where the next one begins.
        if (error) return respondText(http::status::bad_request, "bad request\n", false);
        Request& request = parser_->get();
        std::string_view target(request.target().data(), request.target().size());
        std::string_view path = target.substr(0, target.find('?'));
        // Comes before the checks for stopping and refusal, because a WebSocket client hears of
        // both through a close code in Player::start().
        if (websocket::is_upgrade(request)) {
            if (path != "/ws") return respondText(http::status::not_found, "not found\n", false);
            return upgrade(std::move(request));
        }
        if (server_.stopping) return respondText(http::status::service_unavailable, "shutting down\n", false);
        if (ticket_.refusal())
            return respondText(http::status::service_unavailable, "too many connections\n", false);
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            http::response<http::string_body> response{http::status::method_not_allowed, request.version()};
            response.set(http::field::allow, "GET, HEAD");
            return respond(std::move(response), "method not allowed\n", request.keep_alive());
        }
        if (path == "/ws")
            return respondText(http::status::upgrade_required, "this is the rooms' WebSocket\n",
                               request.keep_alive());
        serveFile(request);
    }

    void upgrade(Request request) {
        // The deadline is lifted before the socket leaves; from here on the player's own limits
        // apply.
        stream_.expires_never();
        // Must come before release_socket(), after which the stream has no peer to ask for.
        std::string address = peerAddress(request);
        auto player =
            std::make_shared<Player>(keep_, stream_.release_socket(), std::move(ticket_), std::move(address));
        player->start(std::move(request));
    }

    std::string peerAddress(const Request& request) {
        beast::error_code error;
        tcp::endpoint peer = stream_.socket().remote_endpoint(error);
        asio::ip::address address = peer.address();
        if (server_.options.trustForwardedFor) {
            auto forwarded = request.find("X-Forwarded-For");
            if (forwarded != request.end()) {
                std::string_view list(forwarded->value().data(), forwarded->value().size());
                // Without a comma rfind() gives npos, and npos + 1 is 0, so a single entry is
                // taken whole. The last entry is the one added by the nearest proxy; earlier ones
                // may have come with the client's request.
                std::string_view last = list.substr(list.rfind(',') + 1);
                while (!last.empty() && last.front() == ' ')
                    last.remove_prefix(1);
                while (!last.empty() && last.back() == ' ')
                    last.remove_suffix(1);
                // An entry that is not a plain address, such as a name, leaves the peer's own
                // address in use.
                auto given = asio::ip::make_address(std::string(last), error);
                if (!error) address = given;
            }
        }
        return addressKey(address);
    }

    void serveFile(const Request& request) {
        bool keepAlive = request.keep_alive();
        PagePath path = pagePath(std::string_view(request.target().data(), request.target().size()));
        if (path.outcome == PagePath::Outcome::BadRequest)
            return respondText(http::status::bad_request, "bad request\n", false);
        // Once opened, the descriptor belongs to this method until the file body takes it over, so
        // the early returns after the open close it first.
        int fd = -1;
        if (path.outcome == PagePath::Outcome::File && !server_.pageRoot.empty())
            fd = openPageFile(server_.pageRoot, path.relative);
        // A partner who opens a room's link in a browser learns why there is no page, and what does join.
        if (fd < 0 && server_.pageRoot.empty())
            return respondText(http::status::not_found,
                               "not found: this server holds the rooms of online play but not the web "
                               "page; join a room with facetoface --online and the room's link\n",
                               keepAlive);
        if (fd < 0) return respondText(http::status::not_found, "not found\n", keepAlive);
        struct stat status {};
        fstat(fd, &status);
        char tag[64];
        // Size and modification time in hex, within the quotes an ETag needs: a file of 4,096
        // bytes gets 1000 before the dash. The quotes also keep the search below from matching a
        // piece of a longer tag.
        std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(status.st_size),
                      static_cast<unsigned long long>(status.st_mtim.tv_sec) * 1'000'000'000ull +
                          static_cast<unsigned long long>(status.st_mtim.tv_nsec));
        auto headers = [&](auto& response) {
            response.set(http::field::content_type, contentType(path.relative));
            // Always asked again, and answered with 304 while unchanged: a new page (and a new service
            // worker) is seen at the next load, and an unchanged one costs a few bytes.
            response.set(http::field::cache_control, "no-cache");
            response.set(http::field::etag, tag);
            response.set("X-Content-Type-Options", "nosniff");
            response.keep_alive(keepAlive);
        };
        auto match = request.find(http::field::if_none_match);
        if (match != request.end()) {
            std::string_view tags(match->value().data(), match->value().size());
            // A search finds the tag within a list, and also in its weak form with W/ in front.
            if (tags == "*" || tags.find(tag) != std::string_view::npos) {
                close(fd);
                http::response<http::empty_body> response{http::status::not_modified, request.version()};
                headers(response);
                return send(std::move(response));
            }
        }
        // Answers as GET would, with the file's size as Content-Length, but sends no body.
        if (request.method() == http::verb::head) {
            close(fd);
            http::response<http::empty_body> response{http::status::ok, request.version()};
            headers(response);
            response.content_length(static_cast<uint64_t>(status.st_size));
            return send(std::move(response));
        }
        http::response<http::file_body> response{http::status::ok, request.version()};
        headers(response);
        beast::file file;
        // From here the file object owns the descriptor and closes it, on the error path too.
        file.native_handle(fd);
        beast::error_code error;
        response.body().reset(std::move(file), error);
        if (error) return respondText(http::status::internal_server_error, "cannot read\n", false);
        // Sets Content-Length from the file's size.
        response.prepare_payload();
        send(std::move(response));
    }

    void respondText(http::status status, std::string text, bool keepAlive) {
        http::response<http::string_body> response{status, parser_ ? parser_->get().version() : 11};
        respond(std::move(response), std::move(text), keepAlive);
    }
    void respond(http::response<http::string_body>&& response, std::string text, bool keepAlive) {
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set("X-Content-Type-Options", "nosniff");
        response.body() = std::move(text);
        response.keep_alive(keepAlive);
        response.prepare_payload();
        send(std::move(response));
    }

    template <class Body> void send(http::response<Body>&& response) {
        // The write refers to the message until it ends, so the handler holds a shared_ptr to it.
        auto message = std::make_shared<http::response<Body>>(std::move(response));
        stream_.expires_after(responseTimeout);
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message](beast::error_code error, size_t) {
                              // stopping is looked at again here, since a shutdown may have begun
                              // during the write.
                              if (error || !message->keep_alive() || self->server_.stopping)
                                  return self->finish();
                              self->read();
                          });
    }

    void finish() {
        beast::error_code ignored;
        stream_.socket().shutdown(Socket::shutdown_send, ignored);
        stream_.close();
    }

    std::shared_ptr<ServerState> keep_;
    ServerState& server_;
    HttpStream stream_;
    ConnectionTicket ticket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
};

} // namespace

// One accept is pending at a time, and its handler starts the next, unless the server is stopping.
void ServerState::accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code error, Socket socket) {
        // shutdown() closes the acceptor, which ends the pending accept with an error; without
        // this check that would arm the retry timer.
        if (self->stopping) return;
        if (error) {
            // Out of file descriptors, say: try again shortly rather than spin.
            auto pause = std::make_shared<Timer>(self->io.get_executor(), milliseconds(100));
            pause->async_wait([self, pause](beast::error_code) {
                if (!self->stopping) self->accept();
            });
            return;
        }
        beast::error_code ignored;
        // Turns off Nagle's algorithm, which would hold back small frames and add delay between
        // the players.
        socket.set_option(tcp::no_delay(true), ignored);
        bool over = self->connections >= self->limits.connections;
        // With the default limit, 4,096 connections are served, 64 more are told there are too
        // many, and those beyond are closed without a word.
        if (over && self->refusing >= refusalSlots) {
            socket.close(ignored);
        } else {
            // Nothing here keeps the session: the handler that read() starts holds it.
            std::make_shared<HttpSession>(self, std::move(socket), ConnectionTicket(*self, over))->read();
        }
        self->accept();
    });
}

void ServerState::makeRoom(const std::shared_ptr<Player>& player) {
    if (rooms.size() >= limits.rooms) return player->refuse(4007, "too many rooms");
    auto room = std::make_shared<Room>();
    // Draws again while the code is taken, since the code is the key in rooms.
    do
        room->code = makeRoomCode();
    while (rooms.count(room->code));
    room->serial = ++roomsMade;
    room->made = Clock::now();
    room->madeWall = wallClock();
    room->seats[0] = player;
    rooms.emplace(room->code, room);
    player->seat(room, 0);
}

void ServerState::join(const std::shared_ptr<Player>& player, const std::string& code) {
    // A malformed code is not looked up, but counts as a miss just as an unknown one does.
    auto found = isRoomCode(code) ? rooms.find(code) : rooms.end();
    // Must come before refuse(), whose close() settles a pending join as no miss; the wrong code
    // would then go uncounted.
    player->finishJoin(found == rooms.end());
    if (found == rooms.end()) return player->refuse(4002, "no such room");
    const std::shared_ptr<Room>& room = found->second;
    // A full or running room is no miss for the guard: the code was right.
    if (room->phase != Room::Phase::Waiting || room->seats[1]) return player->refuse(4001, "room full");
    room->seats[1] = player;
    player->seat(room, 1);
    measure(room);
}

void ServerState::measure(const std::shared_ptr<Room>& room) {
    room->phase = Room::Phase::Measuring;
    room->seated = Clock::now();
    // Silence is counted from here: the maker may have waited long and quietly for the partner.
    for (auto& seat : room->seats)
        seat->heard();
    room->timer = std::make_unique<Timer>(io.get_executor());
    ping(room);
}

// Runs at most eleven times for a room: ten rounds that send, and one after the long wait that
// begins the game with what has come in. If the last pong comes first, the phase has moved on and
// a call already on its way returns at once.
void ServerState::ping(const std::weak_ptr<Room>& weak) {
    auto room = weak.lock();
    if (!room || room->phase != Room::Phase::Measuring) return;
    if (room->pingsSent == pingsPerSeat) return begin(*room); // the pongs that never came
    int n = room->pingsSent++;
    // The time is taken anew for each seat, right before its ping, so that the work for the first
    // does not count in the second's round trip.
    for (int seat = 0; seat < 2; ++seat) {
        room->pingSent[seat][n] = Clock::now();
        room->seats[seat]->sendText(pingMessage(n));
    }
    // pingsSent has been raised already, so the long wait is set after the tenth ping.
    room->timer->expires_after(room->pingsSent < pingsPerSeat ? pingInterval : measureTimeout);
    room->timer->async_wait([self = shared_from_this(), weak](beast::error_code error) {
        if (!error) self->ping(weak);
    });
}

void ServerState::pong(Room& room, int seat, int n) {
    // Ignores a pong for a ping not yet sent, a second pong for the same ping and one that comes
    // after the start. So pongs counts each ping once, and the sum below can be relied on.
    if (room.phase != Room::Phase::Measuring || n >= room.pingsSent || room.rtt_us[seat][n] != 0) return;
    auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - room.pingSent[seat][n]);
    room.rtt_us[seat][n] = std::max<int64_t>(1, rtt.count());
    ++room.pongs[seat];
    // With all 20 pongs in, the start does not wait for the timer.
    if (room.pongs[0] == pingsPerSeat && room.pongs[1] == pingsPerSeat) begin(room);
}

void ServerState::begin(Room& room) {
    // Both the last pong and the timer lead here; the phase lets just one of them through.
    if (room.phase != Room::Phase::Measuring) return;
    room.phase = Room::Phase::Started;
    room.started = Clock::now();
    if (room.timer) room.timer->cancel();
    std::array<int64_t, 2> seatRtt_us{};
    for (int seat = 0; seat < 2; ++seat) {
        std::vector<int64_t> answered;
        for (int64_t rtt : room.rtt_us[seat])
            if (rtt != 0) answered.push_back(rtt);
        seatRtt_us[seat] = answered.size() == pingsPerSeat ? percentile95_us(answered) : unansweredRtt_us;
    }
    // One start is worked out from both round trips and sent to both seats, so that the two agree
    // on it.
    room.start = startFor(seatRtt_us[0], seatRtt_us[1]);
    for (auto& seat : room.seats)
        seat->sendText(startMessage(room.start, countdown_ms));
}

void ServerState::seatGone(const std::shared_ptr<Room>& room, int seat, bool left, const std::string& why) {
    if (room->phase == Room::Phase::Ended) return;
    // A copy, since endRoom() empties the seats.
    std::shared_ptr<Player> partner = room->seats[1 - seat];
    if (partner) {
        // Comes first, so that the partner, now without a room, cannot end this room a second time
        // should sending to it fail.
        partner->unseat();
        // Sent before close(), because a closing player takes no more messages.
        partner->sendText(left ? "{\"type\":\"partner-left\"}" : "{\"type\":\"partner-lost\"}");
        partner->close(left ? 4009 : 4010, left ? "partner left" : "partner lost");
    }
    // The seats are still filled at this point, so seats[1] tells whether anyone had joined.
    endRoom(*room, room->seats[1] ? why : "its maker went before anyone joined (" + why + ")");
}

void ServerState::endRoom(Room& room, const std::string& why) {
    if (room.phase == Room::Phase::Ended) return;
    // The line is put together before the phase becomes Ended, because its wording depends on how
    // far the room got.
    std::string line = room.name() + ": made " + room.madeWall;
    if (room.phase == Room::Phase::Waiting) {
        line += ", nobody joined";
    } else {
        line += ", seated 2 after " + seconds(room.seated - room.made);
        if (room.phase == Room::Phase::Started)
            line += ", started after " + seconds(room.started - room.seated) + " with round trip " +
                    tenths(room.start.rtt_tenths_ms) + " ms and delay " + std::to_string(room.start.delay);
        else
            line += ", never started";
    }
    line += ", ended after " + seconds(Clock::now() - room.made) + ": " + why;
    logLine(line);
    room.phase = Room::Phase::Ended;
    // The pending wait then ends with an error, and no further ping is sent.
    if (room.timer) room.timer->cancel();
    for (auto& seat : room.seats)
        if (seat) seat->unseat();
    room.seats = {};
    rooms.erase(room.code);
}

void ServerState::sweep() {
    // Armed anew in every run, so the sweep goes on until the loop is stopped. It also keeps
    // io.run() from returning for lack of work.
    sweepTimer.expires_after(sweepInterval);
    sweepTimer.async_wait([self = shared_from_this()](beast::error_code error) {
        if (error) return;
        self->sweep();
    });
    Clock::time_point now = Clock::now();
    struct Refusal {
        std::shared_ptr<Player> player;
        uint16_t code;
        const char* reason;
    };
    // Collected first and refused after the loop: a refusal may free a player, which then removes
    // itself from players, and that would upset the iteration. The shared_ptr keeps each one alive
    // until its turn.
    std::vector<Refusal> refusals;
    for (Player* player : players) {
        switch (player->state()) {
        case Player::State::AwaitingHello:
            // Counted from start(), so the time the WebSocket handshake took is part of it.
            if (now - player->opened() >= milliseconds(limits.helloTimeout_ms))
                refusals.push_back({player->shared_from_this(), 4004, "no hello in time"});
            break;
        case Player::State::Seated: {
            const std::shared_ptr<Room>& room = player->room();
            if (!room) break;
            // A maker alone may stay silent and is limited by the age of the room; once a partner
            // has joined, both are judged by their last frame.
            if (room->phase == Room::Phase::Waiting) {
                if (now - room->made >= milliseconds(limits.lonelyRoom_ms))
                    refusals.push_back({player->shared_from_this(), 4005, "idle"});
            } else if (now - player->lastFrame() >= milliseconds(limits.silence_ms)) {
                refusals.push_back({player->shared_from_this(), 4005, "idle"});
            }
            break;
        }
        // Opening and Closing fall under the WebSocket's own handshake timeout, and Joining ends
        // with its timer.
        default:
            break;
        }
    }
    // If both players of a room are due, refusing the first already closes the second, whose own
    // refusal then does nothing.
    for (Refusal& refusal : refusals)
        refusal.player->refuse(refusal.code, refusal.reason);
    // The guard goes through all its addresses, so this is done about once a second and not on
    // every sweep.
    if (now - lastForget >= std::chrono::seconds(1)) {
        guard.forget(now);
        lastForget = now;
    }
    // Players that have not finished their close by then are cut off.
    if (stopping && now >= stopDeadline) io.stop();
}

// The order matters: the rooms end first, so that closing a player does not report a lost partner
// to the other; then the players get their close, and the HTTP sockets are closed.
void ServerState::shutdown() {
    if (stopping) return;
    // Set before anything else, because handlers that run later look at it: no connection is
    // accepted any more, and a WebSocket whose handshake ends now is closed at once.
    stopping = true;
    stopDeadline = Clock::now() + shutdownGrace;
    beast::error_code ignored;
    acceptor.close(ignored);
    // A copy, because endRoom() erases from rooms; it also keeps each room alive while it is being
    // ended.
    std::vector<std::shared_ptr<Room>> open;
    for (auto& [code, room] : rooms)
        open.push_back(room);
    for (auto& room : open)
        endRoom(*room, "the server stopped");
    // Copied for the same reason: the set must not change under the loop, nor a player vanish
    // during its own close.
    std::vector<std::shared_ptr<Player>> everyone;
    for (Player* player : players)
        everyone.push_back(player->shared_from_this());
    for (auto& player : everyone)
        player->closeNow(1001, "server shutting down");
    for (Socket* socket : httpSockets)
        socket->close(ignored);
    // Stops at once if no player is left. Otherwise the last gone() does it, or the deadline in
    // sweep().
    stopWhenDone();
}

void ServerState::stopWhenDone() {
    if (!stopping) return;
    bool done = true;
    // A player that is Gone may stay in the set until its last handler lets go of it, so the state
    // is asked and not whether the set is empty.
    for (Player* player : players)
        if (player->state() != Player::State::Gone) done = false;
    if (done) io.stop();
}

Server::Server(asio::io_context& io, const Options& options, std::string pageRoot)
    : state_(std::make_shared<ServerState>(io, options, std::move(pageRoot))) {}

Server::~Server() = default;

// The calls here are the forms without an error_code, so a failure throws, for example when the
// port is taken.
tcp::endpoint Server::listen() {
    tcp::endpoint endpoint(asio::ip::make_address(state_->options.listenAddress), state_->options.listenPort);
    Acceptor& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol());
    // Lets a restarted server bind the port while connections of the last run still linger in the
    // system.
    acceptor.set_option(Acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    state_->lastForget = Clock::now();
    // This only sets up the first accept; no connection is handled until the caller runs the
    // io_context.
    state_->accept();
    state_->sweep();
    // Asked from the acceptor, because with port 0 the system has chosen the real one.
    return acceptor.local_endpoint();
}

void Server::shutdown() {
    state_->shutdown();
}

} // namespace server
