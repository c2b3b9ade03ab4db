// What every connection of the server shares: the options, the rooms, the guard against guessers of room
// codes, the connections open and the players among them, and the server's end. One thread of Asio runs
// it all, so nothing here is locked.
#pragma once

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>

#include "guesses.h"
#include "log.h"
#include "metrics.h"
#include "net.h"
#include "options.h"
#include "per_address.h"
#include "rooms.h"

namespace server {

class Player;

class ServerState : public RoomsOutside, public std::enable_shared_from_this<ServerState> {
  public:
    // pageRoot: the page folder's real path, or empty to serve rooms only.
    ServerState(asio::io_context& io, const Options& options, std::string pageRoot);

    // Starts the rounds that close what waited too long.
    void start();
    // Ends every room, tells every player the server is going (1001), and stops the io_context once all
    // are told or the grace is over.
    void shutdown();
    // Stops the io_context once the server is stopping and no player is left.
    void stopWhenDone();
    // Makes no new room from now on, and shuts down once the last room open is over.
    void drain();
    // The delay a frame sent now is given: --relay-delay, drawn for each.
    Clock::duration frameDelay();

    void wakeAt(Clock::time_point when) override;
    void log(const std::string& line) override { logLine(line); }
    std::string timeOfDay() override { return wallClock(); }
    void roomEnded() override;

    asio::io_context& io;
    const Options& options;
    const Limits& limits;
    const std::string pageRoot;
    Rooms rooms;
    GuessGuard guard;
    PerAddress perAddress{limits.connectionsPerAddress, limits.roomsPerAddress};
    Metrics metrics;
    uint32_t connections = 0, refusing = 0;
    bool stopping = false;
    std::unordered_set<Player*> players;
    std::unordered_set<Socket*> httpSockets;
    std::function<void()> stopListening; // set by whoever listens
    asio::ip::tcp::endpoint listening;   // where it listens, once it does

  private:
    void sweep();
    // Shuts down once what is running now is done, after the line (if any) in the log.
    void stopDrained(std::string line);

    Timer sweepTimer_, wakeTimer_;
    bool wakeArmed_ = false;
    Clock::time_point wakeDue_, stopDeadline_, lastForget_;
    std::mt19937_64 random_;
};

// One open connection, counted against the limit for as long as it lives; one past the limit is counted
// apart, as a refusal still to be given.
class ConnectionTicket {
  public:
    ConnectionTicket(ServerState& state, bool refusal) : state_(&state), refusal_(refusal) {
        ++(refusal ? state.refusing : state.connections);
    }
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

} // namespace server
