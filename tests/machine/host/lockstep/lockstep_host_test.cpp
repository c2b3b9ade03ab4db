// The wrapping hosts on the emulated PC, stacked as online play stacks them (the recorder over the
// lockstep host over a player's host): every BIOS wait ends where the host beneath said it begins, so a
// host that takes a late wake from the next wait (the page, whose timers go off late) keeps the game's
// pace through both wrappers, and the lockstep host measures lateness from the same end.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "lockstep.h"
#include "lockstep_host.h"
#include "pc.h"
#include "recorder.h"
#include "run_time.h"
#include "support.h"

namespace {

constexpr uint32_t wait_us = 20'000;
constexpr uint64_t catchUp_us = 4'000;

// A player's host on a virtual clock whose every wait wakes late_us after its end, as a browser's timer
// does, and which takes that lateness from the next wait when it is short, as the page does.
class LateWakingHost : public host::Host {
  public:
    explicit LateWakingHost(uint64_t late_us) : late_us_(late_us) {}
    uint64_t clock_us = 0;
    std::vector<uint64_t> toldEnds;      // as the machine told them
    std::vector<uint64_t> lastDeadlines; // the deadline of each wait's last waitForKeyboard call

    void attach(const host::Display&) override {}
    uint64_t now_us() override { return clock_us; }
    uint64_t waitBegins(uint32_t) override {
        lastDeadlines.push_back(0);
        const bool caughtUp = !toldEnds.empty() && clock_us - toldEnds.back() <= catchUp_us;
        return caughtUp ? toldEnds.back() : clock_us;
    }
    void waitEnds(uint64_t end_us) override { toldEnds.push_back(end_us); }
    void waitForKeyboard(uint64_t deadline_us, host::KeyBytes&) override {
        lastDeadlines.back() = deadline_us;
        const bool waitsEnd = deadline_us >= toldEnds.back();
        clock_us = std::max(clock_us, deadline_us + (waitsEnd ? late_us_ : 0));
    }

  private:
    uint64_t late_us_;
};

// A partner who sends the same keys (none) and the same hashes as we do, at once.
class EchoLink : public lockstep::Link {
  public:
    void send(const std::vector<uint8_t>& frame) override { coming_.push_back(frame); }
    std::optional<lockstep::LinkEvent> poll() override {
        if (coming_.empty()) return std::nullopt;
        lockstep::LinkEvent e{lockstep::LinkEvent::Frame, coming_.front(), 0, {}};
        coming_.pop_front();
        return e;
    }
    void close() override {}

  private:
    std::deque<std::vector<uint8_t>> coming_;
};

struct StackCase {
    const char* name;
    bool lockstep, recorder;
};

class OnlineStack : public ::testing::TestWithParam<StackCase> {};

TEST_P(OnlineStack, EveryWaitEndsWhereTheHostBeneathSaidItBegins) {
    constexpr uint32_t waits = 120; // past two of the lockstep's hashes
    constexpr uint64_t late_us = 1'000;
    LateWakingHost player(late_us);
    EchoLink link;
    std::optional<lockstep::LockstepHost> online;
    std::optional<host::RecordingHost> recorder;
    host::Host* played = &player;
    if (GetParam().lockstep) played = &online.emplace(player, link, lockstep::Seat::First, 2);
    if (GetParam().recorder) played = &recorder.emplace(*played);
    startRunTime(*played);
    player.clock_us = 0;
    for (uint32_t n = 0; n < waits; ++n)
        pc::wait_us(wait_us);
    ASSERT_EQ(player.toldEnds.size(), waits);
    for (uint32_t n = 0; n < waits; ++n) {
        EXPECT_EQ(player.toldEnds[n], (n + 1) * uint64_t{wait_us}) << "wait " << n;
        EXPECT_EQ(player.lastDeadlines[n], player.toldEnds[n]) << "wait " << n;
    }
    // A millisecond late once, not once for every wait.
    EXPECT_EQ(player.clock_us, waits * uint64_t{wait_us} + late_us);
    if (online) {
        EXPECT_EQ(online->stats().waits, waits);
        EXPECT_EQ(online->stats().maxLate_us, late_us);
        EXPECT_EQ(online->stats().stalledWaits, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Stacks, OnlineStack,
                         ::testing::Values(StackCase{"PlayersHostAlone", false, false},
                                           StackCase{"UnderTheRecorder", false, true},
                                           StackCase{"UnderTheLockstepHost", true, false},
                                           StackCase{"UnderTheRecorderOverTheLockstepHost", true, true}),
                         testing_support::caseName);

// Both seats' frames of a game already under way, as the server catches a watcher up; nothing may be sent.
class WatchedLink : public lockstep::Link {
  public:
    explicit WatchedLink(uint32_t waits) {
        for (uint8_t seat = 1; seat <= 2; ++seat)
            for (uint32_t n = 0; n < waits; ++n) {
                std::vector<uint8_t> frame = lockstep::keysFrame(n, {});
                frame.insert(frame.begin(), seat);
                coming_.push_back(frame);
            }
    }
    size_t sent = 0;
    void send(const std::vector<uint8_t>&) override { ++sent; }
    std::optional<lockstep::LinkEvent> poll() override {
        if (coming_.empty()) return std::nullopt;
        lockstep::LinkEvent e{lockstep::LinkEvent::Frame, coming_.front(), 0, {}};
        coming_.pop_front();
        return e;
    }
    void close() override {}

  private:
    std::deque<std::vector<uint8_t>> coming_;
};

// A watcher runs the waits the players are well past at once, on a clock of its own ahead of its
// window's, and the last of them at the window's pace.
TEST(WatchingHost, CatchesUpAtOnceAndThenKeepsThePace) {
    constexpr uint32_t waits = 300;
    LateWakingHost window(0);
    WatchedLink link(waits);
    lockstep::LockstepHost watcher(window, link, lockstep::LockstepHost::Watching{}, 2);
    startRunTime(watcher);
    window.clock_us = 0;
    for (uint32_t n = 0; n < waits; ++n)
        pc::wait_us(wait_us);
    EXPECT_EQ(link.sent, 0u);
    EXPECT_EQ(watcher.stats().stalledWaits, 0u);
    EXPECT_GE(watcher.now_us(), waits * uint64_t{wait_us});
    const uint64_t paced_us = uint64_t{lockstep::LockstepHost::catchUp_waits} * wait_us;
    EXPECT_GE(window.clock_us, paced_us - wait_us);
    EXPECT_LE(window.clock_us, paced_us + 2 * wait_us);
}

} // namespace
