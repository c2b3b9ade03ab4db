// synctest_game: the game on the pictures in the current directory, under the SyncTest host over the
// script host: as every wait begins the whole machine is saved, put back ROLLBACK waits and run forward
// again to the same wait, where it must come out as it did the first time. The keys are a replay script,
// or a soak's random play of MINUTES. --leave-out PIECE leaves one piece of the snapshot out of it, for
// the test that shows a SyncTest notices. When the run ends it reports on standard error:
//
//   status S            the exit status (1 after the SyncTest's own lines on a re-run that came out
//   otherwise) waits N reruns N rerun-waits N       waits run again in them heap-news N         C++ heap
//   allocations from the first wait to the last, snapshots and re-runs
//                       included (a shot of the script makes its own)
//
//   synctest_game ROLLBACK (SCRIPT | --soak SEED MINUTES) [--leave-out PIECE]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "counting_heap.h"
#include "game.h"
#include "random_play.h"
#include "run_time.h"
#include "script.h"
#include "synctest_host.h"

namespace {

// The C++ heap allocations made up to the last wait, counted as the soak counts them (counting_heap.h).
uint64_t heapNewsAtLastWait = 0;

int usage() {
    std::fprintf(stderr,
                 "usage: synctest_game ROLLBACK (SCRIPT | --soak SEED MINUTES) [--leave-out PIECE]\n");
    return 64;
}

} // namespace

int main(int argc, char** argv) {
    catchBreakSignals();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string leaveOut;
    if (args.size() >= 2 && args[args.size() - 2] == "--leave-out") {
        leaveOut = args.back();
        args.resize(args.size() - 2);
    }
    if (args.size() != 2 && !(args.size() == 4 && args[1] == "--soak")) return usage();
    const unsigned long rollback = std::strtoul(args[0].c_str(), nullptr, 10);
    if (rollback < 1 || rollback > 64) return usage();

    std::string text;
    if (args.size() == 4) {
        const uint64_t minutes = std::strtoull(args[3].c_str(), nullptr, 10);
        if (minutes < 1 || minutes > 1440) return usage();
        text = soak::randomScript(static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10)),
                                  minutes * 60'000);
    } else {
        std::ifstream file(args[1]);
        std::ostringstream whole;
        whole << file.rdbuf();
        if (!file) {
            std::fprintf(stderr, "synctest_game: cannot read %s\n", args[1].c_str());
            return 66;
        }
        text = whole.str();
    }
    std::istringstream in(text);
    replay::ParseResult script = replay::parseScript(in);
    if (script.errorLine) {
        std::fprintf(stderr, "synctest_game: the script's line %llu: %s\n",
                     static_cast<unsigned long long>(script.errorLine), script.error.c_str());
        return 64;
    }
    uint64_t last_us = 0;
    for (const host::ScriptEvent& e : script.events)
        last_us = e.time_us > last_us ? e.time_us : last_us;

    struct Observer : host::ScriptObserver {
        host::SyncTestHost* synctest = nullptr;
        void waitBegins(uint64_t, uint32_t) override {
            heapNewsAtLastWait = heapNews;
            counting = true;
        }
        void finished(int status) override {
            counting = false;
            std::fprintf(stderr, "status %d\nwaits %llu\nreruns %llu\nrerun-waits %llu\nheap-news %llu\n",
                         status, static_cast<unsigned long long>(synctest->waits()),
                         static_cast<unsigned long long>(synctest->reruns()),
                         static_cast<unsigned long long>(synctest->rerunWaits()),
                         static_cast<unsigned long long>(heapNewsAtLastWait));
        }
        // The golden test keeps the shots; here they are only moments of the script.
        bool writeShot(const host::Display&, const std::string&, std::string&) override { return true; }
    };
    static Observer observer;
    static host::ScriptHost inner(std::move(script.events), &observer);
    inner.idleLimit_us = last_us + replay::idleAllowance_us;
    static host::SyncTestHost synctest(inner, static_cast<uint32_t>(rollback));
    observer.synctest = &synctest;
    startRunTime(synctest);
    synctest.use(startSnapshots(rollback + 1, programVariables()));
    if (!leaveOut.empty() && !leaveOutOfSnapshots(leaveOut.c_str())) {
        std::fprintf(stderr, "synctest_game: a snapshot has no piece named %s\n", leaveOut.c_str());
        return 64;
    }
    runOnOwnStack(runGame);
    return 1;
}
