// Slowing down room-code guessers: see guesses.h.
#include "guesses.h"

#include <algorithm>

namespace server {

// Keeps a count of misses and of unanswered joins per address: join() decides and marks a join as
// pending, answered() settles it and records a miss, and forget() drops entries no longer needed.
// Only an address with a miss can be forgotten, counted from its latest miss.
bool GuessGuard::forgotten(const Entry& entry, Clock::time_point now) const {
    return entry.misses > 0 && now - entry.lastMiss >= std::chrono::milliseconds(limits_.guessMemory_ms);
}

GuessGuard::Decision GuessGuard::join(const std::string& address, Clock::time_point now) {
    Entry& entry = entries_[address];
    if (forgotten(entry, now)) {
        entry.misses = 0;
        entry.refusing = false;
    }
    Decision decision;
    // Returns before pending is raised, so a refused join needs no answered().
    if (entry.misses >= limits_.guessesBeforeRefusal) {
        // Trying on while refused keeps the address refused: it must stop for a while.
        entry.lastMiss = now;
        decision.refused = true;
        decision.newlyRefused = !entry.refusing;
        entry.refusing = true;
        return decision;
    }
    // Joins still waiting count as misses to come, so that guessing many at once is no faster.
    uint32_t misses = entry.misses + entry.pending;
    std::chrono::milliseconds pause{0};
    // With the defaults, 5 misses pause 250 ms, 6 pause 500 ms, and 11 would give 16,000 ms, cut
    // to 10,000.
    if (misses >= limits_.freeGuesses) {
        // At most 30 doublings keep a 32-bit pause within 64 bits.
        uint32_t doublings = std::min<uint32_t>(misses - limits_.freeGuesses, 30);
        uint64_t pause_ms =
            std::min<uint64_t>(uint64_t{limits_.guessPause_ms} << doublings, limits_.guessPauseMax_ms);
        pause = std::chrono::milliseconds(pause_ms);
    }
    // Pauses queue up: two joins at time 0 after 5 misses are answered at 250 and 750 ms.
    decision.answerAt = pause.count() == 0 ? now : std::max(now, entry.nextAnswer) + pause;
    entry.nextAnswer = std::max(entry.nextAnswer, decision.answerAt);
    ++entry.pending;
    return decision;
}

void GuessGuard::answered(const std::string& address, bool miss, Clock::time_point now) {
    auto found = entries_.find(address);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    if (entry.pending > 0) --entry.pending;
    if (miss) {
        ++entry.misses;
        entry.lastMiss = now;
    }
    if (entry.pending == 0 && entry.misses == 0) entries_.erase(found);
}

void GuessGuard::forget(Clock::time_point now) {
    std::erase_if(entries_, [&](const auto& item) {
        const Entry& entry = item.second;
        // A pending join keeps its entry, so that answered() still finds it.
        return entry.pending == 0 && (entry.misses == 0 || forgotten(entry, now));
    });
}

} // namespace server
