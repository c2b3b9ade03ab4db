// game_probe: the game run as the replay tool runs it (script host, current directory), which reports on
// standard error, when the run ends, what the run-time and the machine went through:
//
//   status S                          the exit status
//   waits N                           how many waits began
//   startup A R F                     allocations, releases and file operations when the first wait began
//   running-changes N                 waits that began with counts other than the first wait's
//   finish A R F                      the same counts as the run ends
//   graphics-entered yes|no           the display was switched to the 320x200 256-colour mode
//   text-mode-at-end yes|no
//   keyboard-hooked yes|no            the keyboard hook was installed at some time
//   vector09-given-back yes|no        vector 09h points at the BIOS keyboard handler again
//
//   game_probe [--heap BYTES] SCRIPT
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "game.h"
#include "keyboard.h"
#include "pc.h"
#include "png_shot.h"
#include "run_time.h"
#include "script.h"

namespace {

class ProbeHost : public host::ScriptHost {
  public:
    using ScriptHost::ScriptHost;
    bool graphicsEntered = false;
    void modeChanged() override {
        if (pc::graphicsMode()) graphicsEntered = true;
    }
};

uint32_t waits = 0;
uint32_t runningChanges = 0;
RunTimeCounters atFirstWait;

bool sameCounts(const RunTimeCounters& a, const RunTimeCounters& b) {
    return a.allocations == b.allocations && a.releases == b.releases && a.fileOperations == b.fileOperations;
}

void printCounts(const char* name, const RunTimeCounters& c) {
    std::fprintf(stderr, "%s %u %u %u\n", name, c.allocations, c.releases, c.fileOperations);
}

const char* yesNo(bool b) {
    return b ? "yes" : "no";
}

} // namespace

int main(int argc, char** argv) {
    catchBreakSignals();
    uint32_t heap_bytes = defaultHeap_bytes;
    int at = 1;
    if (at + 1 < argc && std::string(argv[at]) == "--heap") {
        heap_bytes = static_cast<uint32_t>(std::strtoul(argv[at + 1], nullptr, 10));
        at += 2;
    }
    if (at + 1 != argc) {
        std::fprintf(stderr, "usage: game_probe [--heap BYTES] SCRIPT\n");
        return 64;
    }
    std::ifstream scriptFile(argv[at]);
    replay::ParseResult script = replay::parseScript(scriptFile);
    if (!scriptFile.eof() || script.errorLine) {
        std::fprintf(stderr, "game_probe: cannot use the script %s\n", argv[at]);
        return 64;
    }
    uint64_t lastEvent_us = 0;
    for (const auto& e : script.events)
        lastEvent_us = std::max(lastEvent_us, e.time_us);

    struct Probe : host::ScriptObserver {
        ProbeHost* host = nullptr;
        bool writeShot(const host::Display& display, const std::string& path, std::string& error) override {
            return replay::writeShot(display, path, error);
        }
        void waitBegins(uint64_t, uint32_t) override {
            if (waits++ == 0)
                atFirstWait = runTimeCounters();
            else if (!sameCounts(runTimeCounters(), atFirstWait))
                ++runningChanges;
        }
        void finished(int status) override {
            std::fprintf(stderr, "status %d\nwaits %u\n", status, waits);
            if (waits) printCounts("startup", atFirstWait);
            std::fprintf(stderr, "running-changes %u\n", runningChanges);
            printCounts("finish", runTimeCounters());
            std::fprintf(stderr, "graphics-entered %s\n", yesNo(host->graphicsEntered));
            std::fprintf(stderr, "text-mode-at-end %s\n", yesNo(!pc::graphicsMode()));
            // hookKeyboard keeps the vector it found, which is never zero; before any hook it is.
            std::fprintf(stderr, "keyboard-hooked %s\n",
                         yesNo(previousKeyboardHandler == pc::biosKeyboardHandler()));
            std::fprintf(stderr, "vector09-given-back %s\n",
                         yesNo(getVector(0x09) == pc::biosKeyboardHandler()));
        }
    };
    static Probe observer;
    static ProbeHost probe(std::move(script.events), &observer);
    observer.host = &probe;
    probe.idleLimit_us = lastEvent_us + replay::idleAllowance_us;
    startRunTime(probe, heap_bytes);
    runGame();
}
