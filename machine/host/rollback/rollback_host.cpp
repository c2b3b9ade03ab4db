// The rollback host.
#include "rollback_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace host {
namespace {

// While the partner is awaited the host beneath still takes the keyboard, in steps this short.
constexpr uint64_t stallStep_us = 2'000;
// Records of waits kept: from the oldest not yet reported to the furthest the partner may send ahead.
constexpr size_t keptWaits = 256;
constexpr size_t frame_bytes = 64'000, dac_bytes = 768;

} // namespace

RollbackHost::RollbackHost(Host& inner, PartnerBytes& partner, uint8_t seat, uint32_t delay_waits,
                           uint32_t maxAhead_waits)
    : inner_(inner), partner_(partner), seat_(seat), delay_(delay_waits), maxAhead_(maxAhead_waits),
      waits_(keptWaits), shownFrame_(frame_bytes), shownDac_(dac_bytes) {
    // Room for a busy wait to begin with, so that play allocates nothing.
    for (Wait& w : waits_) {
        w.own.reserve(64);
        w.partner.reserve(64);
        w.given.reserve(64);
    }
    due_.reserve(256);
    incoming_.reserve(256);
    report_.reserve(256);
    // The first waits' bytes are known to both seats: none was made for them.
    confirmed_ = delay_;
}

void RollbackHost::use(Snapshots& snapshots) {
    snapshots_ = &snapshots;
    if ((seat_ != 1 && seat_ != 2) || delay_ > maxDelay_waits || maxAhead_ < 1 ||
        maxAhead_ > maxAheadLimit_waits) {
        std::fprintf(stderr, "rollback: seat %u, a delay of %u waits and %u waits ahead cannot be played\n",
                     seat_, delay_, maxAhead_);
        fail();
    }
    if (snapshots.slots() < size_t{maxAhead_} + 1) {
        std::fprintf(stderr, "rollback: running %u waits ahead takes %u snapshots, not %zu\n", maxAhead_,
                     maxAhead_ + 1, snapshots.slots());
        fail();
    }
}

void RollbackHost::attach(const Display& display) {
    display_ = display;
    shown_ = display;
    shown_.frame = shownFrame_.data();
    shown_.dac = shownDac_.data();
    shown_.graphicsMode = &shownGraphics_;
    shown_.windowWrites = &shownWindowWrites_;
    shown_.dacWrites = &shownDacWrites_;
    inner_.attach(shown_);
}

void RollbackHost::fail() {
    abandon(1);
}

void RollbackHost::abandon(int status) {
    replaying_ = false;
    failing_ = true;
    if (display_.endRun) display_.endRun(status);
    inner_.finish(status);
    _exit(status);
}

RollbackHost::Wait& RollbackHost::record(uint64_t wait) {
    Wait& r = waits_[wait % waits_.size()];
    if (r.number != wait) {
        r.number = wait;
        r.begin_us = 0;
        r.duration_us = 0;
        r.partnerKnown = wait < delay_;
        r.run = false;
        r.own.clear();
        r.partner.clear();
        r.given.clear();
    }
    return r;
}

void RollbackHost::readPartner() {
    uint64_t wait = 0;
    while (partner_.next(wait, incoming_)) {
        if (wait != confirmed_) {
            std::fprintf(stderr,
                         "rollback: the partner's bytes came for wait %llu where wait %llu's were due\n",
                         static_cast<unsigned long long>(wait), static_cast<unsigned long long>(confirmed_));
            fail();
        }
        if (wait >= reported_ + keptWaits - size_t{maxAhead_} - delay_ - 1) {
            std::fprintf(stderr,
                         "rollback: the partner's bytes for wait %llu came too far ahead of wait %llu\n",
                         static_cast<unsigned long long>(wait), static_cast<unsigned long long>(live_));
            fail();
        }
        Wait& r = record(wait);
        r.partner = incoming_;
        r.partnerKnown = true;
        if (r.run && r.given != r.partner) firstWrong_ = std::min(firstWrong_, wait);
        confirmed_ = wait + 1;
    }
}

