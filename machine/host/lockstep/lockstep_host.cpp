// The lockstep host.
#include "lockstep_host.h"

#include <algorithm>
#include <unistd.h>

namespace lockstep {
namespace {

// While the partner is awaited the host beneath still takes the keyboard and the window's events, in
// steps this short, and the link is read between them.
constexpr uint64_t stallStep_us = 2'000;
// A call to the host beneath that comes back this long after its deadline means that this side did not
// run: no wait of the game is near as long.
constexpr uint64_t stoodStill_us = 5'000'000;
// A watcher this many waits behind what the players have sent (past the input delay's) catches up, and
// stops at this many; while it does, it lets the page beneath run for a moment this often.
constexpr uint32_t catchUpFrom_waits = 25, caughtUp_waits = 2;
constexpr uint64_t breathEvery_us = 20'000, breath_us = 1'000;

} // namespace

LockstepHost::LockstepHost(host::Host& inner, Link& link, Seat seat, uint32_t delay_waits)
    : inner_(inner), link_(link), lockstep_(seat, delay_waits) {
    stateHash = [this] {
        // A display without one of them (a test's) hashes zeros in its place.
        static const uint8_t none[host::videoWindow_bytes] = {};
        const auto or_none = [](const uint8_t* bytes) { return bytes ? bytes : none; };
        return lockstep::stateHash(or_none(display_.frame), or_none(display_.dac),
                                   or_none(display_.keyTable));
    };
}

LockstepHost::LockstepHost(host::Host& inner, Link& link, Lockstep::Watching watching, uint32_t delay_waits)
    : LockstepHost(inner, link, Seat::First, delay_waits) {
    lockstep_ = Lockstep(watching, delay_waits);
}

void LockstepHost::attach(const host::Display& display) {
    display_ = display;
    inner_.attach(display);
}

void LockstepHost::sawClock(uint64_t now_us, uint64_t expected_us) {
    if (expected_us != 0 && now_us > expected_us && now_us - expected_us >= stoodStill_us) {
        resumed_us_ = now_us;
        stoodStill_us_ = now_us - expected_us;
    }
    lastSeen_us_ = now_us;
}

void LockstepHost::keepWatchPace() {
    readLink();
    const uint32_t known = lockstep_.knownAhead(), delay = lockstep_.delay();
    if (known > delay + catchUpFrom_waits) catchingUp_ = true;
    if (known <= delay + caughtUp_waits) catchingUp_ = false;
    if (!catchingUp_) return;
    // Frames go on coming, and the page shows what the machine has come to.
    const uint64_t now = inner_.now_us();
    if (now - breathed_us_ < breathEvery_us) return;
    breathed_us_ = now;
    host::KeyBytes ignored;
    do {
        ignored.clear();
        inner_.waitForKeyboard(now + breath_us, ignored);
    } while (!ignored.empty());
}

uint64_t LockstepHost::waitBegins(uint32_t duration_us) {
    sawClock(inner_.now_us(), lastSeen_us_);
    if (lockstep_.watching()) keepWatchPace();
    const uint64_t began_us = inner_.waitBegins(duration_us);
    lockstep_.waitBegins();
    sawClock(began_us, lastSeen_us_);
    phase_ = Phase::Collecting;
    due_.clear();
    given_ = 0;
    stalledThisWait_ = false;
    return began_us + ahead_us_;
}

void LockstepHost::waitEnds(uint64_t end_us) {
    waitEnd_us_ = end_us;
    // Caught up on, the wait is over as it begins.
    const uint64_t now = now_us();
    if (catchingUp_ && end_us > now) ahead_us_ += end_us - now;
    inner_.waitEnds(beneath(end_us));
}

void LockstepHost::collect(uint64_t deadline_us) {
    for (;;) {
        host::KeyBytes got;
        const uint64_t called_us = inner_.now_us();
        inner_.waitForKeyboard(beneath(deadline_us), got);
        sawClock(inner_.now_us(), std::max(called_us, beneath(deadline_us)));
        if (got.empty()) return;
        // A watcher's keys steer nothing.
        for (const host::KeyByte& k : got)
            lockstep_.localByte(k.byte);
    }
}

void LockstepHost::readLink() {
    while (std::optional<LinkEvent> event = link_.poll()) {
        // Nothing comes after the end of the link.
        if (event->kind == LinkEvent::Closed) {
            if (!closed_ && event->gaveUp) closed_ = Ending{Ending::NotBack, lockstep_.wait(), event->reason};
            if (!closed_) closed_ = closedEnding(event->code, event->reason);
            return;
        }
        if (closed_) continue;
        if (event->kind == LinkEvent::Away) {
            stall_.awaitUntil(inner_.now_us() + awaitAway_us);
            continue;
        }
        if (event->kind == LinkEvent::Back) {
            stall_.restart(inner_.now_us());
            continue;
        }
        if (std::optional<Ending> ending = lockstep_.received(event->frame)) end(*ending);
    }
}

void LockstepHost::awaitPartner() {
    readLink();
    while (!lockstep_.ready()) {
        const uint64_t now = inner_.now_us();
        sawClock(now, lastSeen_us_);
        // Nothing more will come once the link has closed.
        if (closed_) end(*closed_);
        if (stopWanted && stopWanted()) interrupt();
        stalledThisWait_ = true;
        const StallWatch::State state = stall_.stalled(now);
        if (state == StallWatch::Lost && !lockstep_.watching())
            end(Ending{Ending::PartnerSilent, lockstep_.wait(), {}});
        if (state == StallWatch::Waiting && !shownWaiting_) {
            shownWaiting_ = true;
            if (onStall) onStall(true);
        }
        // Keys pressed meanwhile belong to the next wait: this one's have gone.
        collect(now + ahead_us_ + stallStep_us);
        readLink();
    }
    if (stall_.stalling()) {
        countStall(now_us());
        stall_.resumed();
    }
    if (shownWaiting_) {
        shownWaiting_ = false;
        if (onStall) onStall(false);
    }
}

void LockstepHost::waitForKeyboard(uint64_t deadline_us, host::KeyBytes& arrived) {
    sawClock(inner_.now_us(), lastSeen_us_);
    if (phase_ == Phase::Collecting) {
        collect(deadline_us);
        // A stop before the wait's end (a timer interrupt's time) leaves the wait under way.
        if (deadline_us < waitEnd_us_) return;
        if (!lockstep_.watching()) link_.send(lockstep_.endLocalBytes());
        awaitPartner();
        due_ = lockstep_.bytesForWait();
        given_ = 0;
        phase_ = Phase::Delivering;
    }
    if (phase_ == Phase::Delivering) {
        if (given_ < due_.size()) {
            const uint64_t now = now_us();
            while (given_ < due_.size() && !arrived.full())
                arrived.add(now, due_[given_++]);
            return;
        }
        phase_ = Phase::Ended;
        if (lockstep_.hashDue()) {
            std::optional<Ending> ending;
            const std::vector<uint8_t> frame = lockstep_.ownHash(stateHash(), ending);
            if (!lockstep_.watching()) link_.send(frame);
            if (ending) end(*ending);
        }
        const uint64_t now = now_us();
        ++stats_.waits;
        if (now > waitEnd_us_ + 5'000) ++stats_.over5ms;
        if (stalledThisWait_)
            ++stats_.stalledWaits;
        else if (now > waitEnd_us_ && now - waitEnd_us_ > stats_.maxLate_us) {
            stats_.maxLate_us = now - waitEnd_us_;
            stats_.maxLateWait = lockstep_.wait();
        }
        return;
    }
    // The wait is over for the machine but for a timer's due interrupt: keys go to the next wait.
    collect(deadline_us);
}

void LockstepHost::countStall(uint64_t now_us) {
    const uint64_t waited_us = now_us > waitEnd_us_ ? now_us - waitEnd_us_ : 0;
    stats_.stalled_us += waited_us;
    stats_.maxStall_us = std::max(stats_.maxStall_us, waited_us);
}

void LockstepHost::end(Ending ending) {
    // A game that ends in a wait for the partner ends in one more wait that waited.
    if (stall_.stalling()) {
        countStall(now_us());
        stall_.resumed();
        ++stats_.waits;
        ++stats_.stalledWaits;
    }
    // The partner or the server that gave up on this side while it stood still is not the one at fault.
    const bool partnerGone = ending.kind == Ending::PartnerLeft || ending.kind == Ending::PartnerLost ||
                             ending.kind == Ending::PartnerSilent || ending.kind == Ending::ServerClosed ||
                             ending.kind == Ending::ConnectionLost || ending.kind == Ending::NotBack ||
                             ending.kind == Ending::PartnerNotBack;
    if (partnerGone && stoodStill_us_ > 0 && inner_.now_us() - resumed_us_ < stallEnds_us) {
        ending = Ending{Ending::WentSilent, lockstep_.wait(), {}};
        ending.silent_us = stoodStill_us_;
    }
    const int status = onEnding ? onEnding(ending) : 1;
    if (display_.endRun) display_.endRun(status);
    finish(status);
    _exit(status);
}

void LockstepHost::interrupt() {
    constexpr int breakStatus = 255;
    if (display_.endRun) display_.endRun(breakStatus);
    finish(breakStatus);
    _exit(breakStatus);
}

void LockstepHost::finish(int status) {
    inner_.finish(status);
    link_.close();
    if (onFinish) onFinish(status);
}

} // namespace lockstep
