// The lockstep host: stands between the machine and the host the game really runs on (a window, a
// page), as the recorder does, and plays one seat of an online game over a link to the partner.
//
// The host beneath keeps the pace and the keyboard: its bytes never reach the machine directly. They
// are taken as the seat's key set, sent at the end of each wait, and given back D waits later together
// with the partner's. A wait runs to its deadline on the host beneath; there the bytes due to it are
// handed to the machine, seat 1's then seat 2's, once both are known. Until then the wait goes on: past
// 250 ms the player is told that the partner is awaited, past 10 s, or once the link has closed, the game
// ends with the reason. While a connection is made again (the link says the partner is away, or that it
// makes its own again) the partner is awaited for as long as the server keeps a seat. Handing the bytes over
// at the end of the wait gives the partner's frames the whole of D waits to arrive, and the recorder above
// sees them in the wait that took them.
//
// A watcher's lockstep host plays no seat: both seats' bytes come from the link and nothing is sent. Its
// machine runs every wait at once, on a clock of its own that moves ahead of the host beneath, while the
// players are more than catchUp_waits ahead of it, and at the pace of the host beneath once it has caught
// up. Esc (or the window closed) ends the watching: the link is closed, and the machine is given that
// Esc alone, so that the game ends as it does at a keyboard.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "lockstep.h"

namespace lockstep {

// One event from the link.
struct LinkEvent {
    // Away: a connection is being made again, ours or the partner's (the server keeps its seat);
    // Back: it is made, and the game goes on.
    enum Kind { Frame, Closed, Away, Back };
    Kind kind = Frame;
    std::vector<uint8_t> frame; // a binary frame from the partner
    uint16_t code = 0;          // Closed: the close code, 0 when the connection broke without one
    std::string reason;
    bool gaveUp = false; // Closed: ours broke and could not be made again (reason: why, if said)
};

// The connection to the partner, through the server.
class Link {
  public:
    virtual ~Link() = default;
    // Queues a binary frame for the partner; never blocks.
    virtual void send(const std::vector<uint8_t>& frame) = 0;
    // The next event that has come, if any; never blocks.
    virtual std::optional<LinkEvent> poll() = 0;
    // Ends the link as a player who leaves does, after what was queued has gone (or a short while).
    virtual void close() = 0;
};

// What the host counts of its own pace: how late each wait ended after its deadline, apart from the
// waits that had to wait for the partner.
struct LockstepStats {
    uint32_t waits = 0;
    uint32_t stalledWaits = 0;
    uint64_t maxLate_us = 0;  // the latest end of a wait that did not stall
    uint32_t maxLateWait = 0; // and which wait that was
    uint32_t over5ms = 0;     // waits, stalled or not, that ended more than 5 ms late
    uint64_t stalled_us = 0;  // all the time spent waiting for the partner
    uint64_t maxStall_us = 0;
};

class LockstepHost : public host::Host {
  public:
    LockstepHost(host::Host& inner, Link& link, Seat seat, uint32_t delay_waits);
    struct Watching {};
    LockstepHost(host::Host& inner, Link& link, Watching, uint32_t delay_waits);
    static constexpr uint32_t catchUp_waits = 10;

    // The partner is awaited for longer than 250 ms (true), or no longer (false).
    std::function<void(bool waiting)> onStall;
    // The game ends for the reason given, before either player held Esc; returns the exit status,
    // having told the player.
    std::function<int(const Ending& ending)> onEnding;
    // Called last when the run ends, after the host beneath has finished and the link has closed.
    std::function<void(int status)> onFinish;
    // Whether the run is asked to stop (a break): then a wait held for the partner ends the run at once
    // with status 255, as the break would at the wait's end.
    std::function<bool()> stopWanted;
    // The hash compared every 50 waits; by default that of the video window, the DAC and the key table
    // the machine shows its host.
    std::function<uint64_t()> stateHash;

    void attach(const host::Display& display) override;
    uint64_t now_us() override { return inner_.now_us() + ahead_us_; }
    uint64_t waitBegins(uint32_t duration_us) override;
    void waitEnds(uint64_t end_us) override;
    void waitForKeyboard(uint64_t deadline_us, host::KeyBytes& arrived) override;
    void modeChanged() override { inner_.modeChanged(); }
    void finish(int status) override;

    const LockstepStats& stats() const { return stats_; }
    const Lockstep& lockstep() const { return lockstep_; }

  private:
    enum class Phase { Collecting, Delivering, Ended };
    void collect(uint64_t deadline_us);
    void readLink();
    void awaitPartner();
    [[noreturn]] void end(Ending ending);
    void countStall(uint64_t now_us);
    // The clock read at now_us, where it was to read no later than expected_us: a side that stood still
    // in between is remembered.
    void sawClock(uint64_t now_us, uint64_t expected_us);
    [[noreturn]] void interrupt();

    host::Host& inner_;
    Link& link_;
    Lockstep lockstep_;
    StallWatch stall_;
    host::Display display_;
    std::optional<Ending> closed_;
    Phase phase_ = Phase::Ended;
    uint64_t waitEnd_us_ = 0;
    std::vector<uint8_t> due_;
    size_t given_ = 0;
    bool shownWaiting_ = false;
    bool stalledThisWait_ = false;
    // A watcher's: how far its clock is ahead of the host beneath, and whether its viewer has left.
    uint64_t ahead_us_ = 0;
    bool left_ = false, escapeGiven_ = false;
    // When this side itself last stood still (a stopped process, a machine asleep) long enough for the
    // partner to give up on it, and for how long.
    uint64_t resumed_us_ = 0, stoodStill_us_ = 0, lastSeen_us_ = 0;
    LockstepStats stats_;
};

} // namespace lockstep
