// Slowing down whoever guesses room codes: an address that has given a few wrong codes has its joins
// answered one at a time, each after a pause that doubles with every further miss, and past a number of
// misses it is refused until it has given none for a while. Time is passed in, so that tests can step it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "options.h"

namespace server {

class GuessGuard {
  public:
    using Clock = std::chrono::steady_clock;

    explicit GuessGuard(const Limits& limits) : limits_(limits) {}

    struct Decision {
        bool refused = false;
        bool newlyRefused = false; // the first refusal since the address was last forgiven
        Clock::time_point answerAt;
    };
    // A join from the address: when it may be answered, or that it is refused. Every join not refused
    // must be followed by answered().
    Decision join(const std::string& address, Clock::time_point now);
    void answered(const std::string& address, bool miss, Clock::time_point now);
    // Drops what is no longer remembered.
    void forget(Clock::time_point now);
    size_t addresses() const { return entries_.size(); }

  private:
    struct Entry {
        uint32_t misses = 0;
        uint32_t pending = 0;
        bool refusing = false;
        Clock::time_point lastMiss, nextAnswer;
    };
    bool forgotten(const Entry& entry, Clock::time_point now) const;

    const Limits& limits_;
    std::unordered_map<std::string, Entry> entries_;
};

} // namespace server
