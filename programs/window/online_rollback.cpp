// One seat of an online game through the rollback host.
#include "online_rollback.h"

#include <algorithm>

#include "game.h"
#include "protocol.h"

namespace online {
namespace {

// A wait that begins this much later than the game's clock says is not caught up: a stall, or a window
// held up (dragged, covered), has passed, and the game goes on from now.
constexpr uint64_t caughtUpTo_us = 60'000;
// A call to the window that comes back this long after its deadline means that this side did not run.
constexpr uint64_t stoodStill_us = 5'000'000;
// How far ahead of its partner a seat may run before it slows, in waits, and how quickly the measure
// follows the lag it is made of (a wait's weight).
constexpr double slowAhead_waits = 1.0;
constexpr double aheadWeight = 1.0 / 25;
constexpr size_t keptLines = 256;

uint32_t u32At(const std::vector<uint8_t>& frame) {
    return uint32_t{frame[1]} | uint32_t{frame[2]} << 8 | uint32_t{frame[3]} << 16 | uint32_t{frame[4]} << 24;
}

} // namespace

uint64_t PacedWindow::now_us() {
    return window_.now_us() - offset_us_;
}

void PacedWindow::waitForKeyboard(uint64_t deadline_us, host::KeyBytes& arrived) {
    const uint64_t called_us = window_.now_us();
    window_.waitForKeyboard(deadline_us + offset_us_, arrived);
    seat_.sawClock(window_.now_us(), std::max(called_us, deadline_us + offset_us_));
}

uint64_t PacedWindow::waitBegins(uint32_t duration_us) {
    const uint64_t now = window_.now_us();
    seat_.sawClock(now, seat_.lastSeen_us_);
    // The game's clock as this wait begins.
    const uint64_t game_us = seat_.rollback_.now_us();
    if (!begun_) offset_us_ = now - game_us;
    begun_ = true;
    const uint64_t paced_us = now - offset_us_;
    offset_us_ += seat_.pace(paced_us > game_us ? paced_us - game_us : 0, duration_us);
    window_.waitBegins(duration_us);
    return now_us();
}

void PacedWindow::finish(int status) {
    window_.finish(status);
    seat_.finished(status);
}

RollbackSeat::RollbackSeat(host::Host& window, lockstep::Link& link, lockstep::Seat seat,
                           uint32_t delay_waits, uint32_t maxAhead_waits, double roundTrip_ms,
                           replay::ScriptRecording* recording, trace::TraceFile* trace)
    : paced_(window, *this),
      rollback_(paced_, *this, static_cast<uint8_t>(seat), delay_waits, maxAhead_waits), link_(link),
      seat_(seat), delay_(delay_waits), latency_waits_(roundTrip_ms / 2 / 20), check_(seat, delay_waits),
      recording_(recording), trace_(trace), lines_(keptLines), arrangements_(keptLines) {
    rollback_.observer = this;
    rollback_.endByte = escScanCode;
    // A meeting the partner's late keys may still undo is not shown until they have come.
    rollback_.unsureFrame = [this] { return arrangement != confirmedArrangement_; };
    // The seat's own keys only, the last of each in a wait, as lockstep takes them.
    rollback_.ownByte = [seat](std::vector<uint8_t>& own, uint8_t byte) {
        const uint8_t b = lockstep::seatByte(seat, byte);
        if (!lockstep::isSeatKey(seat, b)) return;
        std::erase_if(own, [b](uint8_t kept) { return (kept & 0x7F) == (b & 0x7F); });
        own.push_back(b);
    };
    rollback_.onOwnBytes = [this](uint64_t wait, const std::vector<uint8_t>& bytes) {
        link_.send(lockstep::keysFrame(static_cast<uint32_t>(wait - delay_), bytes));
    };
    stateHash = [this](uint64_t) {
        const host::Display& d = rollback_.display();
        // A display without one of them (a test's) hashes zeros in its place.
        static const uint8_t none[host::videoWindow_bytes] = {};
        const auto or_none = [](const uint8_t* bytes) { return bytes ? bytes : none; };
        return lockstep::stateHash(or_none(d.frame), or_none(d.dac), or_none(d.keyTable));
    };
}

uint64_t RollbackSeat::pace(uint64_t late_us, uint32_t duration_us) {
    const bool stalledBefore = stallSince_us_.has_value();
    resumed();
    if (!stalledBefore) {
        if (late_us > stats_.latestBegin_us) {
            stats_.latestBegin_us = late_us;
            stats_.latestBeginWait = rollback_.liveWait();
        }
        if (late_us > 5'000) ++stats_.over5ms;
    }
    // The partner's keys for wait k came in its wait k, a one-way trip ago: a seat level with its
    // partner lags its own wait by that trip, and one ahead by as many waits more.
    const uint64_t live = rollback_.liveWait(), known = rollback_.confirmedWaits();
    const double lag_waits = static_cast<double>(live) - (static_cast<double>(known) - delay_ - 1);
    ahead_waits_ += (lag_waits - 1 - latency_waits_ - ahead_waits_) * aheadWeight;
    uint64_t longer_us = late_us > caughtUpTo_us ? late_us : 0;
    if (ahead_waits_ > slowAhead_waits) {
        ++stats_.slowedWaits;
        longer_us += uint64_t{duration_us} * slowPace_percent / 100;
    }
    return longer_us;
}

bool RollbackSeat::next(uint64_t& wait, std::vector<uint8_t>& bytes) {
    while (!closed_) {
        std::optional<lockstep::LinkEvent> event = link_.poll();
        if (!event) break;
        const uint64_t now = paced_.windowNow_us();
        if (event->kind == lockstep::LinkEvent::Closed) {
            const uint32_t at = static_cast<uint32_t>(rollback_.liveWait());
            if (event->gaveUp) closed_ = lockstep::Ending{lockstep::Ending::NotBack, at, event->reason};
            if (!closed_) closed_ = lockstep::closedEnding(event->code, event->reason);
            break;
        }
        if (event->kind == lockstep::LinkEvent::Away) {
            stall_.awaitUntil(now + lockstep::awaitAway_us);
            continue;
        }
        if (event->kind == lockstep::LinkEvent::Back) {
            stall_.restart(now);
            continue;
        }
        if (std::optional<lockstep::Ending> ending = check_.received(event->frame)) end(*ending);
        if (event->frame[0] != protocol::keysTag) continue;
        wait = uint64_t{u32At(event->frame)} + delay_;
        bytes.assign(event->frame.begin() + protocol::waitHead_bytes, event->frame.end());
        checked_ = true;
        return true;
    }
    // Keys that came in this look may be what the seat waits for: it looks again before it counts a
    // stall, or ends one for a link that has closed.
    if (rollback_.stalling() && !checked_) stalled();
    checked_ = false;
    return false;
}

void RollbackSeat::stalled() {
    const uint64_t now = paced_.windowNow_us();
    sawClock(now, lastSeen_us_);
    if (!stallSince_us_) stallSince_us_ = now;
    // Nothing more will come once the link has closed.
    if (closed_) end(*closed_);
    if (stopWanted && stopWanted()) {
        constexpr int breakStatus = 255;
        rollback_.abandon(breakStatus);
    }
    const lockstep::StallWatch::State state = stall_.stalled(now);
    if (state == lockstep::StallWatch::Lost)
        end(lockstep::Ending{
            lockstep::Ending::PartnerSilent, static_cast<uint32_t>(rollback_.liveWait()), {}});
    if (state == lockstep::StallWatch::Waiting && !shownWaiting_) {
        shownWaiting_ = true;
        if (onStall) onStall(true);
    }
}

void RollbackSeat::countStall() {
    if (!stallSince_us_) return;
    const uint64_t waited_us = paced_.windowNow_us() - *stallSince_us_;
    stats_.stalled_us += waited_us;
    stats_.longestStall_us = std::max(stats_.longestStall_us, waited_us);
    stallSince_us_.reset();
    stall_.resumed();
}

void RollbackSeat::resumed() {
    countStall();
    if (shownWaiting_) {
        shownWaiting_ = false;
        if (onStall) onStall(false);
    }
}

void RollbackSeat::sawClock(uint64_t now_us, uint64_t expected_us) {
    if (expected_us != 0 && now_us > expected_us && now_us - expected_us >= stoodStill_us) {
        resumed_us_ = now_us;
        stoodStill_us_ = now_us - expected_us;
    }
    lastSeen_us_ = now_us;
}

void RollbackSeat::waitBegins(uint64_t wait, uint64_t now_us, uint32_t duration_us) {
    if (trace_ && trace_->isOpen()) lines_[wait % keptLines] = trace::line(now_us, duration_us);
    arrangements_[wait % keptLines] = arrangement;
}

void RollbackSeat::confirmed(uint64_t wait, uint64_t end_us, const std::vector<uint8_t>& bytes) {
    if (!started_ && recording_) recording_->started();
    started_ = true;
    if (trace_ && trace_->isOpen()) trace_->add(lines_[wait % keptLines]);
    confirmedArrangement_ = arrangements_[wait % keptLines];
    // On the replay's clock a wait's bytes belong to it when they come at its end.
    if (recording_)
        for (uint8_t b : bytes)
            recording_->byte(end_us / 1000, b);
    check_.waitBegins();
    if (wait % lockstep::hashEvery_waits != 0) return;
    hashPending_ = true;
    // A wait before the present has had its last run; the present's ends ahead.
    if (wait < rollback_.liveWait()) sendHash();
}

void RollbackSeat::waitEnded(uint64_t wait) {
    if (wait % lockstep::hashEvery_waits != 0) return;
    const size_t slot = wait / lockstep::hashEvery_waits % 2;
    hashes_[slot] = stateHash(wait);
    hashWaits_[slot] = wait;
    if (hashPending_ && wait == check_.wait()) sendHash();
}

void RollbackSeat::sendHash() {
    const uint32_t wait = check_.wait();
    const size_t slot = wait / lockstep::hashEvery_waits % 2;
    if (hashWaits_[slot] != wait) return;
    hashPending_ = false;
    std::optional<lockstep::Ending> ending;
    link_.send(check_.ownHash(hashes_[slot], ending));
    if (ending) end(*ending);
}

void RollbackSeat::end(lockstep::Ending ending) {
    using lockstep::Ending;
    resumed();
    // The partner or the server that gave up on this side while it stood still is not the one at fault.
    const bool partnerGone = ending.kind == Ending::PartnerLeft || ending.kind == Ending::PartnerLost ||
                             ending.kind == Ending::PartnerSilent || ending.kind == Ending::ServerClosed ||
                             ending.kind == Ending::ConnectionLost || ending.kind == Ending::NotBack ||
                             ending.kind == Ending::PartnerNotBack;
    if (partnerGone && stoodStill_us_ > 0 && paced_.windowNow_us() - resumed_us_ < lockstep::stallEnds_us) {
        ending = Ending{Ending::WentSilent, static_cast<uint32_t>(rollback_.liveWait()), {}};
        ending.silent_us = stoodStill_us_;
    }
    const int status = onEnding ? onEnding(ending) : 1;
    rollback_.abandon(status);
}

void RollbackSeat::finished(int status) {
    // A run that ends in a wait for the partner ends that wait.
    countStall();
    link_.close();
    if (onFinish) onFinish(status);
}

} // namespace online
