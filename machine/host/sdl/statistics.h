// The host's own measurement of its pace, for the benchmark: the period from one 20 ms wait's start to
// the next, how late each wait ended, and what presenting costs. Printed on standard error when the run
// ends, if FACETOFACE_HOST_STATS is set (and not 0).
#pragma once

#include <cstdint>
#include <vector>

namespace host {

class Statistics {
  public:
    // Reads FACETOFACE_HOST_STATS.
    Statistics();

    // A BIOS wait of duration_us begins at now_us; the last one's end, if noted, is counted.
    void waitBegins(uint64_t now_us, uint32_t duration_us);
    // The wait under way ended this late on its deadline (the last slice of it counts).
    void waitEnded(double late_us) { pendingEndError_us_ = late_us; }
    void presented(uint64_t cost_us) {
        ++presents_;
        presentTime_us_ += cost_us;
    }
    uint64_t presents() const { return presents_; }
    // Counts the last wait's end and prints, if wanted.
    void finish();

  private:
    void commitEndError();

    bool wanted_ = false;
    std::vector<uint64_t> shortWaitStarts_us_; // begin of each 20 ms wait, in order
    std::vector<bool> afterOtherWait_;         // a longer wait came between this one and the last
    std::vector<double> endErrors_us_;         // how late each wait ended
    uint64_t presents_ = 0, presentTime_us_ = 0;
    bool otherWaitSinceLast_ = true;
    double pendingEndError_us_ = -1; // how late the current wait's last slice ended
};

} // namespace host
