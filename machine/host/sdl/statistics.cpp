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
}

void Statistics::commitEndError() {
    if (pendingEndError_us_ >= 0) endErrors_us_.push_back(pendingEndError_us_);
    pendingEndError_us_ = -1;
}

void Statistics::waitBegins(uint64_t now_us, uint32_t duration_us) {
    commitEndError();
    if (!wanted_) return;
    if (duration_us == 20'000) {
        shortWaitStarts_us_.push_back(now_us);
        afterOtherWait_.push_back(otherWaitSinceLast_);
        otherWaitSinceLast_ = false;
    } else {
        otherWaitSinceLast_ = true;
    }
}

void Statistics::finish() {
    commitEndError();
    if (!wanted_) return;
    double passSum = 0;
    size_t intervals = 0;
    for (size_t i = 1; i < shortWaitStarts_us_.size(); ++i) {
        if (afterOtherWait_[i]) continue;
        passSum += static_cast<double>(shortWaitStarts_us_[i] - shortWaitStarts_us_[i - 1]);
        ++intervals;
    }
    std::vector<double> errors = endErrors_us_;
    std::sort(errors.begin(), errors.end());
    const auto quantile = [&](double q) {
        return errors.empty() ? 0.0
                              : errors[std::min(errors.size() - 1,
                                                static_cast<size_t>(q * static_cast<double>(errors.size())))];
    };
    // The main loop's pass is two 20 ms waits and what the game does after each; the period from one
    // wait's start to the next is what a player sees as the pace.
    std::fprintf(stderr,
                 "facetoface: host: %zu periods of a 20 ms wait, mean %.3f ms; %zu waits, end error median "
                 "%.3f ms, p99 %.3f ms; %llu presents, mean %.3f ms\n",
                 intervals, intervals ? passSum / static_cast<double>(intervals) / 1000 : 0.0, errors.size(),
                 quantile(0.5) / 1000, quantile(0.99) / 1000, static_cast<unsigned long long>(presents_),
                 presents_ ? static_cast<double>(presentTime_us_) / static_cast<double>(presents_) / 1000
                           : 0.0);
}

} // namespace host
