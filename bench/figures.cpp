// bench_figures: how long the game's costly pieces of work take, each timed beside a baseline of the same
// size in the same run, so that the ratio means something on any machine. Each figure and its baseline
// are timed in alternating rounds and the fastest round of each is kept: the least disturbed by whatever
// else the machine is doing. bench/README.md says what each line measures and where its limit comes from.
//
//   bench_figures REPLAY_PROGRAM DATA_DIR     status 1 if any figure is over its limit
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "game.h"
#include "keyboard.h"
#include "pictures.h"
#include "run_time.h"
#include "script_host.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping work whose result nobody reads.
void touch(const void* p) {
    asm volatile("" : : "r"(p) : "memory");
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A figure and its baseline, and the fastest per-call time of each once timed.
struct Pair {
    std::function<void()> figure, baseline;
    double figure_s = 1e9, baseline_s = 1e9;
};

// Enough calls for a round of about 0.2 ms: short enough to fall between the machine's interruptions,
// long enough that reading the clock costs nothing beside it.
int callsPerRound(const std::function<void()>& f) {
    int n = 1;
    for (;;) {
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i)
            f();
        if (seconds(Clock::now() - start) > 0.0002 || n > (1 << 24)) return n;
        n *= 2;
    }
}

double perCall(const std::function<void()>& f, int calls) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        f();
    return seconds(Clock::now() - start) / calls;
}

// Times the pairs in rounds that go round all of them, each figure's round beside its baseline's, for
// budget_s seconds and at least 40 rounds each, keeping the fastest round of each. A processor shared
// with other work (a virtual machine's, above all) can run at half its speed for seconds on end, and it
// slows a figure and its baseline by different amounts: sampling every pair over the same long stretch
// lets each find its fastest where the processor was its own.
void timeTogether(std::initializer_list<Pair*> pairs, double budget_s) {
    std::vector<std::pair<int, int>> calls;
    for (Pair* p : pairs)
        calls.emplace_back(callsPerRound(p->figure), callsPerRound(p->baseline));
    const auto begin = Clock::now();
    for (int round = 0; round < 40 || seconds(Clock::now() - begin) < budget_s; ++round) {
        size_t i = 0;
        for (Pair* p : pairs) {
            p->figure_s = std::min(p->figure_s, perCall(p->figure, calls[i].first));
            p->baseline_s = std::min(p->baseline_s, perCall(p->baseline, calls[i].second));
            ++i;
        }
    }
}

bool overLimit = false;

std::string duration(double s) {
    char text[32];
    if (s < 1e-6)
        std::snprintf(text, sizeof text, "%.1f ns", s * 1e9);
    else
        std::snprintf(text, sizeof text, "%.2f us", s * 1e6);
    return text;
}

void line(const char* name, double figure, const char* baselineName, double baseline, double limit) {
    const double ratio = figure / baseline;
    const bool ok = limit <= 0 || ratio <= limit;
    if (!ok) overLimit = true;
    char limitText[32] = "-";
    if (limit > 0) std::snprintf(limitText, sizeof limitText, "%.1fx", limit);
    std::printf("%-34s %11s   %-34s %11s %7.2fx %6s %s\n", name, duration(figure).c_str(), baselineName,
                duration(baseline).c_str(), ratio, limitText, limit > 0 ? (ok ? "ok" : "OVER") : "");
}

// --- the run-time on the script host ------------------------------------------------------------------
struct FirstWait {};

// A host whose first wait hands control back: the start-up has run and the first figure has stepped.
class StartUpHost : public host::ScriptHost {
  public:
    uint64_t waitBegins(uint32_t) override { throw FirstWait{}; }
    void finish(int status) override {
        std::fprintf(stderr, "bench_figures: the game ended with status %d before its first wait\n", status);
        std::exit(1);
    }
};

void startUpToFirstWait() {
    static StartUpHost host;
    resetProgramState();
    try {
        startRunTime(host);
        runGame();
    } catch (const FirstWait&) {
    }
}

// Reading the pictures the start-up reads, the same three times, with the same calls.
void readThePictures() {
    static std::vector<uint8_t> buffer(32034);
    for (const char* name : {"a_sprita.pi1", "a_ringen.pi1", "a_ringen.pi1"}) {
        const int fd = open(name, O_RDWR);
        if (fd < 0 || read(fd, buffer.data(), buffer.size()) != 32034) std::exit(1);
        close(fd);
    }
    touch(buffer.data());
}

Image* filledImage(uint16_t w, uint16_t h) {
    Image* image = newImage(w, h);
    for (uint32_t i = 0; i < uint32_t{w} * h; ++i)
        image->pixels()[i] = static_cast<uint8_t>(i % 16);
    return image;
}

