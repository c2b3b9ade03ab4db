// A player's WebSocket: see player_session.h.
#include "player_session.h"

#include <algorithm>

namespace server {

namespace {

// A connection that does not read what it is sent is dropped once this much waits for it.
constexpr size_t maxQueuedBytes = 2 * 1024 * 1024;
// What a connection's buffer keeps of its largest message once it is done with: the pictures, or anything
// up to the limit, held by thousands of connections would hold the server's memory.
constexpr size_t keptBuffer_bytes = 16 * 1024;
// A piece of the game so far, for a watcher come late: large enough that a two-hour game goes in some
// hundred writes, small enough to be made between two other rooms' messages.
constexpr size_t catchUpPiece_bytes = 64 * 1024;

} // namespace

Player::Player(std::shared_ptr<ServerState> state, Socket&& stream, ConnectionTicket ticket,
               std::string address, AddressHold connection, bool addressRefused)
    : keep_(std::move(state)), server_(*keep_), ws_(std::move(stream)), ticket_(std::move(ticket)),
      address_(std::move(address)), connection_(std::move(connection)), addressRefused_(addressRefused),
      sendTimer_(keep_->io.get_executor()), joinTimer_(keep_->io.get_executor()) {
    server_.players.insert(this);
    ws_.next_layer().onFrames = [this](size_t frames, Clock::time_point now) { framesCame(frames, now); };
}

Player::~Player() {
    server_.players.erase(this);
}

void Player::start(Request request) {
    roomAsked_ = roomInTarget(std::string_view(request.target().data(), request.target().size()));
    watchAsked_ = watchInTarget(std::string_view(request.target().data(), request.target().size()));
    opened_ = lastFrame_ = tokensAt_ = Clock::now();
    tokens_ = server_.limits.messageBurst;
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(5);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(0); // the size is held to the limit as the message comes in
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { lastFrame_ = Clock::now(); });
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
        if (error) return self->gone();
        self->state_ = State::AwaitingHello;
        if (self->ticket_.refusal())
            self->refuse(protocol::tooManyConnections);
        else if (self->addressRefused_)
            self->refuse(protocol::tooManyConnectionsFromAddress);
        else if (self->server_.stopping)
            self->refuse(protocol::shuttingDown);
        self->read();
    });
}

void Player::seat(const std::shared_ptr<Room>& room, int seat) {
    room_ = room;
    seat_ = seat;
    state_ = State::Seated;
}

void Player::behind(uint64_t sinceCame_bytes) {
    behind_ = true;
    behindBy_ = sinceCame_bytes;
    if (queuedBytes_ + ws_.next_layer().waiting() + behindBy_ > maxQueuedBytes) return dropUnread();
    catchUp();
}

void Player::dropUnread() {
    server_.metrics.refused(Refusal::Unread);
    leaveRoom(Ending::Lost, "seat " + std::to_string(seat_ + 1) + " lost: it read nothing");
    abort();
}

void Player::catchUp() {
    if (!behind_ || !room_ || writing_ || !out_.empty() || ws_.next_layer().waiting() > 0) return;
    std::string frames;
    frames.reserve(catchUpPiece_bytes + 1024);
    const bool caughtUp =
        server_.rooms.catchUp(*room_, this, catchUpPiece_bytes, [&frames](std::string_view message) {
            std::array<uint8_t, 10> header{};
            frames.append(reinterpret_cast<const char*>(header.data()),
                          RelaySocket::frameHeader(message.size(), header));
            frames.append(message);
        });
    behind_ = !caughtUp;
    behindBy_ = caughtUp ? 0 : server_.rooms.behindBy(*room_, this);
    if (!frames.empty()) queue(Kind::Frames, std::make_shared<const std::string>(std::move(frames)));
}

void Player::unseat() {
    behind_ = false;
    behindBy_ = 0;
    room_.reset();
    roomMade_.release();
    if (state_ == State::Seated) state_ = State::AwaitingHello;
}

void Player::sendText(std::string text) {
    queue(Kind::Text, std::make_shared<const std::string>(std::move(text)));
}

