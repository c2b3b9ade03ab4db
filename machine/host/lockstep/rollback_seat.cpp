// One seat of an online game through the rollback host.
#include "rollback_seat.h"

#include <algorithm>
#include <utility>

#include "protocol.h"

namespace lockstep {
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
// Waits kept of how they began, until they are confirmed: more than the rollback host ever runs ahead of
// its confirmed waits.
constexpr size_t keptWaits = 256;

uint32_t u32At(const std::vector<uint8_t>& frame) {
    return uint32_t{frame[1]} | uint32_t{frame[2]} << 8 | uint32_t{frame[3]} << 16 | uint32_t{frame[4]} << 24;
}

} // namespace

uint64_t SeatPace::now_us() {
    return below_.now_us() - offset_us_;
}

void SeatPace::waitForKeyboard(uint64_t deadline_us, host::KeyBytes& arrived) {
    const uint64_t called_us = below_.now_us();
    below_.waitForKeyboard(deadline_us + offset_us_, arrived);
    seat_.sawClock(below_.now_us(), std::max(called_us, deadline_us + offset_us_));
}

uint64_t SeatPace::waitBegins(uint32_t duration_us) {
    const uint64_t now = below_.now_us();
    seat_.sawClock(now, seat_.lastSeen_us_);
    // The game's clock as this wait begins.
    const uint64_t game_us = seat_.rollback_.now_us();
    // A paced game's clock is its own from the first wait; another's is the program's, less the slowing.
    if (!begun_ && seat_.paced_) offset_us_ = now - game_us;
    begun_ = true;
    const uint64_t paced_us = now - offset_us_;
    offset_us_ += seat_.pace(paced_us > game_us ? paced_us - game_us : 0, duration_us);
    below_.waitBegins(duration_us);
    return now_us();
}

void SeatPace::finish(int status) {
    below_.finish(status);
    seat_.finished(status);
}

