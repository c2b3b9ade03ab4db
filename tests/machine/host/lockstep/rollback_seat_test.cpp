// The rollback seat on the emulated PC over a virtual clock, against a partner who began a few waits
// after it and plays at the game's pace: the seat that runs ahead lengthens its waits until it is level,
// and the game's own clock never sees it, paced (the window) or not (the page). A partner lost while this
// side stood still is told as this side's standing still, in both.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "lockstep.h"
#include "pc.h"
#include "protocol.h"
#include "rollback_seat.h"
#include "run_time.h"
#include "snapshots.h"
#include "support.h"

namespace {

constexpr uint32_t wait_us = 20'000;

// A player's host on a virtual clock that reaches every deadline at once; once the clock reaches
// stillAt_us, the machine stands still for still_us (asleep, or a tab in the background).
class VirtualHost : public host::Host {
  public:
    uint64_t clock_us = 0;
    uint64_t stillAt_us = UINT64_MAX, still_us = 0;
    void attach(const host::Display&) override {}
    uint64_t now_us() override { return clock_us; }
    uint64_t waitBegins(uint32_t) override { return clock_us; }
    void waitEnds(uint64_t) override {}
    void waitForKeyboard(uint64_t deadline_us, host::KeyBytes&) override {
        clock_us = std::max(clock_us, deadline_us);
        if (clock_us < stillAt_us) return;
        clock_us += still_us;
        stillAt_us = UINT64_MAX;
    }
};

// The partner's keys (none) come on the virtual clock: its wait n begins late_us after ours would, at the
// game's pace, and its frame reaches us a one-way trip later. It never presses a key, so that no guess
// is wrong and the machine is never put back. Nor does it run ahead of the keys it has of ours, which it
// awaits as a seat does. From closedAt_us on the server says it was lost.
class LatePartner : public lockstep::Link {
  public:
    LatePartner(const VirtualHost& clock, uint64_t late_us, uint64_t oneWay_us)
        : clock_(clock), late_us_(late_us), oneWay_us_(oneWay_us) {}
    uint32_t sentWaits = 0; // of ours
    uint64_t closedAt_us = UINT64_MAX;
    void send(const std::vector<uint8_t>& frame) override {
        if (frame[0] == 'K') ++sentWaits;
    }
    std::optional<lockstep::LinkEvent> poll() override {
        if (clock_.clock_us >= closedAt_us)
            return lockstep::LinkEvent{lockstep::LinkEvent::Closed, {}, protocol::partnerLost.code, {}};
        if (next_ > sentWaits + 4) return std::nullopt;
        if (clock_.clock_us < late_us_ + uint64_t{next_} * wait_us + oneWay_us_) return std::nullopt;
        return lockstep::LinkEvent{lockstep::LinkEvent::Frame, lockstep::keysFrame(next_++, {}), 0, {}};
    }
    void close() override {}

