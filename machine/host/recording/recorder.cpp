// The recorder.
#include "recorder.h"

#include <algorithm>

namespace host {

uint64_t RecordingHost::byteTime_ms(uint64_t waitStart_us, uint32_t duration_us, uint64_t elapsed_us) {
    const uint64_t at_ms = (waitStart_us + std::min<uint64_t>(elapsed_us, duration_us)) / 1000;
    // A wait too short to reach the next whole millisecond has no time of its own; the byte then goes
    // to the first wait that does.
    return std::max(at_ms, waitStart_us / 1000 + 1);
}

void RecordingHost::waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) {
    const size_t before = arrived.size();
    inner_->waitForKeyboard(deadline_us, arrived);
    if (!recording_) return;
    for (size_t i = before; i < arrived.size(); ++i) {
        const uint64_t at_us = arrived[i].at_us;
        const uint64_t elapsed_us = at_us > waitStart_real_us_ ? at_us - waitStart_real_us_ : 0;
        recording_->byte(byteTime_ms(waitStart_replay_us_, waitDuration_us_, elapsed_us), arrived[i].byte);
    }
}

uint64_t RecordingHost::waitBegins(uint32_t duration_us) {
    if (inWait_) waitStart_replay_us_ += waitDuration_us_;
    inWait_ = true;
    waitDuration_us_ = duration_us;
    // The machine fixes the wait's end from the beginning the host beneath answers.
    waitStart_real_us_ = inner_->waitBegins(duration_us);
    if (recording_ && !started_) {
        started_ = true;
        recording_->started();
    }
    if (onWaitBegins) onWaitBegins(waitStart_replay_us_, duration_us);
    return waitStart_real_us_;
}

void RecordingHost::finish(int status) {
    inner_->finish(status);
    const bool recorded = recording_ ? recording_->finished() : true;
    if (onFinish) onFinish(status, recorded);
}

} // namespace host
