// The rollback host: wraps the host the game runs on and plays one seat of a two-seat game without waiting
// for the partner's keys. The player's own bytes, taken from the host beneath during wait n, are given to
// wait n + delay; the partner's bytes come, wait by wait, from a source the caller feeds (the online link,
// a test's recording). A wait whose partner bytes have not come yet is run on a guess: no new bytes, so
// the keys the partner holds stay held. At each wait's end the machine is given that wait's bytes, seat 1's
// then seat 2's, at the wait's end time, as lockstep gives them.
//
// When the partner's real bytes for a wait already run come and differ from the guess, the machine is put
// back to that wait (a snapshot is saved as every wait begins) and run forward again to the present within
// the same wait, out of sight of the host beneath, so that the frame it shows is always the best guess. A
// seat runs at most `maxAhead` waits past the last wait whose bytes both seats have confirmed; there it
// waits for the partner, as lockstep does, still taking its own player's keys from the host beneath.
//
// The machine's clock is the host's own: it starts at 0 and moves only to the deadlines the machine waits
// for, so that a wait run again sees exactly the clock it saw before, and both seats see the same. The host
// beneath only keeps the pace.
//
// What the host beneath shows is a copy of the display taken as each wait begins. A frame the program calls
// unsure (the game's meeting, which a wrong guess may have made) is not copied while it rests on a wait not
// yet confirmed: the last frame shown stays until the guess is confirmed or undone.
//
// A game that ends on a guess after all (the partner's keys undid the end) is put back and goes on; what
// it wrote on its way out stays written.
//
// Only waits that rest on confirmed bytes alone go to the confirmed-wait observer (recording, trace, hash).
//
// The snapshots come from the program; they need maxAhead + 1 slots, and the game on a stack of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host.h"
#include "snapshots.h"

namespace host {

// Where the partner's bytes come from: one wait's at a time, in wait order, never blocking.
class PartnerBytes {
  public:
    virtual ~PartnerBytes() = default;
    // The partner's bytes for the next wait, if they have come: false when nothing has.
    virtual bool next(uint64_t& wait, std::vector<uint8_t>& bytes) = 0;
};

// Told of the waits as the machine begins them, re-runs included, and of each wait once its beginning and
// its bytes are final, in wait order, exactly once.
class ConfirmedWaits {
  public:
    virtual ~ConfirmedWaits() = default;
    // The machine stands at the beginning of `wait` (again, after a rollback): what the program keeps of a
    // wait (a trace line) is taken here, to be kept for good only once the wait is confirmed.
    virtual void waitBegins(uint64_t wait, uint64_t now_us, uint32_t duration_us) {
        (void)wait, (void)now_us, (void)duration_us;
    }
    // `wait` is confirmed: what was taken at its beginning is final, and these were its bytes (seat 1's,
    // then seat 2's), given as it ended at end_us.
    virtual void confirmed(uint64_t wait, uint64_t end_us, const std::vector<uint8_t>& bytes) {
        (void)wait, (void)end_us, (void)bytes;
    }
    // The machine has taken every byte of `wait` (run again or not) and is about to end it: what a
    // lockstep seat hashes at a wait's end is at hand here. The last time a wait is told, before it is
    // confirmed or in the run that follows its confirmation, is the one that holds.
    virtual void waitEnded(uint64_t wait) { (void)wait; }
};

struct RollbackStats {
    uint64_t waits = 0;           // waits begun on the host beneath
    uint64_t predicted = 0;       // waits begun on a guess of the partner's bytes
    uint64_t rollbacks = 0;       // times the machine was put back
    uint64_t rerunWaits = 0;      // waits run again in them
    uint64_t longestRollback = 0; // waits run again in the longest
    uint64_t stalls = 0;          // waits that waited for the partner
    uint64_t endingStalls = 0;    // of them, those that waited because the game may end: the end key
                                  // held, or the run over
    uint64_t heldFrames = 0;      // waits at which an unsure frame was kept from the host beneath
};

class RollbackHost : public Host {
  public:
    static constexpr uint32_t maxDelay_waits = 25;
    static constexpr uint32_t maxAheadLimit_waits = 64;

