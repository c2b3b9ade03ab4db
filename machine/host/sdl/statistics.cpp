// The host's statistics.
#include "statistics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

constexpr const char* statisticsVariable = "FACETOFACE_HOST_STATS";

} // namespace

Statistics::Statistics() {
    const char* statistics = std::getenv(statisticsVariable);
    wanted_ = statistics && *statistics && std::strcmp(statistics, "0") != 0;
    if (wanted_) endErrors_.assign(endErrorCounts, 0);
}

void Statistics::commitEndError() {
    if (wanted_ && pendingEndError_us_ >= 0) {
        ++endErrors_[std::min(endErrorCounts - 1, static_cast<size_t>(pendingEndError_us_))];
        ++waitsEnded_;
    }
    pendingEndError_us_ = -1;
}

void Statistics::waitBegins(uint64_t now_us, uint32_t duration_us) {
    commitEndError();
    if (!wanted_) return;
    if (duration_us == 20'000) {
        if (!otherWaitSinceLast_) {
            periodSum_us_ += static_cast<double>(now_us - lastShortWaitStart_us_);
            ++periods_;
        }
        lastShortWaitStart_us_ = now_us;
        otherWaitSinceLast_ = false;
    } else {
        otherWaitSinceLast_ = true;
    }
}

void Statistics::finish() {
    commitEndError();
    if (!wanted_) return;
    // The end error of the wait at this place in the order of lateness, to the microsecond.
    const auto quantile = [&](double q) {
        if (waitsEnded_ == 0) return 0.0;
        const size_t rank =
            std::min(waitsEnded_ - 1, static_cast<size_t>(q * static_cast<double>(waitsEnded_)));
        size_t below = 0;
        for (size_t us = 0; us < endErrors_.size(); ++us) {
            below += endErrors_[us];
            if (below > rank) return static_cast<double>(us);
        }
        return static_cast<double>(endErrors_.size() - 1);
    };
    // The main loop's pass is two 20 ms waits and what the game does after each; the period from one
    // wait's start to the next is what a player sees as the pace.
    std::fprintf(stderr,
                 "facetoface: host: %zu periods of a 20 ms wait, mean %.3f ms; %zu waits, end error median "
                 "%.3f ms, p99 %.3f ms; %llu presents, mean %.3f ms\n",
                 periods_, periods_ ? periodSum_us_ / static_cast<double>(periods_) / 1000 : 0.0, waitsEnded_,
                 quantile(0.5) / 1000, quantile(0.99) / 1000, static_cast<unsigned long long>(presents_),
                 presents_ ? static_cast<double>(presentTime_us_) / static_cast<double>(presents_) / 1000
                           : 0.0);
    if (!keyToFrame_us_.empty()) {
        std::vector<uint64_t> sorted = keyToFrame_us_;
        std::sort(sorted.begin(), sorted.end());
        const auto at = [&](double q) {
            return static_cast<double>(sorted[std::min(
                       sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))]) /
                   1000;
        };
        std::fprintf(stderr, "facetoface: host: %zu keys to the next frame, median %.3f ms, p95 %.3f ms\n",
                     sorted.size(), at(0.5), at(0.95));
    }
}

} // namespace host
