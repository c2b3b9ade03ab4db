// record_probe: the game recorded as the window records it, on a stand-in for the window's host whose
// real clock runs unevenly, so that the recording can be replayed and the two runs compared without a
// window. The game runs in the current directory.
//
//   record_probe SCHEDULE SCRIPT TRACE
//
// SCHEDULE has one line for each keyboard byte, "WAIT OFFSET_US HH": the byte arrives OFFSET_US after
// the wait with that number (counted from 0) began on the real clock. Lines "late WAIT US" make the host
// wake US after that wait's deadline (a byte that arrived meanwhile is handed over in that wait, late), and
// "busy US" lets every stretch of the game between two waits take up to US of real time. The recorded
// script goes to SCRIPT, the trace on the replay clock to TRACE.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "game.h"
#include "recorder.h"
#include "run_time.h"
#include "script_recording.h"
#include "trace.h"

namespace {

struct Arrival {
    uint32_t wait;
    uint64_t offset_us;
    uint8_t byte;
};

class UnevenHost : public host::Host {
  public:
    std::deque<Arrival> arrivals;
    std::map<uint32_t, uint64_t> late_us;
    uint64_t busy_us = 0;

    void attach(const host::Display&) override {}
    uint64_t now_us() override { return now_; }
    // The game's own work since the last wait ends as this one begins.
    uint64_t waitBegins(uint32_t duration_us) override {
        currentWait_us_ = duration_us;
        ++wait_;
        busyStep_ = (busyStep_ * 1103515245u + 12345u) & 0x7FFFFFFF;
        if (busy_us) now_ += busyStep_ % (busy_us + 1);
        waitStart_ = now_;
        return now_;
    }

    void waitForKeyboard(uint64_t deadline_us, host::KeyBytes& arrived) override {
        if (take(arrived)) return;
        if (now_ >= deadline_us) return;
        if (!arrivals.empty() && arrivalTime(arrivals.front()) <= deadline_us) {
            now_ = std::max(now_, arrivalTime(arrivals.front()));
            take(arrived);
            return;
        }
        now_ = deadline_us;
        // Waking late: only the wait's own deadline is overslept, not the timer's ticks within it.
        const auto late = late_us.find(static_cast<uint32_t>(wait_));
        if (late != late_us.end() && deadline_us >= waitStart_ + currentWait_us_) now_ += late->second;
        take(arrived);
    }

  private:
    uint64_t arrivalTime(const Arrival& a) const {
        // A byte due in a wait still to come has not arrived.
        if (static_cast<int64_t>(a.wait) > wait_) return UINT64_MAX;
        if (static_cast<int64_t>(a.wait) < wait_) return 0;
        return waitStart_ + a.offset_us;
    }
    // Every byte that has arrived by now, in one call.
    bool take(host::KeyBytes& arrived) {
        while (!arrivals.empty() && arrivalTime(arrivals.front()) <= now_ && !arrived.full()) {
            arrived.add(now_, arrivals.front().byte);
            arrivals.pop_front();
        }
        return !arrived.empty();
    }

    uint64_t now_ = 0, waitStart_ = 0;
    int64_t wait_ = -1;
    uint32_t busyStep_ = 1;
    uint32_t currentWait_us_ = 0;
};

UnevenHost live;
host::RecordingHost recorder(live);
replay::ScriptRecording recording;
trace::TraceFile traceFile;

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: record_probe SCHEDULE SCRIPT TRACE\n");
        return 64;
    }
    std::ifstream schedule(argv[1]);
    std::string line;
    while (std::getline(schedule, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "late") {
            uint32_t wait = 0;
            uint64_t us = 0;
            words >> wait >> us;
            live.late_us[wait] = us;
        } else if (first == "busy") {
            words >> live.busy_us;
        } else if (!first.empty()) {
            Arrival a{static_cast<uint32_t>(std::stoul(first)), 0, 0};
            std::string hex;
            words >> a.offset_us >> hex;
            a.byte = static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
            live.arrivals.push_back(a);
        }
    }
    std::string error;
    recorder.keepIn(recording);
    if (!recording.record(argv[2], "record_probe", error) || !traceFile.open(argv[3], true, error)) {
        std::fprintf(stderr, "record_probe: %s\n", error.c_str());
        return 73;
    }
    recorder.onWaitBegins = [](uint64_t replay_us, uint32_t wait_us) {
        traceFile.waitBegins(replay_us, wait_us);
    };
    recorder.onFinish = [](int, bool recorded) {
        if (!recorded) std::fprintf(stderr, "record_probe: %s\n", recording.failure().c_str());
        if (!traceFile.close() || !recorded) _exit(73);
    };
    startRunTime(recorder);
    runGame();
}
