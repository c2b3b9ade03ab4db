// game_soak: MINUTES of random play, in virtual time, on the pictures in the current directory, checking
// as each wait begins what must always hold. The random keys of both key sets (held one or two at a time,
// for random spans, with now and then a stray controller byte) are written as a replay script and read
// by the replay tool's own parser, so the soak stays within what a script may ask: its last event, Esc,
// comes at MINUTES, one day at most. When the run ends it reports on standard error:
//
//   status S                 the exit status
//   virtual-ms T             the clock at the end
//   events N                 keyboard bytes in the script
//   waits N
//   meetings N               waits of one second, each a meeting
//   strides N                steps that moved a figure
//   last-stride-ms T         when a figure last moved (two figures can corner each other for good)
//   running-changes N        waits that began with run-time counts other than the first wait's
//   heap-news N              C++ heap allocations (host and machine) from the first wait to the last
//   violations N
//   violation TEXT           the first ten, one a line
//
//   game_soak SEED MINUTES
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "counting_heap.h"
#include "game.h"
#include "pi1_codec.h"
#include "random_play.h"
#include "run_time.h"
#include "script.h"

namespace {

// A script reaches one day at most.
constexpr uint64_t maxPlay_ms = 86'400'000;
uint64_t play_ms = 0;

// The game's rules as the tests know them, apart from the game's own tables.
struct Start {
    int16_t x, y;
};
constexpr Start firstStart{10, 10}, secondStart{280, 160};
constexpr int stride = 10, meetingDistance = 20, figureSize = 21;
constexpr int moveX[4] = {0, 0, -1, 1}, moveY[4] = {-1, 1, 0, 0}; // Up, Down, Left, Right
constexpr uint8_t opposite[4] = {1, 0, 3, 2};

// The C++ heap allocations made up to the last wait (counting_heap.h counts them after the first).
uint64_t heapNewsAtLastWait = 0;

pi1::Picture playfield;
uint64_t events = 0, waits = 0, meetings = 0, strides = 0, runningChanges = 0, violations = 0;
RunTimeCounters atFirstWait;
std::vector<std::string> violationLines;
uint64_t expectedNow_us = 0, lastStride_us = 0;
Arrangement lastArrangement = 0;
int16_t lastX[2] = {}, lastY[2] = {};

void violation(uint64_t now_us, const std::string& what) {
    if (++violations <= 10) violationLines.push_back("at " + std::to_string(now_us / 1000) + " ms: " + what);
}

bool floorAt(int x, int y) {
    return x >= 0 && x < 320 && y >= 0 && y < 200 && playfield.pixels[static_cast<size_t>(y * 320 + x)] == 0;
}

void checkFigure(uint64_t now_us, const Figure& f, const Start& start, const char* name, int which) {
    // Strings only on a violation: the check itself must not allocate.
    const auto who = [name] { return std::string(name); };
    if ((f.x - start.x) % stride != 0 || (f.y - start.y) % stride != 0)
        violation(now_us, who() + " off the grid of its start at (" + std::to_string(f.x) + ", " +
                              std::to_string(f.y) + ")");
    if (f.x < 0 || f.x > 320 - figureSize || f.y < 0 || f.y > 200 - figureSize)
        violation(now_us, who() + " out of the frame");
    // The middles of the cells its image covers are floor: the probes never let it into a wall.
    for (const int dy : {5, 15})
        for (const int dx : {5, 15})
            if (!floorAt(f.x + dx, f.y + dy))
                violation(now_us, who() + " stands on a wall at (" + std::to_string(f.x) + ", " +
                                      std::to_string(f.y) + ")");
    if (static_cast<uint8_t>(f.facing) > 3) violation(now_us, who() + " has no facing");
    for (int i = 0; i < 4; ++i)
        if (f.facingImages.images[i] != f.looks[arrangement].images[i])
            violation(now_us, who() + " wears the other look");
    if (f.currentImage != f.looks[arrangement].images[static_cast<uint8_t>(f.facing) & 3])
        violation(now_us, who() + "'s image is not its facing's");
    const int moved = std::abs(f.x - lastX[which]) + std::abs(f.y - lastY[which]);
    if (waits > 1 && moved != 0 && (moved != stride || (f.x != lastX[which] && f.y != lastY[which])))
        violation(now_us, who() + " jumped " + std::to_string(moved) + " pixels");
    if (moved) {
        ++strides;
        lastStride_us = now_us;
    }
    lastX[which] = f.x;
    lastY[which] = f.y;
}

void onWait(uint64_t now_us, uint32_t wait_us) {
    heapNewsAtLastWait = heapNews;
    if (waits++ == 0) {
        atFirstWait = runTimeCounters();
        counting = true;
    } else {
        const RunTimeCounters& c = runTimeCounters();
        if (c.allocations != atFirstWait.allocations || c.releases != atFirstWait.releases ||
            c.fileOperations != atFirstWait.fileOperations)
            ++runningChanges;
        if (now_us != expectedNow_us) violation(now_us, "the clock did not move by the wait asked");
    }
    expectedNow_us = now_us + wait_us;
    if (wait_us != 20'000 && wait_us != 1'000'000)
        violation(now_us, "a wait of " + std::to_string(wait_us) + " us");
    checkFigure(now_us, firstFigure, firstStart, "the first figure", 0);
    checkFigure(now_us, secondFigure, secondStart, "the second figure", 1);
    if (firstFigure.x == secondFigure.x && firstFigure.y == secondFigure.y)
        violation(now_us, "the figures share a place");
    if (arrangement > 1) violation(now_us, "arrangement " + std::to_string(arrangement));
    if (wait_us == 1'000'000) {
        // A meeting: the arrangement has changed, and the two stand 20 pixels apart, back to back.
        ++meetings;
        if (arrangement == lastArrangement) violation(now_us, "a meeting left the arrangement as it was");
        const int dx = secondFigure.x - firstFigure.x, dy = secondFigure.y - firstFigure.y;
        const auto facing = static_cast<uint8_t>(firstFigure.facing) & 3;
        if (static_cast<uint8_t>(secondFigure.facing) != opposite[facing] ||
            dx != -moveX[facing] * meetingDistance || dy != -moveY[facing] * meetingDistance)
            violation(now_us, "a meeting of figures not face to face");
    } else if (arrangement != lastArrangement) {
        violation(now_us, "the arrangement changed without a meeting");
    }
    lastArrangement = arrangement;
}

} // namespace

int main(int argc, char** argv) {
    catchBreakSignals();
    play_ms = argc == 3 ? std::strtoull(argv[2], nullptr, 10) * 60'000 : 0;
    if (argc != 3 || play_ms < 60'000 || play_ms > maxPlay_ms) {
        std::fprintf(stderr, "usage: game_soak SEED MINUTES (1 to 1440)\n");
        return 64;
    }
    std::ifstream field("a_ringen.pi1", std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(field), std::istreambuf_iterator<char>()};
    if (!field || !pi1::decode(bytes, playfield)) {
        std::fprintf(stderr, "game_soak: cannot read a_ringen.pi1\n");
        return 66;
    }
    const std::string generated =
        soak::randomScript(static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)), play_ms);
    std::istringstream scriptText(generated);
    replay::ParseResult script = replay::parseScript(scriptText);
    if (script.errorLine) {
        std::fprintf(stderr, "game_soak: the script's line %llu: %s\n",
                     static_cast<unsigned long long>(script.errorLine), script.error.c_str());
        return 64;
    }
    events = script.events.size();
    lastX[0] = firstStart.x, lastY[0] = firstStart.y;
    lastX[1] = secondStart.x, lastY[1] = secondStart.y;

    struct Soak : host::ScriptObserver {
        host::ScriptHost* host = nullptr;
        void waitBegins(uint64_t now_us, uint32_t wait_us) override { onWait(now_us, wait_us); }
        void finished(int status) override {
            counting = false;
            std::fprintf(stderr,
                         "status %d\nvirtual-ms %llu\nevents %llu\nwaits %llu\nmeetings %llu\nstrides %llu\n"
                         "last-stride-ms %llu\nrunning-changes %llu\nheap-news %llu\nviolations %llu\n",
                         status, static_cast<unsigned long long>(host->now_us() / 1000),
                         static_cast<unsigned long long>(events), static_cast<unsigned long long>(waits),
                         static_cast<unsigned long long>(meetings), static_cast<unsigned long long>(strides),
                         static_cast<unsigned long long>(lastStride_us / 1000),
                         static_cast<unsigned long long>(runningChanges),
                         static_cast<unsigned long long>(heapNewsAtLastWait),
                         static_cast<unsigned long long>(violations));
            for (const auto& line : violationLines)
                std::fprintf(stderr, "violation %s\n", line.c_str());
        }
    };
    static Soak soak;
    static host::ScriptHost host(std::move(script.events), &soak);
    soak.host = &host;
    host.idleLimit_us = play_ms * 1000 + replay::idleAllowance_us;
    startRunTime(host);
    runGame();
}
