// The recorder.
#include "recorder.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace host {

RecordingHost::~RecordingHost() {
    close();
}

bool RecordingHost::record(const std::string& path, const std::string& comment, std::string& error) {
    // A file-size limit is a write that fails, as a full disk is, not the end of the game.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, nullptr);
    close();
    failed_ = false;
    script_ = std::fopen(path.c_str(), "w");
    if (!script_) {
        error = std::strerror(errno);
        return false;
    }
    if (std::fprintf(script_, "# %s\n", comment.c_str()) < 0 || std::fflush(script_) != 0) {
        error = std::strerror(errno);
        std::fclose(script_);
        script_ = nullptr;
        return false;
    }
    return true;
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
    if (onWaitBegins) onWaitBegins(waitStart_replay_us_, duration_us);
}

void RecordingHost::writeByte(uint8_t byte, uint64_t at_us) {
    if (!script_ || failed_) return;
    const uint64_t elapsed_us = at_us > waitStart_real_us_ ? at_us - waitStart_real_us_ : 0;
    const uint64_t ms = byteTime_ms(waitStart_replay_us_, waitDuration_us_, elapsed_us);
    if (std::fprintf(script_, "%llu byte %02x\n", static_cast<unsigned long long>(ms), unsigned{byte}) < 0 ||
        std::fflush(script_) != 0)
        failed_ = true;
}

bool RecordingHost::close() {
    if (!script_) return !failed_;
    if (std::ferror(script_)) failed_ = true;
    if (std::fclose(script_) != 0) failed_ = true;
    script_ = nullptr;
    return !failed_;
}

void RecordingHost::finish(int status) {
    inner_->finish(status);
    const bool recorded = close();
    if (onFinish) onFinish(status, recorded);
}

} // namespace host
