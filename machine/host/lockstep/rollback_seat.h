// One seat of an online game played through the rollback host, for the window and the page alike: the
// player's own keys show at once, on a guess of the partner's, and the game is put back and run forward
// again when the partner's real keys say otherwise.
//
// Beneath the rollback host lies a layer of the seat's own over the program's host. The seat that keeps
// running ahead of its partner lengthens its waits there a little (by slowPace_percent), so that neither
// rolls back far all the time; the game's own clock never sees it. A paced seat (the window) goes
// further: its clock is the game's own, moved on by the waits, and a wait that begins late for want of
// the partner (or of a machine that stood still) is not caught up at full speed afterwards.
//
// The link speaks lockstep's frames (lockstep.h), so that a lockstep seat plays with this one at the input
// delay the server gave both: a 'K' frame for wait n carries the bytes that go to wait n + D, sent as they
// become final; the partner's are taken as lockstep takes them (in order, of the game's size, its own keys
// only: anything else ends the game as it does there). Every 50th wait's 'H' hash (the video window, the
// DAC and the key table as the machine has taken that wait's bytes) is made from that wait's last run,
// and sent once the wait is confirmed: a guess never reaches it. The program is told of confirmed waits
// only, on the game's clock, which is the replay tool's, and keeps its recording and trace of them: both
// seats write the same, and a replay of either recording traces it alike.
//
// The stall, the link's endings and a connection made again are told and kept to as lockstep's are:
// "waiting for your partner" past 250 ms, the game ended past 10 s, the seat kept while the link is
// away; a side that stood still itself (a machine asleep, a tab in the background) is told so.
//
// The seat knows nothing of the game: what it must know of it (the key that ends a game, the arrangement
// a meeting leaves) is handed to it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lockstep_host.h"
#include "rollback_host.h"

namespace lockstep {

class RollbackSeat;

// The program's host beneath the rollback host, on the game's clock.
class SeatPace : public host::Host {
  public:
    SeatPace(host::Host& below, RollbackSeat& seat) : below_(below), seat_(seat) {}
    void attach(const host::Display& display) override { below_.attach(display); }
    uint64_t now_us() override;
    void waitForKeyboard(uint64_t deadline_us, host::KeyBytes& arrived) override;
    uint64_t waitBegins(uint32_t duration_us) override;
    void waitEnds(uint64_t end_us) override { below_.waitEnds(end_us + offset_us_); }
    void modeChanged() override { below_.modeChanged(); }
    void finish(int status) override;

    // The program's own clock.
    uint64_t belowNow_us() { return below_.now_us(); }

  private:
    host::Host& below_;
    RollbackSeat& seat_;
    // The program's clock less the game's.
    uint64_t offset_us_ = 0;
    bool begun_ = false;
};

// What the seat counts of its play, for the statistics line and the benchmark.
struct RollbackSeatStats {
    uint64_t stalled_us = 0, longestStall_us = 0;
    uint64_t latestBegin_us = 0, latestBeginWait = 0; // how late a wait that did not stall began, at most
    uint64_t over5ms = 0;                             // waits that began more than 5 ms late
    uint64_t slowedWaits = 0;                         // waits lengthened for running ahead
};

// A wait the partner's keys have made final, as the program keeps it.
struct ConfirmedWait {
    uint64_t wait = 0;
    uint64_t begin_us = 0; // on the game's clock
    uint32_t duration_us = 0;
    uint64_t end_us = 0;
    const std::vector<uint8_t>& bytes; // its bytes, seat 1's first
    const std::string& traceLine;      // what traceLine made of it as it began, if anything
};

class RollbackSeat : public host::PartnerBytes, public host::ConfirmedWaits {
  public:
    static constexpr uint32_t slowPace_percent = 4;

    // What the seat is told of the program it plays in.
    struct Setup {
        uint32_t delay_waits = 0, maxAhead_waits = 0;
        // The partners' round trip the server measured, from which how far ahead this seat runs of its
        // partner is told.
        double roundTrip_ms = 0;
        // The game's scan code that ends a game (held, it waits for the partner).
        uint8_t endByte = 0;
        // The game's clock is the seat's own, and a late wait is not caught up (see above).
        bool paced = false;
        // The arrangement the game shows: a meeting a guess made is held back until it is confirmed.
        std::function<uint16_t()> arrangement;
    };

