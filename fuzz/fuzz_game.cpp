// The whole game, start-up and play, in this process on arbitrary pictures and keys, through the script
// host. One input is:
//
//   bytes 0-1   the length of a_sprita.pi1, little-endian     bytes 2-3   the length of a_ringen.pi1
//   then the sprite sheet's bytes and the playfield's bytes (each cut short where the input ends)
//   then keyboard events of two bytes each: the delay after the previous event in units of 5 ms, and
//   the byte the keyboard controller delivers (scan code set 1, bit 7 set on release)
//
// Esc goes down 100 ms after the last event, so every run ends. After every wait the figures must keep
// the rules of their data: each stands where its last step left it, 10 pixels on from the wait before or
// not moved at all, so on the 10-pixel grid of its start; `facingImages` is the look the arrangement
// names and `currentImage` its facing's image; nothing is allocated or opened after start-up; the 1,536
// bytes after the frame stay 0. The start-up must have decoded, cut and coloured exactly what the files
// hold, the run must end with the status and standard output that its pictures call for, and the
// picture files must be as they were.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "fuzz_run_time.h"
#include "game.h"
#include "keyboard.h"
#include "pc.h"
#include "pictures.h"
#include "script_host.h"

namespace {

constexpr size_t pictureBytes = 32034;
constexpr uint64_t eventUnit_us = 5000;
constexpr uint64_t escAfter_us = 100000;
// Long enough for many strides and meetings, short enough to keep a run in milliseconds.
constexpr uint64_t maxPlay_us = 60'000'000;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_game: %s\n", what);
    std::abort();
}
void require(bool ok, const char* what) {
    if (!ok) fault(what);
}

struct RunEnded {
    int status;
};

// --- the oracle: the file layout decoded the plain way ------------------------------------------------
std::vector<uint8_t> referencePixels(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> pixels(64000);
    uint8_t* out = pixels.data();
    for (size_t group = 0; group < 4000; ++group) {
        unsigned words[4];
        for (size_t plane = 0; plane < 4; ++plane) {
            const size_t at = 34 + group * 8 + plane * 2;
            words[plane] = unsigned{file[at]} << 8 | file[at + 1];
        }
        for (int bit = 15; bit >= 0; --bit)
            *out++ = static_cast<uint8_t>((words[0] >> bit & 1) | (words[1] >> bit & 1) << 1 |
                                          (words[2] >> bit & 1) << 2 | (words[3] >> bit & 1) << 3);
    }
    return pixels;
}

struct ReferenceCut {
    int x1, y1, x2, y2;
    bool first;
    int look; // -1: the meeting picture
    int facing;
};
constexpr int up = 0, down = 1, left = 2, right = 3;
constexpr ReferenceCut referenceCuts[18] = {
    {0, 0, 20, 20, false, 0, down},   {20, 0, 40, 20, false, 0, up},    {40, 0, 60, 20, false, 0, right},
    {60, 0, 80, 20, false, 0, left},  {0, 20, 20, 40, true, 1, down},   {20, 20, 40, 40, true, 1, up},
    {40, 20, 60, 40, true, 1, left},  {60, 20, 80, 40, true, 1, right}, {0, 60, 20, 80, true, 0, down},
    {20, 60, 40, 80, true, 0, up},    {40, 60, 60, 80, true, 0, left},  {60, 60, 80, 80, true, 0, right},
    {0, 40, 20, 60, false, 1, down},  {20, 40, 40, 60, false, 1, up},   {40, 40, 60, 60, false, 1, right},
    {60, 40, 80, 60, false, 1, left}, {80, 0, 160, 80, false, -1, 0},   {160, 0, 240, 80, true, -1, 0},
};

bool imageIsCut(const Image* image, const std::vector<uint8_t>& sheet, const ReferenceCut& c) {
    const int w = c.x2 - c.x1 + 1, h = c.y2 - c.y1 + 1;
    if (!image || image->width != w || image->height != h) return false;
    for (int r = 0; r < h; ++r)
        if (std::memcmp(image->pixels() + r * w, sheet.data() + (c.y1 + r) * 320 + c.x1, size_t(w)) != 0)
            return false;
    return true;
}

// --- one run ------------------------------------------------------------------------------------------
struct Run {
    std::vector<uint8_t> sheetPixels, fieldPixels, fieldFile;
    bool started = false;
    RunTimeCounters atStart;
    int16_t last[2][2] = {};
} run;

