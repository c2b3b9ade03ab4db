// What every connection of the server shares: see server_state.h.
#include "server_state.h"

#include <vector>

#include "player_session.h"

namespace server {

namespace {

// Keeps the server's timed work and brings it to its end. A sweep that rearms itself refuses late
// players and tends the rooms, while a second timer wakes the rooms at the time asked for.
// Draining leads into shutdown, which stops the io_context once each player is gone or the grace
// has run out.
constexpr milliseconds sweepInterval{100};
constexpr milliseconds shutdownGrace{2'000};

} // namespace

ServerState::ServerState(asio::io_context& io, const Options& options, std::string pageRoot)
    : io(io), options(options), limits(options.limits), pageRoot(std::move(pageRoot)),
      rooms(limits, options.roomPrefix, *this), guard(limits), sweepTimer_(io.get_executor()),
      wakeTimer_(io.get_executor()), random_(std::random_device{}()) {}

void ServerState::start() {
    lastForget_ = Clock::now();
    sweep();
}

Clock::duration ServerState::frameDelay() {
    const RelayDelay& relay = options.relayDelay;
    if (relay.delay_ms == 0) return Clock::duration::zero();
    // Drawn in microseconds, so that delays fall between whole milliseconds: a delay of 50 with a
    // jitter of 10 gives 40,000 to 60,000.
    std::uniform_int_distribution<int64_t> spread(-int64_t{relay.jitter_ms} * 1000,
                                                  int64_t{relay.jitter_ms} * 1000);
    return std::chrono::microseconds(int64_t{relay.delay_ms} * 1000 + spread(random_));
}

void ServerState::wakeAt(Clock::time_point when) {
    // A wake already armed for this time or sooner stands; a later one is replaced.
    if (wakeArmed_ && wakeDue_ <= when) return;
    wakeArmed_ = true;
    wakeDue_ = when;
    wakeTimer_.expires_at(when);
    wakeTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
        // Moving the timer cancels the wait before it, which ends here with wakeArmed_ left set
        // for the new wait.
        if (error) return;
        self->wakeArmed_ = false;
        self->rooms.wake(Clock::now());
    });
}

void ServerState::sweep() {
    sweepTimer_.expires_after(sweepInterval);
    sweepTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
        if (error) return;
        self->sweep();
    });
    Clock::time_point now = Clock::now();
    // Gathered first and held by shared pointers, so that a refusal may change the set of players
    // without upsetting the loop over it.
    std::vector<std::shared_ptr<Player>> late;
    for (Player* player : players)
        if (player->state() == Player::State::AwaitingHello &&
            now - player->opened() >= milliseconds(limits.helloTimeout_ms))
            late.push_back(player->shared_from_this());
    for (auto& player : late) {
        metrics.refused(Refusal::HelloTimeout);
        player->refuse(protocol::noHelloInTime);
    }
    rooms.sweep(now);
    if (now - lastForget_ >= std::chrono::seconds(1)) {
        guard.forget(now);
        lastForget_ = now;
    }
    // The backstop for players who never finish closing; checked once a sweep, so the stop can
    // come about 100 ms after the grace.
    if (stopping && now >= stopDeadline_) io.stop();
}

void ServerState::drain() {
    if (stopping || rooms.draining()) return;
    rooms.drain();
    // With no room open, no room's end would come later to trigger the stop.
    if (rooms.open() == 0) {
        logLine("draining: no room is open, so stopping now");
        return stopDrained("");
    }
    logLine("draining: making no new rooms, and stopping once the last of the " +
            std::to_string(rooms.open()) + " open is over");
}

void ServerState::roomEnded() {
    if (!stopping && rooms.draining() && rooms.open() == 0) stopDrained("drained: the last room is over");
}

void ServerState::stopDrained(std::string line) {
    // Not from inside the room's end: whoever ended it is still at work.
    asio::post(io, [self = shared_from_this(), line = std::move(line)] {
        // A shutdown may have run between the post and now.
        if (self->stopping) return;
        if (!line.empty()) logLine(line);
        self->shutdown();
    });
}

void ServerState::shutdown() {
    if (stopping) return;
    // Set before the rooms are ended, so that a roomEnded arriving meanwhile posts no second
    // shutdown.
    stopping = true;
    if (stopListening) stopListening();
    stopDeadline_ = Clock::now() + shutdownGrace;
    rooms.endAll("the server stopped", Clock::now());
    std::vector<std::shared_ptr<Player>> everyone;
    for (Player* player : players)
        everyone.push_back(player->shared_from_this());
    for (auto& player : everyone)
        player->closeNow(protocol::shuttingDown.code, std::string(protocol::shuttingDown.reason));
    beast::error_code ignored;
    for (Socket* socket : httpSockets)
        socket->close(ignored);
    // With no player connected this stops at once, without waiting out the grace.
    stopWhenDone();
}

void ServerState::stopWhenDone() {
    if (!stopping) return;
    for (Player* player : players)
        if (player->state() != Player::State::Gone) return;
    io.stop();
}

} // namespace server