// --- replays ------------------------------------------------------------------------------------------
// A virtual hour of both players pressing and letting go of their keys at random, then Esc.
std::string randomPlayScript(uint64_t seconds) {
    static const char* const keys[] = {"w", "a", "s", "d", "up", "down", "left", "right"};
    std::mt19937 random(7);
    std::string script;
    bool down[8] = {};
    for (uint64_t ms = 0; ms < seconds * 1000; ms += 30 + random() % 300) {
        const int k = static_cast<int>(random() % 8);
        script += std::to_string(ms) + (down[k] ? " up " : " down ") + keys[k] + "\n";
        down[k] = !down[k];
    }
    script += std::to_string(seconds * 1000) + " down esc\n";
    return script;
}

// Wall-clock seconds of one replay run (a fresh trace file each time) and the processor time (user and
// system) the replay itself took.
struct ReplayTime {
    double real = 1e9, processor = 0;
};
ReplayTime replayOnce(const std::string& replay, const std::string& dir, bool withTrace) {
    unlink((dir + "/trace.jsonl").c_str());
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        if (withTrace)
            execl(replay.c_str(), replay.c_str(), "--trace", "trace.jsonl", "play.txt", nullptr);
        else
            execl(replay.c_str(), replay.c_str(), "play.txt", nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double real = seconds(Clock::now() - start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_figures: the replay ended with status %d\n", WEXITSTATUS(status));
        std::exit(1);
    }
    return {real, static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6};
}

// The fastest run of each, without a trace and with one, the two in turn for budget_s seconds and at least
// ten runs each: a run lasts a few hundredths of a second, so ten alone could all fall in one stretch of
// a shared processor at half speed.
std::pair<ReplayTime, ReplayTime> replayTimes(const std::string& replay, const std::string& dir,
                                              double budget_s) {
    ReplayTime plain, traced;
    const auto begin = Clock::now();
    for (int attempt = 0; attempt < 10 || seconds(Clock::now() - begin) < budget_s; ++attempt) {
        const ReplayTime p = replayOnce(replay, dir, false), t = replayOnce(replay, dir, true);
        if (p.real < plain.real) plain = p;
        if (t.real < traced.real) traced = t;
    }
    return {plain, traced};
}

// --- snapshots ----------------------------------------------------------------------------------------
// The game at its first wait, on its own stack: a save and a restore of one slot, beside copying the same
// bytes into a buffer and back with memcpy, the two copies a save and a restore make. Timed inside the
// wait, where snapshots are taken; the bench ends there, with its status.
host::Snapshots* snapshots = nullptr;

[[noreturn]] void timeSnapshotsAndEnd() {
    (void)snapshots->save(0);
    const size_t bytes = snapshots->savedBytes(0);
    static std::vector<uint8_t> source(bytes, 1), kept(bytes);
    Pair saveAndRestore{[] {
                            if (!snapshots->save(0)) snapshots->restore(0);
                        },
                        [&] {
                            std::memcpy(kept.data(), source.data(), bytes);
                            touch(kept.data());
                            std::memcpy(source.data(), kept.data(), bytes);
                            touch(source.data());
                        }};
    timeTogether({&saveAndRestore}, 1.0);
    char baseline[40];
    std::snprintf(baseline, sizeof baseline, "memcpy of its %zu bytes and back", bytes);
    line("snapshot: a save and its restore", saveAndRestore.figure_s, baseline, saveAndRestore.baseline_s,
         2.0);
    std::exit(overLimit ? 1 : 0);
}

class FirstWaitHost : public host::ScriptHost {
  public:
    uint64_t waitBegins(uint32_t) override { timeSnapshotsAndEnd(); }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_figures REPLAY_PROGRAM DATA_DIR\n");
        return 64;
    }
    const std::string replay = std::filesystem::absolute(argv[1]).string();
    static std::string dir = (std::filesystem::temp_directory_path() / "ftf-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 1;
    // Gone however the run ends, a failure's exit included.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    const std::filesystem::path data = argv[2], here = dir;
    for (const char* name : {"a_sprita.pi1", "a_ringen.pi1"})
        std::filesystem::copy_file(data / name, here / name);
    // The same sprite sheet on a playfield of nothing but floor, in the playfield's colours.
    std::filesystem::create_directory(here / "floor");
    std::filesystem::copy_file(data / "a_sprita.pi1", here / "floor" / "a_sprita.pi1");
    {
        std::vector<char> floor(32034, 0);
        std::ifstream(data / "a_ringen.pi1", std::ios::binary).read(floor.data(), 34);
        std::ofstream(here / "floor" / "a_ringen.pi1", std::ios::binary).write(floor.data(), 32034);
    }
    if (chdir(dir.c_str()) != 0) return 1;

    std::printf("%-34s %11s   %-34s %11s %8s %6s\n", "figure", "time", "baseline", "time", "ratio", "limit");

    // The pictures' decoding and the placements, on the display window of a started run-time: the figures
    // with a limit, timed together.
    startUpToFirstWait();
    {
        std::vector<uint8_t> planes(32000), pixels(64000), copy(64000);
        std::mt19937 random(1);
        for (auto& b : planes)
            b = static_cast<uint8_t>(random());
        Pair decode{[&] {
                        decodePlanes(planes.data(), pixels.data());
                        touch(pixels.data());
                    },
                    [&] {
                        std::memcpy(copy.data(), pixels.data(), 64000);
                        touch(copy.data());
                    }};
        uint8_t colours[48], copied[48];
        Pair convert{[&] {
                         convertPalette(planes.data(), colours);
                         touch(colours);
                     },
                     [&] {
                         std::memcpy(copied, planes.data(), 48);
                         touch(copied);
                     }};
        Image* figure = filledImage(21, 21);
        static uint8_t rows[64000];
        Pair stride{[&] {
                        // As after the wait before a step: the display has not been told of any change yet.
                        copyService::changeTold = false;
                        for (int16_t x = 100; x < 110; ++x)
                            putImage(x, 50, figure);
                        touch(DisplayWindow);
                    },
                    [&] {
                        for (int x = 100; x < 110; ++x)
                            for (int r = 0; r < 21; ++r)
                                std::memcpy(rows + (50 + r) * 320 + x, figure->pixels() + r * 21, 21);
                        touch(rows);
                    }};
        static uint8_t frame[64000];
        Pair restore{[&] {
                         restoreScreen(background);
                         touch(DisplayWindow);
                     },
                     [&] {
                         std::memcpy(frame, background->pixels(), 64000);
                         touch(frame);
                     }};
        timeTogether({&decode, &convert, &stride, &restore}, 4.0);
        line("decodePlanes", decode.figure_s, "memcpy of 64,000 bytes", decode.baseline_s, 4.0);
        line("convertPalette", convert.figure_s, "memcpy of its 48 bytes", convert.baseline_s, 0);
        line("stride: ten 21x21 placements", stride.figure_s, "their 210 row-wise memcpys", stride.baseline_s,
             2.0);
        line("restoreScreen of the playfield", restore.figure_s, "memcpy of 64,000 bytes", restore.baseline_s,
             1.2);
    }

    // The main loop's pass without its waits, both figures striding, on a bare floor: each walks a square
    // of four strides, round and round, so that every pass draws 22 placements.
    if (chdir("floor") != 0) return 1;
    startUpToFirstWait();
    {
        static constexpr uint8_t firstKeys[4] = {0x20, 0x1F, 0x1E, 0x11};  // D, S, A, W
        static constexpr uint8_t secondKeys[4] = {0x4B, 0x48, 0x4D, 0x50}; // left, up, right, down
        int turn = 0;
        auto pass = [&] {
            for (int k = 0; k < 4; ++k)
                KeyTable[firstKeys[k]] = KeyTable[secondKeys[k]] = 0;
            KeyTable[firstKeys[turn]] = KeyTable[secondKeys[turn]] = 1;
            turn = (turn + 1) % 4;
            stepFigure(firstFigure);
            checkMeeting();
            stepFigure(secondFigure);
            checkMeeting();
            if (isKeyDown(escScanCode)) std::exit(1);
            touch(&secondFigure);
        };
        const Figure first = firstFigure, second = secondFigure;
        pass();
        const bool moved = firstFigure.x != first.x && secondFigure.x != second.x;
        for (int i = 0; i < 3; ++i)
            pass();
        if (!moved || firstFigure.x != first.x || firstFigure.y != first.y || secondFigure.x != second.x ||
            secondFigure.y != second.y) {
            std::fprintf(stderr, "bench_figures: the figures did not walk their squares\n");
            return 1;
        }
        Pair passing{pass, [&] {
                         restoreScreen(background);
                         touch(DisplayWindow);
                     }};
        timeTogether({&passing}, 0.5);
        line("main loop pass, both striding", passing.figure_s, "restoreScreen of the playfield",
             passing.baseline_s, 0);
    }
    if (chdir("..") != 0) return 1;

    {
        Pair startUp{startUpToFirstWait, readThePictures};
        timeTogether({&startUp}, 0.5);
        line("start-up to the first wait", startUp.figure_s, "reading its three pictures", startUp.baseline_s,
             0);
    }

    // Replays, as a child process each, on a virtual hour of random play.
    {
        constexpr uint64_t virtualSeconds = 3600;
        std::ofstream(dir + "/play.txt") << randomPlayScript(virtualSeconds);
        const auto [plain, traced] = replayTimes(replay, dir, 3.0);
        for (bool withTrace : {false, true}) {
            const ReplayTime time = withTrace ? traced : plain;
            const double speed = static_cast<double>(virtualSeconds) / time.real;
            const double limit = withTrace ? 50000 : 100000;
            const bool ok = speed >= limit;
            if (!ok) overLimit = true;
            std::printf("%-34s %8.0fx real time (a virtual hour in %.3f s, %.3f s of processor), at least "
                        "%.0fx %s\n",
                        withTrace ? "replay with --trace" : "replay without a trace", speed, time.real,
                        time.processor, limit, ok ? "ok" : "UNDER");
        }
    }

    // Last, since it ends the bench from inside the game's first wait.
    static FirstWaitHost firstWait;
    resetProgramState();
    startRunTime(firstWait);
    snapshots = &startSnapshots(1, programVariables());
    runOnOwnStack(runGame);
    return 1;
}