    // below: the host the program runs on; its clock is the stall's.
    RollbackSeat(host::Host& below, Link& link, Seat seat, Setup setup);
    RollbackSeat(const RollbackSeat&) = delete;
    RollbackSeat& operator=(const RollbackSeat&) = delete;

    // The host the game runs on; given its snapshots once the machine is up.
    host::Host& host() { return rollback_; }
    void use(host::Snapshots& snapshots) { rollback_.use(snapshots); }

    // As the lockstep host's: the stall told, the ending told (returning the status), the end of the
    // run after the program's host has finished and the link closed, a break asked for.
    std::function<void(bool waiting)> onStall;
    std::function<int(const Ending& ending)> onEnding;
    std::function<void(int status)> onFinish;
    std::function<bool()> stopWanted;
    // The game's first wait begins (before anything is confirmed), and each wait is confirmed, in order.
    std::function<void()> onFirstWait;
    std::function<void(const ConfirmedWait& confirmed)> onConfirmed;
    // The trace's line of a wait, made of the game as the wait begins and kept until it is confirmed.
    std::function<std::string(uint64_t begin_us, uint32_t duration_us)> traceLine;
    // The hash of a wait's end; by default that of the machine's window, DAC and key table.
    std::function<uint64_t(uint64_t wait)> stateHash;
    // The guess of the partner's bytes (none by default: held keys stay held).
    std::function<void(uint64_t wait, std::vector<uint8_t>& guess)>& predict() { return rollback_.predict; }

    const host::RollbackStats& rollbackStats() const { return rollback_.stats(); }
    const RollbackSeatStats& stats() const { return stats_; }
    uint32_t delay() const { return delay_; }

    // host::PartnerBytes
    bool next(uint64_t& wait, std::vector<uint8_t>& bytes) override;
    // host::ConfirmedWaits
    void waitBegins(uint64_t wait, uint64_t now_us, uint32_t duration_us) override;
    void confirmed(uint64_t wait, uint64_t end_us, const std::vector<uint8_t>& bytes) override;
    void waitEnded(uint64_t wait) override;

  private:
    friend class SeatPace;
    // The program's wait begins, late_us after the game's: how much longer the program waits than the
    // game.
    uint64_t pace(uint64_t late_us, uint32_t duration_us);
    void finished(int status);
    void firstWait();
    void sawClock(uint64_t now_us, uint64_t expected_us);
    void stalled();
    void resumed();
    void countStall();
    void sendHash();
    [[noreturn]] void end(Ending ending);

    // What a wait began with, until it is confirmed.
    struct Begun {
        uint64_t begin_us = 0;
        uint32_t duration_us = 0;
        uint16_t arrangement = 0;
        std::string traceLine;
    };

    bool paced_;
    std::function<uint16_t()> arrangement_;
    SeatPace pace_;
    host::RollbackHost rollback_;
    Link& link_;
    uint32_t delay_;
    double latency_waits_;
    // Checks the partner's frames as lockstep does and compares the hashes; told of the confirmed waits.
    Lockstep check_;
    StallWatch stall_;
    std::optional<Ending> closed_;
    bool begun_ = false, shownWaiting_ = false, hashPending_ = false, checked_ = false;
    // By wait number modulo their count.
    std::vector<Begun> begunWaits_;
    uint16_t confirmedArrangement_ = 0;
    uint64_t hashes_[2] = {}, hashWaits_[2] = {UINT64_MAX, UINT64_MAX};
    double ahead_waits_ = 0; // how far this seat runs ahead of its partner, smoothed
    std::optional<uint64_t> stallSince_us_;
    uint64_t resumed_us_ = 0, stoodStill_us_ = 0, lastSeen_us_ = 0;
    RollbackSeatStats stats_;
};

} // namespace lockstep