RollbackSeat::RollbackSeat(host::Host& below, Link& link, Seat seat, Setup setup)
    : paced_(setup.paced), arrangement_(std::move(setup.arrangement)), pace_(below, *this),
      rollback_(pace_, *this, static_cast<uint8_t>(seat), setup.delay_waits, setup.maxAhead_waits),
      link_(link), delay_(setup.delay_waits), latency_waits_(setup.roundTrip_ms / 2 / 20),
      check_(seat, setup.delay_waits), begunWaits_(keptWaits) {
    rollback_.observer = this;
    rollback_.endByte = setup.endByte;
    // A meeting the partner's late keys may still undo is not shown until they have come.
    if (arrangement_) rollback_.unsureFrame = [this] { return arrangement_() != confirmedArrangement_; };
    // The seat's own keys only, the last of each in a wait, as lockstep takes them.
    rollback_.ownByte = [seat](std::vector<uint8_t>& own, uint8_t byte) {
        const uint8_t b = seatByte(seat, byte);
        if (!isSeatKey(seat, b)) return;
        std::erase_if(own, [b](uint8_t kept) { return (kept & 0x7F) == (b & 0x7F); });
        own.push_back(b);
    };
    rollback_.onOwnBytes = [this](uint64_t wait, const std::vector<uint8_t>& bytes) {
        link_.send(keysFrame(static_cast<uint32_t>(wait - delay_), bytes));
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
    uint64_t longer_us = paced_ && late_us > caughtUpTo_us ? late_us : 0;
    if (ahead_waits_ > slowAhead_waits) {
        ++stats_.slowedWaits;
        longer_us += uint64_t{duration_us} * slowPace_percent / 100;
    }
    return longer_us;
}

void RollbackSeat::firstWait() {
    if (begun_) return;
    begun_ = true;
    if (onFirstWait) onFirstWait();
}

bool RollbackSeat::next(uint64_t& wait, std::vector<uint8_t>& bytes) {
    // The rollback host looks for the partner's keys as the first wait begins, before telling of it: a
    // game the partner's first frame ends has begun all the same.
    firstWait();
    while (!closed_) {
        std::optional<LinkEvent> event = link_.poll();
        if (!event) break;
        const uint64_t now = pace_.belowNow_us();
        if (event->kind == LinkEvent::Closed) {
            const uint32_t at = static_cast<uint32_t>(rollback_.liveWait());
            if (event->gaveUp) closed_ = Ending{Ending::NotBack, at, event->reason};
            if (!closed_) closed_ = closedEnding(event->code, event->reason);
            break;
        }
        if (event->kind == LinkEvent::Away) {
            stall_.awaitUntil(now + awaitAway_us);
            continue;
        }
        if (event->kind == LinkEvent::Back) {
            stall_.restart(now);
            continue;
        }
        if (std::optional<Ending> ending = check_.received(event->frame)) end(*ending);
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
    const uint64_t now = pace_.belowNow_us();
    sawClock(now, lastSeen_us_);
    if (!stallSince_us_) stallSince_us_ = now;
    // Nothing more will come once the link has closed.
    if (closed_) end(*closed_);
    if (stopWanted && stopWanted()) {
        constexpr int breakStatus = 255;
        rollback_.abandon(breakStatus);
    }
    const StallWatch::State state = stall_.stalled(now);
    if (state == StallWatch::Lost)
        end(Ending{Ending::PartnerSilent, static_cast<uint32_t>(rollback_.liveWait()), {}});
    if (state == StallWatch::Waiting && !shownWaiting_) {
        shownWaiting_ = true;
        if (onStall) onStall(true);
    }
}

void RollbackSeat::countStall() {
    if (!stallSince_us_) return;
    const uint64_t waited_us = pace_.belowNow_us() - *stallSince_us_;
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
    firstWait();
    Begun& begun = begunWaits_[wait % keptWaits];
    begun.begin_us = now_us;
    begun.duration_us = duration_us;
    begun.arrangement = arrangement_ ? arrangement_() : uint16_t{0};
    if (traceLine) begun.traceLine = traceLine(now_us, duration_us);
}

void RollbackSeat::confirmed(uint64_t wait, uint64_t end_us, const std::vector<uint8_t>& bytes) {
    const Begun& begun = begunWaits_[wait % keptWaits];
    confirmedArrangement_ = begun.arrangement;
    check_.waitBegins();
    if (onConfirmed)
        onConfirmed(ConfirmedWait{wait, begun.begin_us, begun.duration_us, end_us, bytes, begun.traceLine});
    if (wait % hashEvery_waits != 0) return;
    hashPending_ = true;
    // A wait before the present has had its last run; the present's ends ahead.
    if (wait < rollback_.liveWait()) sendHash();
}

void RollbackSeat::waitEnded(uint64_t wait) {
    if (wait % hashEvery_waits != 0) return;
    const size_t slot = wait / hashEvery_waits % 2;
    hashes_[slot] = stateHash(wait);
    hashWaits_[slot] = wait;
    if (hashPending_ && wait == check_.wait()) sendHash();
}

void RollbackSeat::sendHash() {
    const uint32_t wait = check_.wait();
    const size_t slot = wait / hashEvery_waits % 2;
    if (hashWaits_[slot] != wait) return;
    hashPending_ = false;
    std::optional<Ending> ending;
    link_.send(check_.ownHash(hashes_[slot], ending));
    if (ending) end(*ending);
}

void RollbackSeat::end(Ending ending) {
    resumed();
    // The partner or the server that gave up on this side while it stood still is not the one at fault.
    const bool partnerGone = ending.kind == Ending::PartnerLeft || ending.kind == Ending::PartnerLost ||
                             ending.kind == Ending::PartnerSilent || ending.kind == Ending::ServerClosed ||
                             ending.kind == Ending::ConnectionLost || ending.kind == Ending::NotBack ||
                             ending.kind == Ending::PartnerNotBack;
    if (partnerGone && stoodStill_us_ > 0 && pace_.belowNow_us() - resumed_us_ < stallEnds_us) {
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

} // namespace lockstep