  private:
    const VirtualHost& clock_;
    uint64_t late_us_, oneWay_us_;
    uint32_t next_ = 0;
};

// Saves nothing; a restore would mean a guess went wrong, which this partner never makes.
class NoSnapshots : public host::Snapshots {
  public:
    size_t slots() const override { return 16; }
    bool save(size_t) override { return false; }
    [[noreturn]] void restore(size_t) override {
        ADD_FAILURE() << "the machine was put back";
        std::abort();
    }
    size_t savedBytes(size_t) const override { return 0; }
    size_t pieces() const override { return 0; }
    const char* pieceName(size_t) const override { return ""; }
    uint64_t hash(uint64_t*) const override { return 0; }
};

struct PaceCase {
    const char* name;
    bool paced;
};

class SeatAhead : public ::testing::TestWithParam<PaceCase> {};

TEST_P(SeatAhead, SlowsUntilLevelWithItsPartnerOutOfTheGamesSight) {
    constexpr uint32_t waits = 600, late_waits = 6, delay_waits = 2;
    constexpr uint64_t oneWay_us = 20'000;
    VirtualHost below;
    LatePartner partner(below, uint64_t{late_waits} * wait_us, oneWay_us);
    lockstep::RollbackSeat seat(
        below, partner, lockstep::Seat::First,
        lockstep::RollbackSeat::Setup{delay_waits, 12, 2.0 * oneWay_us / 1000, 0x01, GetParam().paced, {}});
    std::vector<uint64_t> slowedBy; // the count of slowed waits as each wait began
    std::vector<uint64_t> confirmed;
    seat.onConfirmed = [&](const lockstep::ConfirmedWait& c) { confirmed.push_back(c.begin_us); };
    NoSnapshots snapshots;
    startRunTime(seat.host());
    seat.use(snapshots);
    for (uint32_t n = 0; n < waits; ++n) {
        pc::wait_us(wait_us);
        slowedBy.push_back(seat.stats().slowedWaits);
    }

    const uint64_t slowed = seat.stats().slowedWaits;
    // Six waits ahead, less the one-way trip, at 4 % a wait: some 125 waits slowed, then level.
    EXPECT_GT(slowed, 60u);
    EXPECT_LT(slowed, 250u);
    EXPECT_EQ(slowedBy[waits - 1] - slowedBy[waits - 150], 0u) << "still slowing at the end";
    EXPECT_EQ(seat.rollbackStats().rollbacks, 0u);
    EXPECT_EQ(seat.rollbackStats().stalls, 0u);
    // The host beneath waited every slowed wait's 4 % longer; the game's clock kept its own pace, and the
    // confirmed waits began on it wait by wait.
    EXPECT_EQ(below.clock_us, uint64_t{waits} * wait_us + slowed * wait_us * 4 / 100);
    EXPECT_GE(partner.sentWaits, waits - delay_waits);
    ASSERT_GT(confirmed.size(), 100u);
    for (size_t n = 0; n < confirmed.size(); ++n)
        ASSERT_EQ(confirmed[n], n * wait_us) << "wait " << n;
}

struct LostCase {
    const char* name;
    bool paced;
    uint64_t still_us;
    lockstep::Ending::Kind told;
};

class PartnerLost : public ::testing::TestWithParam<LostCase> {};

TEST_P(PartnerLost, IsToldAsThisSidesStandingStillWhenItStoodStill) {
    const LostCase& c = GetParam();
    // The partner is lost a second after this side stood still from 2 s on, or at 8 s when it did not.
    const auto play = [&c] {
        VirtualHost below;
        below.stillAt_us = 2'000'000;
        below.still_us = c.still_us;
        LatePartner partner(below, 0, 0);
        partner.closedAt_us = 3'000'000 + c.still_us;
        lockstep::RollbackSeat seat(below, partner, lockstep::Seat::First,
                                    lockstep::RollbackSeat::Setup{2, 12, 0, 0x01, c.paced, {}});
        seat.onEnding = [](const lockstep::Ending& ending) {
            std::fprintf(stderr, "ended: kind %d, stood still %llu s\n", static_cast<int>(ending.kind),
                         static_cast<unsigned long long>(ending.silent_us / 1'000'000));
            return 69;
        };
        NoSnapshots snapshots;
        startRunTime(seat.host());
        seat.use(snapshots);
        for (int n = 0; n < 1000; ++n)
            pc::wait_us(wait_us);
    };
    const std::string told = "ended: kind " + std::to_string(static_cast<int>(c.told)) + ", stood still " +
                             std::to_string(c.still_us / 1'000'000) + " s";
    EXPECT_EXIT(play(), ::testing::ExitedWithCode(69), told);
}

INSTANTIATE_TEST_SUITE_P(
    Seats, PartnerLost,
    ::testing::Values(LostCase{"PacedStoodStill", true, 6'000'000, lockstep::Ending::WentSilent},
                      LostCase{"CaughtUpStoodStill", false, 6'000'000, lockstep::Ending::WentSilent},
                      LostCase{"PacedRan", true, 0, lockstep::Ending::PartnerLost},
                      LostCase{"CaughtUpRan", false, 0, lockstep::Ending::PartnerLost}),
    testing_support::caseName);

INSTANTIATE_TEST_SUITE_P(Seats, SeatAhead,
                         ::testing::Values(PaceCase{"Paced", true}, PaceCase{"CaughtUp", false}),
                         testing_support::caseName);

} // namespace