void checkStartUp() {
    const RunTimeCounters& c = runTimeCounters();
    require(c.allocations == 20 && c.releases == 1 && c.fileOperations == 9,
            "start-up made other allocations or file operations than its 20, 1 and 9");
    run.atStart = c;
    for (const ReferenceCut& cut : referenceCuts) {
        Figure& f = cut.first ? firstFigure : secondFigure;
        const Image* image = cut.look < 0 ? f.meetingPicture : f.looks[cut.look].images[cut.facing];
        require(imageIsCut(image, run.sheetPixels, cut), "an image is not its cut of the sprite sheet");
    }
    require(background && background->width == 320 && background->height == 200 &&
                std::memcmp(background->pixels(), run.fieldPixels.data(), 64000) == 0,
            "the saved background is not the playfield's pixels");
    const uint8_t* dac = pc::dac();
    for (int i = 0; i < 16; ++i) {
        const uint8_t h = run.fieldFile[2 + 2 * i], l = run.fieldFile[3 + 2 * i];
        const uint8_t rgb[3] = {uint8_t((h & 7) * 9), uint8_t((l >> 4 & 7) * 9), uint8_t((l & 7) * 9)};
        require(std::memcmp(dac + 3 * i, rgb, 3) == 0, "a palette entry is not the playfield's colour");
    }
    require(firstFigure.x == 10 && firstFigure.y == 10 && firstFigure.facing == Facing::Right,
            "the first figure did not start at (10, 10) facing Right");
    require(secondFigure.x == 280 && secondFigure.y == 160 && secondFigure.facing == Facing::Left,
            "the second figure did not start at (280, 160) facing Left");
    // The first step has drawn the first figure over the playfield, and nothing else has changed.
    const Image* drawn = firstFigure.currentImage;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x) {
            const bool inside = x >= 10 && x <= 30 && y >= 10 && y <= 30;
            const uint8_t want =
                inside ? drawn->pixels()[(y - 10) * 21 + (x - 10)] : run.fieldPixels[size_t(y * 320 + x)];
            require(videoWindow[y * 320 + x] == want, "the first wait does not show the first figure drawn");
        }
}

bool movedOneStrideOrNot(int16_t before, int16_t after) {
    const auto d = static_cast<int16_t>(static_cast<uint16_t>(after - before));
    return d == 0 || d == 10 || d == -10;
}

void checkFigure(const Figure& f, int which) {
    require(static_cast<uint8_t>(f.facing) < 4, "a facing out of range");
    require(std::memcmp(&f.facingImages, &f.looks[arrangement], sizeof(Look)) == 0,
            "facingImages is not the look of the arrangement");
    require(f.currentImage == f.facingImages.images[static_cast<uint8_t>(f.facing)],
            "currentImage is not the image of the facing");
    int16_t(&last)[2] = run.last[which];
    require(movedOneStrideOrNot(last[0], f.x) && movedOneStrideOrNot(last[1], f.y) &&
                (f.x == last[0] || f.y == last[1]),
            "a figure left the 10-pixel grid of its start");
    last[0] = f.x;
    last[1] = f.y;
}

void onWait(uint64_t, uint32_t wait_us) {
    if (!run.started) {
        checkStartUp();
        run.started = true;
        run.last[0][0] = 10, run.last[0][1] = 10, run.last[1][0] = 280, run.last[1][1] = 160;
    }
    require(wait_us == 20000 || wait_us == 1000000, "a wait other than one frame or a meeting's second");
    require(arrangement <= 1, "an arrangement other than 0 or 1");
    checkFigure(firstFigure, 0);
    checkFigure(secondFigure, 1);
    const RunTimeCounters& c = runTimeCounters();
    require(c.allocations == run.atStart.allocations && c.releases == run.atStart.releases &&
                c.fileOperations == run.atStart.fileOperations,
            "memory or a file was touched after start-up");
    for (size_t i = 64000; i < 65536; ++i)
        require(videoWindow[i] == 0, "a byte past the frame was written");
    require(keyboardHooked(), "the keyboard is not hooked while the game runs");
}

// --- the process around the runs ----------------------------------------------------------------------
int standardOutput = -1; // a memory file standing in for standard output, read back after each run

void writeFile(const char* name, const uint8_t* bytes, size_t size) {
    FILE* f = std::fopen(name, "wb");
    require(f && std::fwrite(bytes, 1, size, f) == size && std::fclose(f) == 0, "cannot write a picture");
}

// The game opens its pictures for reading and writing, as DOS asks, but must leave them as they were.
bool fileHolds(const char* name, const uint8_t* bytes, size_t size) {
    std::vector<uint8_t> held(size + 1);
    FILE* f = std::fopen(name, "rb");
    if (!f) return false;
    const size_t got = std::fread(held.data(), 1, held.size(), f);
    std::fclose(f);
    return got == size && (size == 0 || std::memcmp(held.data(), bytes, size) == 0);
}

