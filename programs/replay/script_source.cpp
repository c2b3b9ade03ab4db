// The script a replay plays.
#include "script_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace replay {

namespace {
// An hour of play records some tens of thousands of events: a million bounds a piped script.
constexpr size_t maxPipedEvents = size_t{1} << 20;
} // namespace

int ScriptSource::open(const std::string& path) {
    name_ = shownName(path);
    file_.open(path);
    if (!file_) {
        std::fprintf(stderr, "facetoface-replay: cannot read %s: %s\n", name_.c_str(), std::strerror(errno));
        return 66;
    }
    struct stat status {};
    const bool statted = stat(path.c_str(), &status) == 0;
    if (statted && S_ISDIR(status.st_mode)) {
        std::fprintf(stderr, "facetoface-replay: cannot read %s: it is a folder\n", name_.c_str());
        return 66;
    }
    regular_ = statted && S_ISREG(status.st_mode);
    return 0;
}

int ScriptSource::readThrough(const std::function<int(const std::string& path)>& shotRefused) {
    // A file is read again as it plays; a pipe is held as it is read.
    ScriptReader check(file_);
    ScriptReader& reader = regular_ ? check : reader_;
    host::ScriptEvent e;
    try {
        while (reader.next(e)) {
            if (!regular_ && held_.size() == maxPipedEvents) {
                std::fprintf(stderr,
                             "facetoface-replay: cannot read %s: a script from a pipe may hold %zu events at "
                             "most (give it as a file for more)\n",
                             name_.c_str(), maxPipedEvents);
                return 66;
            }
            lastEvent_us_ = std::max(lastEvent_us_, e.time_us);
            if (e.kind == host::ScriptEvent::Shot)
                if (const int status = shotRefused(e.path); status != 0) return status;
            if (!regular_) held_.push_back(std::move(e));
        }
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "facetoface-replay: cannot read %s: not enough memory for its %zu events\n",
                     name_.c_str(), held_.size());
        return 66;
    }
    // A script that opens but cannot be read is not a malformed one.
    if (file_.bad()) {
        std::fprintf(stderr, "facetoface-replay: cannot read %s\n", name_.c_str());
        return 66;
    }
    if (reader.errorLine) {
        std::fprintf(stderr, "facetoface-replay: %s:%llu: %s\n", name_.c_str(),
                     static_cast<unsigned long long>(reader.errorLine), reader.error.c_str());
        return 64;
    }
    if (regular_) {
        file_.clear();
        file_.seekg(0);
    }
    return 0;
}

bool ScriptSource::next(host::ScriptEvent& event, const host::Display& display) {
    if (reader_.next(event)) {
        lastEvent_us_ = std::max(lastEvent_us_, event.time_us);
        return true;
    }
    if (file_.bad()) {
        std::fprintf(stderr, "facetoface-replay: cannot read %s\n", name_.c_str());
        display.endRun(66);
    }
    if (reader_.errorLine) {
        std::fprintf(stderr, "facetoface-replay: %s:%llu: %s\n", name_.c_str(),
                     static_cast<unsigned long long>(reader_.errorLine), reader_.error.c_str());
        display.endRun(64);
    }
    return false;
}

} // namespace replay
