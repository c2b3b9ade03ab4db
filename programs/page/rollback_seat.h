// One seat of online play in the page, under the rollback host: the player's own keys shown at once on a
// guess of the partner's, and put right when the partner's real keys come.
//
// The seat stands between the machine and the rollback host and ties it to the link. The partner's keys
// frames ('K', checked as lockstep checks them) become the rollback host's partner bytes, given to the
// frame's wait plus the room's delay, as lockstep gives them; the player's own keys (the seat's key set
// only, the last byte of each key in a wait, as lockstep keeps them) are sent as each wait's become final.
// Only confirmed waits count: the hash every 50th wait (taken where lockstep takes it, as the machine has
// taken the wait's bytes, so that a lockstep partner and the room's watchers compare the same), the
// recording and the trace.
//
// While the rollback host waits for the partner (too far ahead of them, or Esc held) the player is told
// past 250 ms, and the game ends past 10 s or once the link has closed; while a connection is made again
// the partner is awaited as long as the server keeps a seat, as in lockstep.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "lockstep.h"
#include "lockstep_host.h"
#include "recorder.h"
#include "rollback_host.h"
#include "trace.h"

class RollbackSeat : public host::Host, public host::PartnerBytes, public host::ConfirmedWaits {
  public:
    // inner: the host the page runs on (its clock is the stall's); the rollback host wraps it.
    RollbackSeat(host::Host& inner, lockstep::Link& link, lockstep::Seat seat, uint32_t delay_waits,
                 uint32_t maxAhead_waits);

    // The partner is awaited for longer than 250 ms (true), or no longer (false).
    std::function<void(bool waiting)> onStall;
    // The game ends for the reason given before either player held Esc; returns the exit status.
    std::function<int(const lockstep::Ending& ending)> onEnding;
    // What the rollback host has counted, told every 50 confirmed waits and as the run ends.
    std::function<void(const host::RollbackStats& stats)> onStats;
    // What the confirmed waits are kept in, if anything.
    host::Recording* recording = nullptr;
    trace::TraceFile* trace = nullptr;

    host::RollbackHost& rollback() { return rollback_; }

    void attach(const host::Display& display) override { rollback_.attach(display); }
    uint64_t now_us() override { return rollback_.now_us(); }
    void waitForKeyboard(uint64_t deadline_us, host::KeyBytes& arrived) override {
        rollback_.waitForKeyboard(deadline_us, arrived);
    }
    uint64_t waitBegins(uint32_t duration_us) override;
    void waitEnds(uint64_t end_us) override { rollback_.waitEnds(end_us); }
    void modeChanged() override { rollback_.modeChanged(); }
    void finish(int status) override;

    bool next(uint64_t& wait, std::vector<uint8_t>& bytes) override;
    void waitBegins(uint64_t wait, uint64_t now_us, uint32_t duration_us) override;
    void waitEnded(uint64_t wait) override;
    void confirmed(uint64_t wait, uint64_t end_us, const std::vector<uint8_t>& bytes) override;

  private:
    struct Kept {
        uint64_t wait = UINT64_MAX;
        uint64_t begin_us = 0;
        uint32_t duration_us = 0;
        uint16_t arrangement = 0;
        uint64_t hash = 0;
        bool taken = false, confirmed = false; // in the run that counts
        std::string line;
    };
    Kept& kept(uint64_t wait);
    void compareHash(const Kept& k);
    void readLink();
    void watchStall();
    [[noreturn]] void end(lockstep::Ending ending);
    void close();

    host::Host& inner_;
    lockstep::Link& link_;
    lockstep::Lockstep lockstep_;
    lockstep::StallWatch stall_;
    host::RollbackHost rollback_;
    std::optional<lockstep::Ending> closed_;
    std::vector<Kept> kept_;
    std::vector<uint8_t> partnerBytes_;
    uint16_t confirmedArrangement_ = 0;
    bool shownWaiting_ = false, started_ = false, closedDown_ = false, ended_ = false, gave_ = false;
};