std::string takeStandardOutput() {
    std::string out(static_cast<size_t>(lseek(standardOutput, 0, SEEK_CUR)), '\0');
    require(pread(standardOutput, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()),
            "cannot read standard output back");
    require(ftruncate(standardOutput, 0) == 0 && lseek(standardOutput, 0, SEEK_SET) == 0,
            "cannot empty standard output");
    return out;
}

bool isFailureReport(const std::string& out, int code) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03d", code);
    if (out.size() != 33 || out.compare(0, 14, "Runtime error ") != 0 || out.compare(14, 3, digits) != 0 ||
        out.compare(17, 4, " at ") != 0 || out[25] != ':' || out.compare(30, 3, ".\r\n") != 0)
        return false;
    for (size_t i : {21, 22, 23, 24, 26, 27, 28, 29})
        if (!std::strchr("0123456789ABCDEF", out[i])) return false;
    return true;
}

// The game opens its pictures by bare name: each run goes into a scratch directory of this process's
// own (under TMPDIR, which fuzz/run points into the build tree and clears, since the fork mode's workers
// may be stopped before they can clear theirs) and comes back, so that libFuzzer's paths keep their
// meaning.
std::string scratchDir;
int homeDir = -1;

void removeScratch() {
    unlink((scratchDir + "/a_sprita.pi1").c_str());
    unlink((scratchDir + "/a_ringen.pi1").c_str());
    rmdir(scratchDir.c_str());
}

uint16_t length16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    homeDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char* tmp = std::getenv("TMPDIR");
    scratchDir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_game.XXXXXX";
    require(homeDir >= 0 && mkdtemp(scratchDir.data()), "cannot make a scratch directory");
    std::atexit(removeScratch);
    standardOutput = memfd_create("standard output", 0);
    require(standardOutput >= 0 && dup2(standardOutput, 1) == 1, "cannot stand in for standard output");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    require(chdir(scratchDir.c_str()) == 0, "cannot enter the scratch directory");
    const size_t sheetLength = length16(data), fieldLength = length16(data + 2);
    size_t at = 4;
    const size_t sheetTaken = std::min(sheetLength, size - at);
    writeFile("a_sprita.pi1", data + at, sheetTaken);
    at += sheetTaken;
    const size_t fieldTaken = std::min(fieldLength, size - at);
    writeFile("a_ringen.pi1", data + at, fieldTaken);
    const std::vector<uint8_t> sheetFile(data + 4, data + 4 + sheetTaken);
    run = Run{};
    run.fieldFile.assign(data + at, data + at + fieldTaken);
    at += fieldTaken;

    std::vector<host::ScriptEvent> events;
    uint64_t t = 0;
    for (; at + 1 < size && t <= maxPlay_us; at += 2) {
        t += data[at] * eventUnit_us;
        events.push_back({t, host::ScriptEvent::Byte, data[at + 1], {}});
    }
    t += escAfter_us;
    events.push_back({t, host::ScriptEvent::Byte, escScanCode, {}});

    const bool picturesWhole = sheetTaken >= pictureBytes && fieldTaken >= pictureBytes;
    const int expected = picturesWhole ? 0 : 100;
    if (sheetTaken >= pictureBytes) run.sheetPixels = referencePixels(sheetFile);
    if (picturesWhole) run.fieldPixels = referencePixels(run.fieldFile);

    // Every process starts with the game's program-wide state zeroed; so does every run here.
    resetProgramState();

    struct Watch : host::ScriptObserver {
        void waitBegins(uint64_t now_us, uint32_t wait_us) override { onWait(now_us, wait_us); }
        void finished(int status) override { throw RunEnded{status}; }
    } watch;
    host::ScriptHost host(std::move(events), &watch);
    host.idleLimit_us = t + 10'000'000;

    int status = -1;
    try {
        startRunTimeKeepingSignals(host);
        runGame();
    } catch (const RunEnded& end) {
        status = end.status;
    }

    const std::string out = takeStandardOutput();
    if (status != expected) {
        std::fprintf(stderr, "fuzz_game: the run ended with status %d, not %d\n", status, expected);
        std::abort();
    }
    if (expected == 0) {
        require(run.started, "the game signed off without playing");
        require(out == std::string(signOffLine) + "\r\n", "the sign-off line is not what was written");
    } else {
        require(isFailureReport(out, expected), "the failure report is not what was written");
    }
    require(expected != 0 || !pc::graphicsMode(), "the game signed off in graphics mode");
    require(getVector(0x09) == pc::biosKeyboardHandler(), "the keyboard interrupt was not given back");
    require(fileHolds("a_sprita.pi1", sheetFile.data(), sheetFile.size()) &&
                fileHolds("a_ringen.pi1", run.fieldFile.data(), run.fieldFile.size()),
            "a picture file changed");
    require(fchdir(homeDir) == 0, "cannot leave the scratch directory");
    return 0;
}
