// A live game kept as a replay script. Its lines are the script's own, written by the script's writer
// (script.h).
#include "script_recording.h"

#include "script.h"

namespace replay {

ScriptRecording::~ScriptRecording() {
    close();
}

bool ScriptRecording::record(const std::string& path, const std::string& comment, std::string& error,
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

void ScriptRecording::started() {
    if (!open_ || placed_ || failed_) return;
    placed_ = true;
    std::string error;
    if (!script_.place(error)) fail(error);
}

void ScriptRecording::byte(uint64_t time_ms, uint8_t byte) {
    if (!open_ || failed_) return;
    char line[byteLineRoom];
    const size_t length = byteLine(line, time_ms, byte);
    std::string error;
    if (!script_.append(line, length, error)) fail(error);
}

void ScriptRecording::fail(const std::string& why) {
    failed_ = true;
    failure_ = why;
}

bool ScriptRecording::close() {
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

} // namespace replay
