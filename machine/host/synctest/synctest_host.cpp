// The SyncTest host.
#include "synctest_host.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace host {

// Checks that a run can be taken back to an earlier wait and repeated exactly. Outside a re-run,
// calls go to the inner host and its clock and keyboard answers are logged by wait; during one,
// they come from that log. waitBegins drives both: it saves and hashes the machine, jumps back
// through restore, and has the hashes compared at the target wait. The log and the replay position
// must stay outside what a restore puts back, since they carry the re-run across the jump.
SyncTestHost::SyncTestHost(Host& inner, uint32_t rollback_waits) : inner_(inner), rollback_(rollback_waits) {}

void SyncTestHost::use(Snapshots& snapshots) {
    snapshots_ = &snapshots;
    // The waits from the target back to the starting one must all be held at once: with a rollback
    // of 2, wait 5 takes slot 2 while waits 3 and 4 still sit in slots 0 and 1.
    const size_t slots = size_t{rollback_} + 1;
    if (snapshots.slots() < slots) {
        std::fprintf(stderr, "synctest: going back %u waits takes %zu snapshots, not %zu\n", rollback_, slots,
                     snapshots.slots());
        fail();
    }
    segments_.assign(slots, Segment{});
    // The log of a wait is reused for the wait that takes its place; room for a busy one to begin with.
    for (Segment& s : segments_) {
        s.calls.reserve(64);
        s.bytes.reserve(256);
    }
    hashes_.assign(slots, 0);
    pieceHashes_.assign(slots * snapshots.pieces(), 0);
    rerunHashes_.assign(snapshots.pieces(), 0);
}

void SyncTestHost::attach(const Display& display) {
    display_ = display;
    inner_.attach(display);
}

// waits_ already counts the wait under way, hence the minus one; with no wait begun the
// subtraction would wrap, so callers check first.
SyncTestHost::Segment& SyncTestHost::live() {
    return segments_[(waits_ - 1) % segments_.size()];
}

void SyncTestHost::fail() {
    // Cleared first, so that a call endRun might make back into this host is not answered from the
    // log.
    replaying_ = false;
    if (display_.endRun) display_.endRun(1);
    inner_.finish(1);
    _exit(1);
}

// Hands out the log strictly in order: the cursor moves only when the kind matches and, for a
// keyboard call, the deadline too. A mismatch or an exhausted log ends the process, so callers
// need no failure path.
const SyncTestHost::Call& SyncTestHost::replayed(Call::Kind kind, uint64_t deadline_us) {
    const Segment& s = segments_[replayWait_ % segments_.size()];
    if (cursor_ < s.calls.size()) {
        const Call& c = s.calls[cursor_];
        if (c.kind == kind && (kind == Call::Clock || c.deadline_us == deadline_us)) {
            ++cursor_;
            return c;
        }
    }
    const auto asked = [](char* text, size_t size, Call::Kind k, uint64_t deadline) {
        if (k == Call::Clock)
            std::snprintf(text, size, "the clock");
        else
            std::snprintf(text, size, "keys until %llu us", static_cast<unsigned long long>(deadline));
    };
    char made[48], first[48] = "nothing more";
    asked(made, sizeof made, kind, deadline_us);
    if (cursor_ < s.calls.size())
        asked(first, sizeof first, s.calls[cursor_].kind, s.calls[cursor_].deadline_us);
    std::fprintf(
        stderr,
        "synctest: run again from wait %llu, wait %llu asked the host for %s where the first run asked "
        "for %s\n",
        static_cast<unsigned long long>(from_), static_cast<unsigned long long>(replayWait_), made, first);
    fail();
}

uint64_t SyncTestHost::now_us() {
    if (replaying_) return replayed(Call::Clock, 0).now_us;
    const uint64_t now = inner_.now_us();
    if (waits_ > 0) live().calls.push_back({Call::Clock, 0, now, 0, 0});
    return now;
}

