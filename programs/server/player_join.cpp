// A player's join of a room, as a seat, a seat taken back or a watcher: see player_session.h. Every
// answer reaches the guess guard, so that wrong codes and wrong tokens from one address are slowed alike.
#include "player_session.h"

namespace server {

void Player::joinNow(const std::string& code) {
    state_ = State::Joining;
    if (watching_) {
        Rooms::Watched watched = server_.rooms.watch(shared_from_this(), code, Clock::now());
        // A wrong watch code is a wrong guess as a wrong room code is.
        finishJoin(watched == Rooms::Watched::NoSuchRoom);
        if (watched == Rooms::Watched::NoSuchRoom) return refuse(protocol::noSuchRoom);
        if (watched == Rooms::Watched::Full) return refuse(protocol::tooManyWatchers);
        return;
    }
    if (token_) {
        Rooms::Rejoined rejoined =
            server_.rooms.rejoin(shared_from_this(), code, *token_, have_, Clock::now());
        token_.reset();
        // A wrong token is a wrong guess as a wrong code is.
        finishJoin(rejoined == Rooms::Rejoined::NoSuchRoom);
        if (rejoined == Rooms::Rejoined::NoSuchRoom) return refuse(protocol::noSuchRoom);
        if (rejoined == Rooms::Rejoined::BadCount) return refuse(protocol::badMessage);
        return;
    }
    Rooms::Joined joined = server_.rooms.join(shared_from_this(), code, Clock::now());
    finishJoin(joined == Rooms::Joined::NoSuchRoom);
    if (joined == Rooms::Joined::NoSuchRoom) return refuse(protocol::noSuchRoom);
    if (joined == Rooms::Joined::Full) return refuse(protocol::roomFull);
}

void Player::joinAfter(Clock::time_point when, std::string code) {
    state_ = State::Joining;
    joinTimer_.expires_at(when);
    joinTimer_.async_wait([self = shared_from_this(), code = std::move(code)](beast::error_code error) {
        if (error || self->state_ != State::Joining) return;
        self->joinNow(code);
    });
}

void Player::finishJoin(bool miss) {
    if (!joinPending_) return;
    joinPending_ = false;
    server_.guard.answered(address_, miss, Clock::now());
}

} // namespace server