    // seat 1 or 2; delay and maxAhead at most the limits above (else the run ends with a message).
    RollbackHost(Host& inner, PartnerBytes& partner, uint8_t seat, uint32_t delay_waits = 1,
                 uint32_t maxAhead_waits = 8);
    // Given once the machine is up, before the game's first wait.
    void use(Snapshots& snapshots);

    // The player's own bytes for a wait, as they become final (at the end of the wait delay before it).
    std::function<void(uint64_t wait, const std::vector<uint8_t>& bytes)> onOwnBytes;
    // The guess of the partner's bytes for a wait not yet known; none by default (held keys stay held).
    std::function<void(uint64_t wait, std::vector<uint8_t>& guess)> predict;
    // Whether the frame as it stands is one not to show on a guess.
    std::function<bool()> unsureFrame;
    // The make code of the key that ends the game (Esc's), if the program names one: from the wait that
    // gives it until it is let go, every wait waits for the partner's bytes, so that the game never ends
    // on a guess.
    int endByte = -1;
    // How a byte the player's keyboard made is added to the bytes of the wait it goes to (the seat's own
    // keys only, say); by default it is kept as it comes.
    std::function<void(std::vector<uint8_t>& own, uint8_t byte)> ownByte;
    ConfirmedWaits* observer = nullptr;

    // Ends the run at once with status, the partner not awaited (it has gone, or the games went apart):
    // what was confirmed has been told, nothing more will be.
    [[noreturn]] void abandon(int status);
    // The machine's own display, not the copy the host beneath is shown.
    const Display& display() const { return display_; }

    void attach(const Display& display) override;
    uint64_t now_us() override { return now_; }
    void waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) override;
    uint64_t waitBegins(uint32_t duration_us) override;
    void waitEnds(uint64_t end_us) override;
    void modeChanged() override;
    void finish(int status) override;

    const RollbackStats& stats() const { return stats_; }
    // Waits from 0 whose partner bytes are known, and the wait being run.
    uint64_t confirmedWaits() const { return confirmed_; }
    uint64_t wait() const { return current_; }
    uint64_t liveWait() const { return live_; }
    bool stalling() const { return stalling_; }
    bool replaying() const { return replaying_; }

  private:
    struct Wait {
        uint64_t number = UINT64_MAX; // which wait the record holds
        uint64_t begin_us = 0;
        uint32_t duration_us = 0;
        bool partnerKnown = false, run = false;
        std::vector<uint8_t> own, partner,
            given; // given: the partner's bytes (or guess) it was last run with
    };
    Wait& record(uint64_t wait);
    void readPartner();
    // True when it had to wait.
    bool awaitPartner(uint64_t until_waits);
    void collect(uint64_t deadline_us);
    void beginWait(uint32_t duration_us);
    void rollBackIfWrong();
    void reportConfirmed(uint64_t through);
    void show();
    void confirmBeforeTheEnd();
    [[noreturn]] void fail();

    Host& inner_;
    PartnerBytes& partner_;
    Snapshots* snapshots_ = nullptr;
    uint8_t seat_;
    uint32_t delay_, maxAhead_;
    Display display_, shown_;
    std::vector<Wait> waits_; // by wait number modulo their count
    std::vector<uint8_t> shownFrame_, shownDac_, due_, incoming_, report_;
    bool shownGraphics_ = false;
    uint32_t shownWindowWrites_ = 0, shownDacWrites_ = 0;
    uint64_t now_ = 0, waitEnd_ = 0;
    uint64_t current_ = 0, live_ = 0, confirmed_ = 0, reported_ = 0, firstWrong_ = UINT64_MAX, ownSent_ = 0;
    bool begun_ = false, replaying_ = false, failing_ = false, ending_ = false, stalling_ = false,
         delivered_ = false, ended_ = false;
    size_t given_ = 0;
    RollbackStats stats_;
};

} // namespace host
