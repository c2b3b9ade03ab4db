// A seat taken back from the start, on the emulated PC: the lockstep host over the catch-up host plays
// the waits its player played before on the bytes the server kept of them (whatever the keyboard does
// meanwhile), makes again exactly the frames it sent then and sends none of those the server holds, runs
// those waits and the ones its partner is past without the host beneath's time, and then plays on at the
// pace of the host beneath with its player's keys, sending what the first run would have sent.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "catch_up.h"
#include "catch_up_host.h"
#include "lockstep.h"
#include "lockstep_host.h"
#include "pc.h"
#include "run_time.h"

namespace {

constexpr uint32_t wait_us = 20'000;
constexpr uint32_t games_waits = 120;
using Frames = std::vector<std::vector<uint8_t>>;

// A player's host on a virtual clock whose player presses keys in the waits given, as the wait begins.
class TypingHost : public host::Host {
  public:
    explicit TypingHost(std::map<uint32_t, std::vector<uint8_t>> typed) : typed_(std::move(typed)) {}
    uint64_t clock_us = 0;

    void attach(const host::Display&) override {}
    uint64_t now_us() override { return clock_us; }
    uint64_t waitBegins(uint32_t) override {
        wait_ = begun_ ? wait_ + 1 : 0;
        begun_ = true;
        pending_ = typed_.count(wait_) ? typed_[wait_] : std::vector<uint8_t>();
        return clock_us;
    }
    void waitEnds(uint64_t) override {}
    void waitForKeyboard(uint64_t deadline_us, host::KeyBytes& arrived) override {
        for (uint8_t byte : pending_)
            arrived.add(clock_us, byte);
        if (!pending_.empty()) return pending_.clear();
        clock_us = std::max(clock_us, deadline_us);
    }

  private:
    std::map<uint32_t, std::vector<uint8_t>> typed_;
    std::vector<uint8_t> pending_;
    uint32_t wait_ = 0;
    bool begun_ = false;
};

// The partner: its keys (none) for the waits up to `known` at once, and from there one more for each of
// ours, as a partner who stands a wait ahead; everything sent is kept.
class PartnerLink : public lockstep::Link {
  public:
    explicit PartnerLink(uint32_t known) : next_(known) {
        for (uint32_t n = 0; n < known; ++n)
            coming_.push_back(lockstep::keysFrame(n, {}));
    }
    Frames sent;
    void send(const std::vector<uint8_t>& frame) override {
        sent.push_back(frame);
        if (frame[0] == 'K' && frame[1] + 1u >= next_) coming_.push_back(lockstep::keysFrame(next_++, {}));
    }
    std::optional<lockstep::LinkEvent> poll() override {
        if (coming_.empty()) return std::nullopt;
        lockstep::LinkEvent e{lockstep::LinkEvent::Frame, coming_.front(), 0, {}};
        coming_.pop_front();
        return e;
    }
    void close() override {}

  private:
    std::deque<std::vector<uint8_t>> coming_;
    uint32_t next_;
};

// What the seat's host makes, before anything is held back from the server.
class Spy : public lockstep::Link {
  public:
    explicit Spy(lockstep::Link& inner) : inner_(inner) {}
    Frames made;
    void send(const std::vector<uint8_t>& frame) override {
        made.push_back(frame);
        inner_.send(frame);
    }
    std::optional<lockstep::LinkEvent> poll() override { return inner_.poll(); }
    void close() override {}

  private:
    lockstep::Link& inner_;
};

void play(host::Host& host) {
    startRunTime(host);
    for (uint32_t n = 0; n < games_waits; ++n)
        pc::wait_us(wait_us);
}

// W down in wait 3 and up in 7; S down in wait 65 and up in 70.
const std::map<uint32_t, std::vector<uint8_t>> playersKeys = {
    {3, {0x11}}, {7, {0x91}}, {65, {0x1F}}, {70, {0x9F}}};

TEST(CatchUpHost, PlaysTheWaitsPlayedBeforeOnTheirKeptBytesAndSendsOnlyWhatTheServerLacks) {
    // The first run, all of it, with the partner's keys known from the start.
    Frames first;
    {
        TypingHost player(playersKeys);
        PartnerLink partner(games_waits + 2);
        lockstep::LockstepHost seat(player, partner, lockstep::Seat::First, 2);
        play(seat);
        first = partner.sent;
    }
    // The server kept the frames of its first 60 waits (their hashes of waits 0 and 50 among them).
    size_t kept = 0;
    lockstep::OwnKept own;
    while (kept < first.size() && !(first[kept][0] == 'K' && first[kept][1] == 60))
        ASSERT_FALSE(own.take(first[kept++]));
    ASSERT_EQ(own.waits(), 60u);
    EXPECT_EQ(own.bytesOf(3), (std::vector<uint8_t>{0x11}));

    // Taken back: the keyboard presses D in a wait played before (which counts for nothing), and the
    // player's own keys after; the partner stands 20 waits past the last kept, then one ahead.
    std::map<uint32_t, std::vector<uint8_t>> again = playersKeys;
    again[10] = {0x20};
    again.erase(3);
    TypingHost player(again);
    PartnerLink partner(80);
    lockstep::CatchUpLink catchUpLink(partner, own);
    Spy spy(catchUpLink);
    lockstep::CatchUpHost catchUp(player, own, [&] { return catchUpLink.partnerWaits(); });
    int caughtUp = 0;
    uint64_t caughtUpAt_us = 0;
    catchUp.onCaughtUp = [&] {
        ++caughtUp;
        caughtUpAt_us = player.clock_us;
    };
    lockstep::LockstepHost seat(catchUp, spy, lockstep::Seat::First, 2);
    play(seat);

    EXPECT_EQ(spy.made, first) << "the game made other frames than it did the first time";
    EXPECT_EQ(partner.sent, Frames(first.begin() + static_cast<std::ptrdiff_t>(kept), first.end()));
    EXPECT_EQ(caughtUp, 1);
    EXPECT_FALSE(catchUp.catchingUp());
    // Back at the partner's wait (79) in no time of the host beneath, and at its pace from there.
    EXPECT_EQ(caughtUpAt_us, 0u);
    EXPECT_EQ(player.clock_us, uint64_t{games_waits - 79} * wait_us);
    EXPECT_EQ(seat.stats().stalledWaits, 0u);
}

TEST(OwnKept, RefusesKeptFramesOutOfTheirOrder) {
    struct Case {
        const char* name;
        Frames frames;
    };
    const std::vector<Case> cases = {
        {"KeysOfAWaitSkipped", {lockstep::keysFrame(0, {}), lockstep::keysFrame(2, {})}},
        {"KeysPastWhatAWaitHolds", {lockstep::keysFrame(0, std::vector<uint8_t>(33, 0x11))}},
        {"AHashBeforeItsKeys", {lockstep::hashFrame(0, 1)}},
        {"AHashOfAnotherWait", {lockstep::keysFrame(0, {}), lockstep::hashFrame(1, 1)}},
        {"NoFrameOfTheGame", {{'X', 0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        lockstep::OwnKept own;
        bool refused = false;
        for (const auto& frame : c.frames)
            refused = refused || own.take(frame).has_value();
        EXPECT_TRUE(refused) << c.name;
    }
}

} // namespace
