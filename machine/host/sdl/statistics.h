// The host's own measurement of its pace, for the benchmark: the period from one 20 ms wait's start to
// the next, how late each wait ended, what presenting costs, and how long from a key's press reaching
// the host to the end of the next present (the frame that shows what the key did, when nothing else
// moves). Printed on standard error when the run
// ends, if FACETOFACE_HOST_STATS is set (and not 0). Nothing is kept otherwise, and what is kept does not
// grow with the length of the run: sums, and how late waits ended counted by the microsecond.
#pragma once

#include <cstddef>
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
    // A key went down at now_us (not a typematic repeat). A press that has had no frame for longer than
    // any key's answer takes moved nothing: the next frame is this one's, not the old press's.
    void keyPressed(uint64_t now_us) {
        if (wanted_ && (keyPressedAt_us_ == 0 || now_us - keyPressedAt_us_ >= maxKeyToFrame_us))
            keyPressedAt_us_ = now_us;
    }
    void presented(uint64_t cost_us, uint64_t ended_us) {
        ++presents_;
        presentTime_us_ += cost_us;
        // A key that moved nothing has no frame of its own: the next one is another's.
        if (keyPressedAt_us_ != 0 && ended_us - keyPressedAt_us_ < maxKeyToFrame_us)
            keyToFrame_us_.push_back(ended_us - keyPressedAt_us_);
        keyPressedAt_us_ = 0;
    }
    uint64_t presents() const { return presents_; }
    // Counts the last wait's end and prints, if wanted.
    void finish();

  private:
    void commitEndError();

    // The game answers a key within a pass of 40 ms; a frame later than this was not the key's.
    static constexpr uint64_t maxKeyToFrame_us = 200'000;
    // Waits that ended this late or later share the last count.
    static constexpr size_t endErrorCounts = 20'000;

    bool wanted_ = false;
    uint64_t lastShortWaitStart_us_ = 0; // begin of the last 20 ms wait
    bool otherWaitSinceLast_ = true;     // a longer wait (or none) came between it and the one before
    double periodSum_us_ = 0;
    size_t periods_ = 0;
    std::vector<uint32_t> endErrors_; // waits by how many whole microseconds late they ended
    size_t waitsEnded_ = 0;
    uint64_t presents_ = 0, presentTime_us_ = 0;
    double pendingEndError_us_ = -1; // how late the current wait's last slice ended
    uint64_t keyPressedAt_us_ = 0;   // the first key pressed since the last present, 0 none
    std::vector<uint64_t> keyToFrame_us_;
};

} // namespace host