void Player::relay(std::string_view bytes, Clock::time_point received) {
    if (state_ == State::Seated && out_.empty() && !writing_ && server_.options.relayDelay.delay_ms == 0 &&
        ws_.is_open() &&
        ws_.next_layer().writeFrame(asio::buffer(bytes), [this] { return shared_from_this(); })) {
        server_.metrics.relayed(Clock::now() - received);
        return;
    }
    queue(Kind::Binary, std::make_shared<const std::string>(bytes), {}, received);
}

void Player::refuse(uint16_t code, std::string reason) {
    if (state_ == State::Closing || state_ == State::Gone) return;
    leaveRoom(code == protocol::idle.code ? Ending::Idle : Ending::Refused,
              "seat " + std::to_string(seat_ + 1) + " " + reason);
    close(code, std::move(reason));
}

void Player::close(uint16_t code, std::string reason) {
    if (state_ == State::Closing || state_ == State::Gone) return;
    room_.reset();
    roomMade_.release();
    state_ = State::Closing;
    finishJoin(false);
    queue(Kind::Close, nullptr, websocket::close_reason(static_cast<websocket::close_code>(code), reason));
}

void Player::closeNow(uint16_t code, const std::string& reason) {
    if (state_ == State::Opening) return abort();
    if (state_ == State::Closing || state_ == State::Gone) return;
    room_.reset();
    while (out_.size() > (writing_ ? 1 : 0))
        out_.pop_back();
    state_ = State::Closing;
    finishJoin(false);
    Outgoing close{Clock::time_point{}, Kind::Close, nullptr,
                   websocket::close_reason(static_cast<websocket::close_code>(code), reason)};
    out_.push_back(std::move(close));
    pump();
}

void Player::abort() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
}

void Player::framesCame(size_t frames, Clock::time_point now) {
    lastFrame_ = now;
    for (size_t i = 0; i < frames; ++i)
        if (!takeToken(now)) {
            if (rateRefused_ || state_ == State::Closing || state_ == State::Gone) return;
            rateRefused_ = true;
            server_.metrics.refused(Refusal::MessageRate);
            // Not from inside the read: the close goes out once it has returned.
            asio::post(server_.io, [self = shared_from_this()] { self->refuse(protocol::tooManyMessages); });
            return;
        }
}

