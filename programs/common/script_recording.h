// A live game kept as a replay script: what the recorder (recorder.h) hands over, written as the
// script's own lines, "MS byte HH", each flushed at once so that a run ended by a signal or a crash
// keeps what was played.
//
// The script is written beside its place and put there as the game's first wait begins: a run that never
// starts (refused, no window, no pictures) leaves a file already there as it was. Each line is written
// whole or not at all, so a recording cut short by a full disk replays up to where the disk filled.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "output_file.h"
#include "recorder.h"

namespace replay {

class ScriptRecording : public host::Recording {
  public:
    ScriptRecording() = default;
    ~ScriptRecording() override;
    ScriptRecording(const ScriptRecording&) = delete;
    ScriptRecording& operator=(const ScriptRecording&) = delete;

    // Starts the script for path (to replace what is there once the game starts) with the line
    // "# <comment>". Returns false, with the reason in `error`, when it cannot be written.
    bool record(const std::string& path, const std::string& comment, std::string& error,
                const std::function<void()>& waitingForReader = {});
    // Why a write to the script failed, once one has.
    const std::string& failure() const { return failure_; }

    void started() override;
    void byte(uint64_t time_ms, uint8_t byte) override;
    bool finished() override { return close(); }

  private:
    void fail(const std::string& why);
    bool close();

    files::OutputFile script_;
    bool open_ = false, placed_ = false, failed_ = false;
    std::string failure_;
};

} // namespace replay
