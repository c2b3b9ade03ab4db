// The recorder. Its lines are the replay script's own, written by the script's writer (script.h).
#include "recorder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "script.h"

namespace host {

RecordingHost::~RecordingHost() {
    close();
}

bool RecordingHost::record(const std::string& path, const std::string& comment, std::string& error,
                           const std::function<void()>& waitingForReader) {
    close();
    failed_ = placed_ = false;
    failure_.clear();
    // "-" is a file of that name, as it always was for a recording.
    const std::string line = "# " + comment + "\n";
    open_ = script_.open(path == "-" ? "./-" : path, error, waitingForReader) &&
            script_.append(line.data(), line.size(), error);
    if (!open_) script_.discard();
    return open_;
}

uint64_t RecordingHost::byteTime_ms(uint64_t waitStart_us, uint32_t duration_us, uint64_t elapsed_us) {
    const uint64_t at_ms = (waitStart_us + std::min<uint64_t>(elapsed_us, duration_us)) / 1000;
    // A wait too short to reach the next whole millisecond has no time of its own; the byte then goes
    // to the first wait that does.
    return std::max(at_ms, waitStart_us / 1000 + 1);
}

void RecordingHost::waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) {
    const size_t before = arrived.size();
    inner_->waitForKeyboard(deadline_us, arrived);
    for (size_t i = before; i < arrived.size(); ++i)
        writeByte(arrived[i].byte, arrived[i].at_us);
}

void RecordingHost::waitBegins(uint32_t duration_us) {
    if (inWait_) waitStart_replay_us_ += waitDuration_us_;
    inWait_ = true;
    waitDuration_us_ = duration_us;
    inner_->waitBegins(duration_us);
    // The machine sets the deadline from the clock as it stands after this.
    waitStart_real_us_ = inner_->now_us();
    std::string error;
    if (open_ && !placed_ && !failed_) {
        placed_ = true;
        if (!script_.place(error)) fail(error);
    }
    if (onWaitBegins) onWaitBegins(waitStart_replay_us_, duration_us);
}

void RecordingHost::writeByte(uint8_t byte, uint64_t at_us) {
    if (!open_ || failed_) return;
    const uint64_t elapsed_us = at_us > waitStart_real_us_ ? at_us - waitStart_real_us_ : 0;
    const uint64_t ms = byteTime_ms(waitStart_replay_us_, waitDuration_us_, elapsed_us);
    char line[replay::byteLineRoom];
    const size_t length = replay::byteLine(line, ms, byte);
    std::string error;
    if (!script_.append(line, length, error)) fail(error);
}

void RecordingHost::fail(const std::string& why) {
    failed_ = true;
    failure_ = why;
}

bool RecordingHost::close() {
    if (!open_) return !failed_;
    open_ = false;
    // Never put in place, the script of a run that never started goes.
    if (!placed_) {
        script_.discard();
        return true;
    }
    std::string error;
    if (!script_.commit(error) && !failed_) fail(error);
    return !failed_;
}

void RecordingHost::finish(int status) {
    inner_->finish(status);
    const bool recorded = close();
    if (onFinish) onFinish(status, recorded);
}

} // namespace host