bool Player::takeToken(Clock::time_point now) {
    double elapsed_s = std::chrono::duration<double>(now - tokensAt_).count();
    tokensAt_ = now;
    tokens_ =
        std::min<double>(server_.limits.messageBurst, tokens_ + elapsed_s * server_.limits.messagesPerSecond);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

void Player::leaveRoom(Ending how, const std::string& why, bool mayReturn) {
    if (!room_) return;
    std::shared_ptr<Room> room = std::move(room_);
    room_.reset();
    if (watching_) return server_.rooms.watcherGone(*room, this);
    server_.rooms.seatGone(room, seat_, how, why, Clock::now(), mayReturn);
}

void Player::read() {
    ws_.async_read_some(in_, 16 * 1024, [self = shared_from_this()](beast::error_code error, size_t) {
        self->onRead(error);
    });
}

void Player::onRead(beast::error_code error) {
    if (error) {
        // A close frame of the player's own with a normal code is a player who left; anything else
        // (a broken connection, a protocol error, a refusal of ours) is a player lost.
        // A browser says it is going away as its tab is closed or reloaded: a reloaded page comes back
        // for its seat, so in a game the seat is kept for it as for a broken connection.
        bool left = false, goingAway = false;
        if (error == websocket::error::closed && state_ != State::Closing) {
            auto code = ws_.reason().code;
            goingAway = code == websocket::close_code::going_away;
            left = code == websocket::close_code::normal || goingAway || code == websocket::close_code::none;
        }
        leaveRoom(left ? Ending::Left : Ending::Lost,
                  "seat " + std::to_string(seat_ + 1) + (left ? " left" : " lost"), goingAway);
        return gone();
    }
    // The read that brought the message's last bytes had the clock read already.
    lastFrame_ = std::max(lastFrame_, ws_.next_layer().lastRead());
    if (state_ == State::Closing) {
        in_.clear();
        return read();
    }
    // The game's messages are held to what their tag holds from their first bytes on: a wait's keys
    // are a few dozen bytes, and nothing of a larger message is kept.
    size_t largest = server_.limits.frameBytes;
    if (!ws_.got_text() && in_.size() > 0)
        if (const size_t ofTag = largestOfTag(*static_cast<const uint8_t*>(in_.data().data())); ofTag > 0)
            largest = std::min<size_t>(largest, ofTag);
    if (in_.size() > largest) {
        in_.clear();
        in_.shrink_to_fit();
        server_.metrics.refused(Refusal::MessageBytes);
        refuse(protocol::messageTooBig);
        return read();
    }
    if (!ws_.is_message_done()) return read();
    if (rateRefused_) {
        in_.clear();
        return read();
    }
    if (ws_.got_text())
        onText(beast::buffers_to_string(in_.data()));
    else
        onBinary();
    in_.clear();
    if (in_.capacity() > keptBuffer_bytes) in_.shrink_to_fit();
    read();
}

void Player::onText(const std::string& text) {
    auto message = parseFlatObject(text);
    auto field = [&](const char* name) -> const JsonValue* {
        auto found = message->find(name);
        return found == message->end() ? nullptr : &found->second;
    };
    const JsonValue* type = message ? field("type") : nullptr;
    if (!type || type->kind != JsonValue::Kind::String) return refuse(protocol::badMessage);
    if (state_ == State::AwaitingHello && type->text == protocol::message::hello) {
        const JsonValue* version = field("version");
        if (version && version->kind != JsonValue::Kind::Number) return refuse(protocol::badMessage);
        if (!version || version->number != protocol::version)
            return refuse(protocol::versionMismatch.code, protocol::versionMismatchReason());
        const JsonValue* room = field("room");
        if (room && room->kind != JsonValue::Kind::String) return refuse(protocol::badMessage);
        // The room asked for in the request (which a balancer routes by), in the hello, or in both alike.
        if (room && roomAsked_ && room->text != *roomAsked_) return refuse(protocol::roomsDiffer);
        if (room) roomAsked_ = room->text;
        // Said by a client that rolls back; a client that does not know of it leaves it out.
        const JsonValue* rollback = field("rollback");
        if (rollback && rollback->kind != JsonValue::Kind::Bool) return refuse(protocol::badMessage);
        rollsBack_ = rollback && rollback->boolean;
        const JsonValue* token = field("token");
        const JsonValue* have = field("have");
        const JsonValue* mine = field("mine");
        const auto isCount = [](const JsonValue* v) {
            return v->kind == JsonValue::Kind::Number && v->number >= 0 && v->number <= 9.0e15 &&
                   v->number == static_cast<double>(static_cast<uint64_t>(v->number));
        };
        if ((token && (token->kind != JsonValue::Kind::String || !roomAsked_)) ||
            (have && (!token || !isCount(have))) || (mine && (!token || !isCount(mine))))
            return refuse(protocol::badMessage);
        if (token) {
            token_ = token->text;
            have_ = have ? static_cast<uint64_t>(have->number) : 0;
            if (mine) mine_ = static_cast<uint64_t>(mine->number);
        }
        // A watcher names the room's watch code, in the request or the hello or both alike, and no seat.
        const JsonValue* watch = field("watch");
        if (watch && watch->kind != JsonValue::Kind::String) return refuse(protocol::badMessage);
        if (watch && watchAsked_ && watch->text != *watchAsked_) return refuse(protocol::roomsDiffer);
        if (watch) watchAsked_ = watch->text;
        if (watchAsked_) {
            if (roomAsked_ || token) return refuse(protocol::badMessage);
            watching_ = true;
            roomAsked_ = watchAsked_;
        }
        if (!roomAsked_) {
            if (connection_.holds()) {
                bool taken = false;
                roomMade_ = AddressHold(server_.perAddress, address_, AddressHold::Kind::Room, taken);
                if (!taken) {
                    server_.metrics.refused(Refusal::AddressRooms);
                    return refuse(protocol::tooManyRoomsFromAddress);
                }
            }
            Rooms::Made made = server_.rooms.make(shared_from_this(), Clock::now());
            if (made == Rooms::Made::TooManyRooms) {
                server_.metrics.refused(Refusal::Rooms);
                refuse(protocol::tooManyRooms);
            }
            if (made == Rooms::Made::Draining) {
                server_.metrics.refused(Refusal::Draining);
                refuse(protocol::draining);
            }
            return;
        }
        GuessGuard::Decision decision = server_.guard.join(address_, Clock::now());
        if (decision.newlyRefused)
            logLine(address_ + " gave too many wrong room codes: its joins are refused for now");
        if (decision.refused) {
            server_.metrics.refused(Refusal::Guesses);
            return refuse(protocol::tooManyGuesses);
        }
        joinPending_ = true;
        if (decision.answerAt <= Clock::now()) return joinNow(*roomAsked_);
        return joinAfter(decision.answerAt, *roomAsked_);
    }
    if (state_ == State::Seated && type->text == protocol::message::pong) {
        const JsonValue* n = field("n");
        if (!n || n->kind != JsonValue::Kind::Number) return refuse(protocol::badMessage);
        if (room_ && !watching_ && n->number >= 0 && n->number < pingsPerSeat)
            server_.rooms.pong(*room_, seat_, static_cast<int>(n->number), Clock::now());
        return;
    }
    refuse(protocol::badMessage);
}

void Player::onBinary() {
    auto bytes = in_.data();
    // The room may end in the relay (a partner who reads nothing, a game grown too long).
    std::shared_ptr<Room> room = room_;
    // A watcher sends nothing of the game.
    if (state_ != State::Seated || !room || watching_) return refuse(protocol::badMessage);
    const Rooms::Relayed relayed =
        server_.rooms.relay(*room, seat_, {static_cast<const char*>(bytes.data()), bytes.size()}, lastFrame_);
    if (relayed == Rooms::Relayed::PicturesOutOfPlace) server_.metrics.refused(Refusal::PicturesOutOfPlace);
    if (relayed != Rooms::Relayed::Relayed) refuse(protocol::badMessage);
}

void Player::queue(Kind kind, std::shared_ptr<const std::string> payload, websocket::close_reason reason,
                   Clock::time_point received) {
    if (state_ == State::Gone || (state_ == State::Closing && kind != Kind::Close)) return;
    // Without a relay delay every frame is due at once (and the clock is not read for it).
    Clock::time_point due{};
    if (server_.options.relayDelay.delay_ms > 0) {
        // Every frame keeps its place, whatever delay each draws.
        due = std::max(Clock::now() + server_.frameDelay(), lastDue_);
        lastDue_ = due;
    }
    queuedBytes_ += payload ? payload->size() : 0;
    if (queuedBytes_ + ws_.next_layer().waiting() + behindBy_ > maxQueuedBytes + backlog_bytes_)
        return dropUnread();
    out_.push_back(Outgoing{due, kind, std::move(payload), std::move(reason), received});
    pump();
}

void Player::pump() {
    if (writing_ || out_.empty() || state_ == State::Gone) return;
    Outgoing& head = out_.front();
    if (head.due != Clock::time_point{} && head.due > Clock::now()) {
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
            self->out_.clear();
            if (error) self->abort();
        });
        return;
    }
    if (head.kind == Kind::Frames) {
        ws_.next_layer().async_write_frames(asio::buffer(*head.payload),
                                            [self = shared_from_this()](beast::error_code error, size_t) {
                                                self->writing_ = false;
                                                if (self->out_.empty()) return;
                                                self->queuedBytes_ -= self->out_.front().payload->size();
                                                self->out_.pop_front();
                                                if (error) return self->abort();
                                                self->pump();
                                                self->catchUp();
                                            });
        return;
    }
    ws_.binary(head.kind == Kind::Binary);
    ws_.async_write(asio::buffer(*head.payload),
                    [self = shared_from_this()](beast::error_code error, size_t) {
                        self->writing_ = false;
                        if (self->out_.empty()) return;
                        const Outgoing& written = self->out_.front();
                        if (!error && written.received != Clock::time_point{})
                            self->server_.metrics.relayed(Clock::now() - written.received);
                        self->queuedBytes_ -= written.payload->size();
                        self->out_.pop_front();
                        if (error) return self->abort();
                        self->pump();
                        self->catchUp();
                    });
}

void Player::gone() {
    if (state_ == State::Gone) return;
    roomMade_.release();
    connection_.release();
    finishJoin(false);
    state_ = State::Gone;
    room_.reset();
    sendTimer_.cancel();
    joinTimer_.cancel();
    abort();
    server_.stopWhenDone();
}

} // namespace server