void RollbackHost::collect(uint64_t deadline_us) {
    for (;;) {
        KeyBytes got;
        inner_.waitForKeyboard(deadline_us, got);
        if (got.empty()) return;
        Wait& r = record(live_ + delay_);
        for (const KeyByte& k : got) {
            if (ownByte)
                ownByte(r.own, k.byte);
            else
                r.own.push_back(k.byte);
        }
    }
}

bool RollbackHost::awaitPartner(uint64_t until_waits) {
    readPartner();
    if (confirmed_ >= until_waits) return false;
    ++stats_.stalls;
    stalling_ = true;
    while (confirmed_ < until_waits) {
        // Keys pressed meanwhile belong to the wait after the delay, as any taken in this wait.
        collect(inner_.now_us() + stallStep_us);
        readPartner();
    }
    stalling_ = false;
    return true;
}

void RollbackHost::rollBackIfWrong() {
    if (firstWrong_ > current_) return;
    const uint64_t to = firstWrong_;
    firstWrong_ = UINT64_MAX;
    ++stats_.rollbacks;
    stats_.longestRollback = std::max(stats_.longestRollback, live_ - to);
    replaying_ = true;
    current_ = to;
    now_ = record(to).begin_us;
    snapshots_->restore(to % snapshots_->slots());
}

uint64_t RollbackHost::waitBegins(uint32_t duration_us) {
    if (!snapshots_) {
        std::fprintf(stderr, "rollback: a wait began before the snapshots were given\n");
        fail();
    }
    bool next = !replaying_;
    if (replaying_) {
        ++current_;
        if (current_ == live_) {
            // Back at the present: what has come meanwhile may undo a wait just run again.
            replaying_ = false;
            readPartner();
            rollBackIfWrong();
        } else if (current_ > live_) {
            // The present wait itself was put back as it ended (its own guess undone before the end key)
            // and run again: this one is the next.
            replaying_ = false;
            next = true;
        }
    }
    if (next) {
        live_ = begun_ ? live_ + 1 : 0;
        current_ = live_;
        begun_ = true;
        ++stats_.waits;
        // No further ahead than maxAhead waits past the last wait both seats have confirmed.
        if (awaitPartner(ending_ ? live_ + 1 : live_ + 1 > maxAhead_ ? live_ + 1 - maxAhead_ : 0) && ending_)
            ++stats_.endingStalls;
        rollBackIfWrong();
    }
    {
        Wait& r = record(current_);
        r.begin_us = now_;
        r.duration_us = duration_us;
    }
    // A restore comes back here, with the wait to run again in current_ and the clock as it began.
    snapshots_->save(current_ % snapshots_->slots());
    if (replaying_) ++stats_.rerunWaits;
    // Every wait from here on is run again: a wrong guess among them is undone by running it.
    if (firstWrong_ >= current_) firstWrong_ = UINT64_MAX;
    Wait& r = record(current_);
    waitEnd_ = r.begin_us + r.duration_us;
    delivered_ = ended_ = false;
    given_ = 0;
    due_.clear();
    if (r.partnerKnown) {
        r.given = r.partner;
    } else {
        r.given.clear();
        if (predict) predict(current_, r.given);
        if (!replaying_) ++stats_.predicted;
    }
    r.run = true;
    if (observer) observer->waitBegins(current_, now_, r.duration_us);
    // The machine's clock is this host's own: the wait begins where it began the first time.
    if (replaying_) return r.begin_us;
    // The present wait's beginning is final once every wait before it is confirmed, and its bytes once
    // they are: the player's own are from delay waits ago (or being taken, without a delay).
    reportConfirmed(std::min(confirmed_, delay_ > 0 ? live_ + 1 : live_));
    show();
    // The host beneath keeps the pace on the deadlines this host asks it for, whatever it answers.
    (void)inner_.waitBegins(duration_us);
    return r.begin_us;
}

void RollbackHost::waitEnds(uint64_t end_us) {
    // The host beneath sees nothing of a wait run again, but for the present one's end.
    if (!replaying_ || current_ == live_) inner_.waitEnds(end_us);
}

