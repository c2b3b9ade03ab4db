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
constexpr uint8_t escapePress = 0x01;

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

LockstepHost::LockstepHost(host::Host& inner, Link& link, Watching, uint32_t delay_waits)
    : LockstepHost(inner, link, Seat::First, delay_waits) {
    lockstep_ = Lockstep::watching(delay_waits);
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

uint64_t LockstepHost::waitBegins(uint32_t duration_us) {
    sawClock(inner_.now_us(), lastSeen_us_);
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
    inner_.waitEnds(end_us - ahead_us_);
}

void LockstepHost::collect(uint64_t deadline_us) {
    for (;;) {
        host::KeyBytes got;
        const uint64_t called_us = inner_.now_us();
        inner_.waitForKeyboard(deadline_us, got);
        sawClock(inner_.now_us(), std::max(called_us, deadline_us));
        if (got.empty()) return;
        for (const host::KeyByte& k : got) {
            if (!lockstep_.isWatching()) {
                lockstep_.localByte(k.byte);
            } else if (k.byte == escapePress && !left_) {
                left_ = true;
                link_.close();
            }
        }
    }
}

void LockstepHost::readLink() {
    // A watcher that has left reads nothing more.
    if (left_) return;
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
    while (!left_ && !lockstep_.ready()) {
        const uint64_t now = inner_.now_us();
        sawClock(now, lastSeen_us_);
        // Nothing more will come once the link has closed.
        if (closed_) end(*closed_);
        if (stopWanted && stopWanted()) interrupt();
        stalledThisWait_ = true;
        // A watcher waits for the players as long as either of them may be away.
        if (lockstep_.isWatching() && !stall_.stalling()) stall_.awaitUntil(now + awaitAway_us);
        const StallWatch::State state = stall_.stalled(now);
        if (state == StallWatch::Lost) end(Ending{Ending::PartnerSilent, lockstep_.wait(), {}});
        if (state == StallWatch::Waiting && !shownWaiting_) {
            shownWaiting_ = true;
            if (onStall) onStall(true);
        }
        // Keys pressed meanwhile belong to the next wait: this one's have gone.
        collect(now + stallStep_us);
        readLink();
    }
    if (stall_.stalling()) {
        countStall(inner_.now_us());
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
        // A watcher behind the players runs the wait at once.
        const uint64_t now = now_us();
        if (lockstep_.isWatching() && !left_ && deadline_us > now &&
            uint64_t{lockstep_.bothKnown()} > uint64_t{lockstep_.wait()} + catchUp_waits)
            ahead_us_ += deadline_us - now;
        collect(deadline_us - ahead_us_);
        // A stop before the wait's end (a timer interrupt's time) leaves the wait under way.
        if (deadline_us < waitEnd_us_) return;
        if (!lockstep_.isWatching()) link_.send(lockstep_.endLocalBytes());
        awaitPartner();
        due_ = left_ ? std::vector<uint8_t>() : lockstep_.bytesForWait();
        // The viewer's Esc, once, held from then on.
        if (left_ && !escapeGiven_) due_ = {escapePress};
        escapeGiven_ = left_;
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
        if (lockstep_.hashDue() && !left_) {
            std::optional<Ending> ending;
            std::vector<uint8_t> hash = lockstep_.ownHash(stateHash(), ending);
            if (!lockstep_.isWatching()) link_.send(hash);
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
    collect(deadline_us > ahead_us_ ? deadline_us - ahead_us_ : 0);
}

void LockstepHost::countStall(uint64_t now_us) {
    const uint64_t end_us = waitEnd_us_ - ahead_us_;
    const uint64_t waited_us = now_us > end_us ? now_us - end_us : 0;
    stats_.stalled_us += waited_us;
    stats_.maxStall_us = std::max(stats_.maxStall_us, waited_us);
}

void LockstepHost::end(Ending ending) {
    // A game that ends in a wait for the partner ends in one more wait that waited.
    if (stall_.stalling()) {
        countStall(inner_.now_us());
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
