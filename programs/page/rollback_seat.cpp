// The page's rollback seat.
#include "rollback_seat.h"

#include <unistd.h>

#include "game.h"

namespace {

// Waits kept of what their beginning and end showed, until they are confirmed: more than the rollback
// host ever runs ahead of its confirmed waits.
constexpr size_t keptWaits = 256;

} // namespace

RollbackSeat::RollbackSeat(host::Host& inner, lockstep::Link& link, lockstep::Seat seat, uint32_t delay_waits,
                           uint32_t maxAhead_waits)
    : inner_(inner), link_(link), lockstep_(seat, delay_waits),
      rollback_(inner, *this, static_cast<uint8_t>(seat), lockstep_.delay(), maxAhead_waits),
      kept_(keptWaits) {
    rollback_.observer = this;
    rollback_.endByte = escScanCode;
    rollback_.ownByte = [seat](std::vector<uint8_t>& wait, uint8_t byte) {
        lockstep::Lockstep::addSeatByte(seat, wait, byte);
    };
    // A meeting made on a guess is not shown until the guess is confirmed: a rollback may undo it.
    rollback_.unsureFrame = [this] { return arrangement != confirmedArrangement_; };
    rollback_.onOwnBytes = [this](uint64_t wait, const std::vector<uint8_t>& bytes) {
        // The bytes of wait n + delay were made in wait n, which is the wait the frame names.
        link_.send(lockstep::keysFrame(static_cast<uint32_t>(wait - lockstep_.delay()), bytes));
    };
    partnerBytes_.reserve(lockstep::maxWaitKeys_bytes);
}

RollbackSeat::Kept& RollbackSeat::kept(uint64_t wait) {
    Kept& k = kept_[wait % kept_.size()];
    k.wait = wait;
    return k;
}

void RollbackSeat::readLink() {
    while (std::optional<lockstep::LinkEvent> event = link_.poll()) {
        using lockstep::LinkEvent;
        // Nothing comes after the end of the link.
        if (event->kind == LinkEvent::Closed) {
            if (!closed_ && event->gaveUp)
                closed_ = lockstep::Ending{lockstep::Ending::NotBack, static_cast<uint32_t>(rollback_.wait()),
                                           event->reason};
            if (!closed_) closed_ = lockstep::closedEnding(event->code, event->reason);
            return;
        }
        if (closed_) continue;
        if (event->kind == LinkEvent::Away) {
            stall_.awaitUntil(inner_.now_us() + lockstep::awaitAway_us);
            continue;
        }
        if (event->kind == LinkEvent::Back) {
            stall_.restart(inner_.now_us());
            continue;
        }
        if (std::optional<lockstep::Ending> ending = lockstep_.received(event->frame)) end(*ending);
    }
}

void RollbackSeat::watchStall() {
    if (!rollback_.stalling()) {
        stall_.resumed();
        if (shownWaiting_) {
            shownWaiting_ = false;
            if (onStall) onStall(false);
        }
        return;
    }
    // Nothing more will come once the link has closed.
    if (closed_) end(*closed_);
    const lockstep::StallWatch::State state = stall_.stalled(inner_.now_us());
    if (state == lockstep::StallWatch::Lost)
        end(lockstep::Ending{lockstep::Ending::PartnerSilent, static_cast<uint32_t>(rollback_.wait()), {}});
    if (state == lockstep::StallWatch::Waiting && !shownWaiting_) {
        shownWaiting_ = true;
        if (onStall) onStall(true);
    }
}

uint64_t RollbackSeat::waitBegins(uint32_t duration_us) {
    // The recording and the trace take the place of what was there as the game's first wait begins, as
    // the recorder's do, even should the game end before a wait is confirmed.
    if (!started_) {
        started_ = true;
        if (recording) recording->started();
        if (trace) trace->add({});
    }
    return rollback_.waitBegins(duration_us);
}

bool RollbackSeat::next(uint64_t& wait, std::vector<uint8_t>& bytes) {
    readLink();
    uint32_t made = 0;
    if (lockstep_.takePartnerKeys(made, partnerBytes_)) {
        wait = uint64_t{made} + lockstep_.delay();
        bytes.assign(partnerBytes_.begin(), partnerBytes_.end());
        gave_ = true;
        return true;
    }
    // The rollback host asks until nothing more has come: what came last may be all it awaits, even
    // from a partner who has left since. Only a round that gave nothing is a stall.
    if (gave_) {
        gave_ = false;
        return false;
    }
    watchStall();
    return false;
}

void RollbackSeat::waitBegins(uint64_t wait, uint64_t now_us, uint32_t duration_us) {
    Kept& k = kept(wait);
    k.begin_us = now_us;
    k.duration_us = duration_us;
    k.arrangement = arrangement;
    k.taken = k.confirmed = false;
    if (trace && trace->isOpen()) k.line = trace::line(now_us, duration_us);
}

void RollbackSeat::waitEnded(uint64_t wait) {
    Kept& k = kept(wait);
    if (wait % lockstep::hashEvery_waits == 0) {
        // What the machine shows and holds, as lockstep hashes it; a display without one of them (a
        // test's) hashes zeros in its place.
        static const uint8_t none[host::videoWindow_bytes] = {};
        const host::Display& d = rollback_.display();
        const auto or_none = [](const uint8_t* bytes) { return bytes ? bytes : none; };
        k.hash = lockstep::stateHash(or_none(d.frame), or_none(d.dac), or_none(d.keyTable));
    }
    k.taken = true;
    if (k.confirmed) compareHash(k);
}

void RollbackSeat::confirmed(uint64_t wait, uint64_t, const std::vector<uint8_t>& bytes) {
    Kept& k = kept_[wait % kept_.size()];
    confirmedArrangement_ = k.arrangement;
    if (trace) trace->add(k.line);
    if (recording) {
        // Given as the wait ended, as the recorder times a byte that came at the deadline.
        for (uint8_t b : bytes)
            recording->byte(host::RecordingHost::byteTime_ms(k.begin_us, k.duration_us, k.duration_us), b);
    }
    // The lockstep follows the confirmed waits, whose hashes it compares.
    lockstep_.waitBegins();
    if (onStats && lockstep_.hashDue()) onStats(rollback_.stats());
    k.confirmed = true;
    // The present wait is confirmed as it begins, before its end is hashed.
    if (k.taken) compareHash(k);
}

void RollbackSeat::compareHash(const Kept& k) {
    if (!lockstep_.hashDue()) return;
    std::optional<lockstep::Ending> ending;
    link_.send(lockstep_.ownHash(k.hash, ending));
    if (ending) end(*ending);
}

void RollbackSeat::close() {
    if (closedDown_) return;
    closedDown_ = true;
    if (onStats) onStats(rollback_.stats());
    link_.close();
    if (recording) recording->finished();
    if (trace) trace->close();
}

void RollbackSeat::finish(int status) {
    // A game ended for a reason of the link's is not waited out: no more of the partner's keys will come.
    if (ended_)
        inner_.finish(status);
    else
        rollback_.finish(status);
    close();
}

void RollbackSeat::end(lockstep::Ending ending) {
    ended_ = true;
    const int status = onEnding ? onEnding(ending) : 1;
    // The machine's own end (its hooks given back), which finishes the run through finish above.
    const host::Display& d = rollback_.display();
    if (d.endRun) d.endRun(status);
    finish(status);
    _exit(status);
}