void RollbackHost::reportConfirmed(uint64_t through) {
    for (; reported_ < through; ++reported_) {
        const Wait& r = record(reported_);
        if (!observer) continue;
        const std::vector<uint8_t>& first = seat_ == 1 ? r.own : r.partner;
        const std::vector<uint8_t>& second = seat_ == 1 ? r.partner : r.own;
        report_.assign(first.begin(), first.end());
        report_.insert(report_.end(), second.begin(), second.end());
        observer->confirmed(reported_, r.begin_us + r.duration_us, report_);
    }
}

void RollbackHost::show() {
    if (live_ >= confirmed_ && unsureFrame && unsureFrame()) {
        ++stats_.heldFrames;
        return;
    }
    if (display_.frame && std::memcmp(shownFrame_.data(), display_.frame, frame_bytes) != 0) {
        std::memcpy(shownFrame_.data(), display_.frame, frame_bytes);
        ++shownWindowWrites_;
    }
    if (display_.dac && std::memcmp(shownDac_.data(), display_.dac, dac_bytes) != 0) {
        std::memcpy(shownDac_.data(), display_.dac, dac_bytes);
        ++shownDacWrites_;
    }
    if (display_.graphicsMode) shownGraphics_ = *display_.graphicsMode;
}

void RollbackHost::confirmBeforeTheEnd() {
    if (endByte < 0) return;
    const Wait& r = record(current_);
    const auto has = [&r](int byte) {
        return std::find(r.own.begin(), r.own.end(), static_cast<uint8_t>(byte)) != r.own.end();
    };
    // The end key let go: the game goes on, and guesses may be shown again.
    if (has(endByte | 0x80)) ending_ = false;
    if (!has(endByte)) return;
    // The game may end in any wait from here, and what it writes on its way out cannot be taken back: no
    // more guesses until the key is let go.
    ending_ = true;
    if (awaitPartner(current_ + 1)) ++stats_.endingStalls;
    rollBackIfWrong();
}

void RollbackHost::waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) {
    if (!replaying_ && !delivered_) collect(deadline_us);
    now_ = std::max(now_, deadline_us);
    if (deadline_us < waitEnd_) return;
    if (delivered_) {
        // The call after the last byte was given: the machine has taken them all.
        if (!ended_ && observer) observer->waitEnded(current_);
        ended_ = true;
        return;
    }
    if (due_.empty() && given_ == 0) {
        confirmBeforeTheEnd();
        const Wait& r = record(current_);
        const std::vector<uint8_t>& first = seat_ == 1 ? r.own : r.given;
        const std::vector<uint8_t>& second = seat_ == 1 ? r.given : r.own;
        due_.assign(first.begin(), first.end());
        due_.insert(due_.end(), second.begin(), second.end());
        // Once for each wait: a game put back after it ended comes to its last wait again.
        if ((!replaying_ || current_ == live_) && live_ + delay_ >= ownSent_) {
            ownSent_ = live_ + delay_ + 1;
            if (onOwnBytes) onOwnBytes(live_ + delay_, record(live_ + delay_).own);
        }
    }
    while (given_ < due_.size() && !arrived.full())
        arrived.add(now_, due_[given_++]);
    if (given_ == due_.size()) delivered_ = true;
    // A wait given nothing is not called again.
    if (due_.empty()) {
        ended_ = true;
        if (observer) observer->waitEnded(current_);
    }
}

void RollbackHost::modeChanged() {
    if (replaying_) return;
    show();
    inner_.modeChanged();
}

void RollbackHost::finish(int status) {
    if (failing_) {
        inner_.finish(status);
        return;
    }
    // The run ends in the wait being run, which is the present now, whatever was run past it before.
    if (replaying_) {
        replaying_ = false;
        live_ = current_;
    }
    if (awaitPartner(current_ + 1)) ++stats_.endingStalls;
    rollBackIfWrong();
    reportConfirmed(current_ + 1);
    inner_.finish(status);
}

} // namespace host
