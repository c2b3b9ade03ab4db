// The recorder: a host that stands between the machine and the host the game really runs on, and keeps
// the game as a replay script. Every keyboard byte handed to the machine becomes a line "MS byte HH", in
// order, flushed at once so that a run ended by a signal or a crash keeps what was played.
//
// MS is on the replay tool's clock, which moves only in waits and by exactly the time each asks: the sum
// of the waits that have ended, plus the whole milliseconds of the current wait that had passed when the
// byte arrived. The replay hands a byte to the first wait whose deadline is at or after the byte's time,
// so the time is kept strictly after the wait's beginning (the end of the wait before) and at most its
// end: a byte that came as the wait began, or after the real deadline had passed, still lands in the very
// wait it came in, and bytes of one millisecond keep their order because the replay keeps file order.
//
// The same clock is handed to onWaitBegins, so that a live game can be traced on the replay's clock.
//
// The script is written beside its place and put there as the game's first wait begins: a run that never
// starts (refused, no window, no pictures) leaves a file already there as it was. Each line is written
// whole or not at all, so a recording cut short by a full disk replays up to where the disk filled.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host.h"
#include "output_file.h"

namespace host {

class RecordingHost : public Host {
  public:
    // The host the game really runs on is named before the run starts, and may come after the script
    // is opened: the script is opened before the window.
    RecordingHost() = default;
    explicit RecordingHost(Host& inner) : inner_(&inner) {}
    void wrap(Host& inner) { inner_ = &inner; }
    ~RecordingHost() override;
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    // Starts the script for path (to replace what is there once the game starts) with the line
    // "# <comment>". Returns false, with the reason in `error`, when it cannot be written.
    bool record(const std::string& path, const std::string& comment, std::string& error,
                const std::function<void()>& waitingForReader = {});
    // Why a write to the script failed, once one has.
    const std::string& failure() const { return failure_; }

    // Called as each wait begins, with the replay clock and the wait asked for.
    std::function<void(uint64_t replay_us, uint32_t wait_us)> onWaitBegins;
    // Called when the run ends, after the host beneath has finished and the script is closed; `recorded`
    // is false when a write to the script failed.
    std::function<void(int status, bool recorded)> onFinish;

    void attach(const Display& display) override { inner_->attach(display); }
    uint64_t now_us() override { return inner_->now_us(); }
    void waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) override;
    void waitBegins(uint32_t duration_us) override;
    void modeChanged() override { inner_->modeChanged(); }
    void finish(int status) override;

    // The replay clock at the beginning of the current wait.
    uint64_t replay_us() const { return waitStart_replay_us_; }

    // The script time in milliseconds of a byte that arrived elapsed_us after a wait of duration_us began
    // at waitStart_us on the replay clock.
    static uint64_t byteTime_ms(uint64_t waitStart_us, uint32_t duration_us, uint64_t elapsed_us);

  private:
    void writeByte(uint8_t byte, uint64_t at_us);
    void fail(const std::string& why);
    bool close();

    Host* inner_ = nullptr;
    files::OutputFile script_;
    bool open_ = false, placed_ = false, failed_ = false;
    std::string failure_;
    uint64_t waitStart_replay_us_ = 0;
    uint32_t waitDuration_us_ = 0;
    uint64_t waitStart_real_us_ = 0;
    bool inWait_ = false;
};

} // namespace host
