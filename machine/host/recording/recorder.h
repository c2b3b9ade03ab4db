// The recorder: a host that stands between the machine and the host the game really runs on, and keeps
// the game as a replay script. Every keyboard byte handed to the machine is handed, in order, to the
// recording the program gave it (replay::ScriptRecording writes it as a line "MS byte HH", flushed at
// once so that a run ended by a signal or a crash keeps what was played).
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
// The recording is told when the game's first wait begins, so that a run that never starts (refused,
// no window, no pictures) leaves a file already there as it was.
#pragma once

#include <cstdint>
#include <functional>

#include "host.h"

namespace host {

// Where a recorder keeps the bytes: a replay script, for a program.
class Recording {
  public:
    virtual ~Recording() = default;
    // The game's first wait begins: the recording takes the place of what was there.
    virtual void started() = 0;
    // A keyboard byte handed to the machine, at time_ms on the replay clock.
    virtual void byte(uint64_t time_ms, uint8_t byte) = 0;
    // The run has ended; false when the recording could not be kept whole.
    virtual bool finished() = 0;
};

class RecordingHost : public Host {
  public:
    // The host the game really runs on is named before the run starts, and may come after the
    // recording is opened: the script is opened before the window.
    RecordingHost() = default;
    explicit RecordingHost(Host& inner) : inner_(&inner) {}
    void wrap(Host& inner) { inner_ = &inner; }
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    // Where the bytes go (the recording must outlive the run); with none the recorder keeps only the
    // replay clock, for a trace.
    void keepIn(Recording& recording) { recording_ = &recording; }

    // Called as each wait begins, with the replay clock and the wait asked for.
    std::function<void(uint64_t replay_us, uint32_t wait_us)> onWaitBegins;
    // Called when the run ends, after the host beneath has finished and the recording is closed;
    // `recorded` is false when the recording could not be kept.
    std::function<void(int status, bool recorded)> onFinish;

    void attach(const Display& display) override { inner_->attach(display); }
    uint64_t now_us() override { return inner_->now_us(); }
    void waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) override;
    uint64_t waitBegins(uint32_t duration_us) override;
    void waitEnds(uint64_t end_us) override { inner_->waitEnds(end_us); }
    void modeChanged() override { inner_->modeChanged(); }
    void finish(int status) override;

    // The replay clock at the beginning of the current wait.
    uint64_t replay_us() const { return waitStart_replay_us_; }

    // The script time in milliseconds of a byte that arrived elapsed_us after a wait of duration_us began
    // at waitStart_us on the replay clock.
    static uint64_t byteTime_ms(uint64_t waitStart_us, uint32_t duration_us, uint64_t elapsed_us);

  private:
    Host* inner_ = nullptr;
    Recording* recording_ = nullptr;
    bool started_ = false;
    uint64_t waitStart_replay_us_ = 0;
    uint32_t waitDuration_us_ = 0;
    uint64_t waitStart_real_us_ = 0;
    bool inWait_ = false;
};

} // namespace host