void SyncTestHost::waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) {
    if (replaying_) {
        const Call& c = replayed(Call::Keyboard, deadline_us);
        const Segment& s = segments_[replayWait_ % segments_.size()];
        for (uint32_t i = 0; i < c.bytes; ++i)
            arrived.add(s.bytes[c.firstByte + i].at_us, s.bytes[c.firstByte + i].byte);
        return;
    }
    const size_t before = arrived.size();
    inner_.waitForKeyboard(deadline_us, arrived);
    if (waits_ == 0) return;
    Segment& s = live();
    // The offset is taken before the new bytes are appended: with 3 bytes logged and 2 arriving,
    // the call records 3 and 2, and a replay reads entries 3 and 4.
    const Call c{Call::Keyboard, deadline_us, inner_.now_us(), static_cast<uint32_t>(s.bytes.size()),
                 static_cast<uint32_t>(arrived.size() - before)};
    for (size_t i = before; i < arrived.size(); ++i)
        s.bytes.push_back(arrived[i]);
    s.calls.push_back(c);
}

uint64_t SyncTestHost::waitBegins(uint32_t duration_us) {
    if (replaying_) {
        ++replayWait_;
        cursor_ = 0;
        ++rerunWaits_;
        // The wait begins when it began the first time, so that it ends there too.
        const uint64_t began_us = segments_[replayWait_ % segments_.size()].began_us;
        if (replayWait_ == target_) {
            // From here the game runs live again, and its calls fill the target's segment, which
            // was emptied when that wait first began.
            replaying_ = false;
            compareWithFirstRun();
        }
        return began_us;
    }
    const uint64_t began_us = inner_.waitBegins(duration_us);
    const uint64_t wait = waits_++;
    const size_t slot = wait % segments_.size();
    segments_[slot].calls.clear();
    segments_[slot].bytes.clear();
    segments_[slot].began_us = began_us;
    if (!snapshots_) {
        std::fprintf(stderr, "synctest: a wait began before the snapshots were given\n");
        fail();
    }
    // On the second return the locals are those of the earlier wait, while the members must still
    // hold what the later wait set, replaying_ and target_ among them.
    if (snapshots_->save(slot)) {
        // Back at this wait, `wait` as the first run left it, to run again from here.
        replayWait_ = wait;
        cursor_ = 0;
        return began_us;
    }
    hashes_[slot] = snapshots_->hash(&pieceHashes_[slot * snapshots_->pieces()]);
    // Too early to go back: with a rollback of 2, waits 0 and 1 are only saved and hashed.
    if (wait < rollback_) return began_us;
    replaying_ = true;
    target_ = wait;
    from_ = wait - rollback_;
    ++reruns_;
    // The game gets its answer for this wait from the replay branch above, once the re-run
    // arrives; the return below is not reached.
    snapshots_->restore(from_ % segments_.size());
    return began_us;
}

void SyncTestHost::waitEnds(uint64_t end_us) {
    // The host beneath sees nothing of a re-run.
    if (!replaying_) inner_.waitEnds(end_us);
}

void SyncTestHost::compareWithFirstRun() {
    const size_t slot = target_ % segments_.size();
    if (snapshots_->hash(rerunHashes_.data()) == hashes_[slot]) return;
    std::string pieces;
    size_t differing = 0;
    for (size_t i = 0; i < rerunHashes_.size(); ++i)
        if (rerunHashes_[i] != pieceHashes_[slot * rerunHashes_.size() + i])
            pieces += std::string(differing++ ? ", " : "") + snapshots_->pieceName(i);
    // When the combined hashes differ but no single piece does, the message names the whole
    // instead.
    std::fprintf(stderr, "synctest: wait %llu came out otherwise when run again from wait %llu: %s %s\n",
                 static_cast<unsigned long long>(target_), static_cast<unsigned long long>(from_),
                 differing ? pieces.c_str() : "the hash of the whole", differing > 1 ? "differ" : "differs");
    fail();
}

void SyncTestHost::modeChanged() {
    if (!replaying_) inner_.modeChanged();
}

void SyncTestHost::finish(int status) {
    // The first run got to target_ without ending, so an end before it is a divergence: the exit
    // status is 1 even if the game asked for 0.
    if (replaying_) {
        replaying_ = false;
        std::fprintf(stderr,
                     "synctest: the run ended with status %d in wait %llu, run again after going back from "
                     "wait %llu to %llu, which the first run went past\n",
                     status, static_cast<unsigned long long>(replayWait_),
                     static_cast<unsigned long long>(target_), static_cast<unsigned long long>(from_));
        inner_.finish(1);
        _exit(1);
    }
    inner_.finish(status);
}

} // namespace host
