// What the game's end-to-end tests share: fixture pictures of their own (a sprite sheet whose 18 cuts all
// differ, down to the border rows and columns that neighbouring cuts share, and playfields with walls),
// timed replay scripts, running facetoface-replay or the probe as a child process, and reading back its
// trace and shots.
//
// Timing of the main loop, with no meeting: pass p begins at 40p ms with the first figure's step, waits
// 20 ms, steps the second figure at 40p + 20 ms and waits 20 ms more. A key event is delivered in the wait
// that covers its time, so a key pressed at 40p - 10 ms acts at the first figure's step of pass p.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace game_test {

enum class Facing { Up, Down, Left, Right };
enum class Who { First, Second };

// An image as the game should hold it: width x height palette indexes, row by row.
struct Pixels {
    int width = 0, height = 0;
    std::vector<uint8_t> p;
    uint8_t at(int c, int r) const { return p[static_cast<size_t>(r * width + c)]; }
    bool operator==(const Pixels&) const = default;
};

// The sprite sheet: a different colour (1..15) almost everywhere in x 0-240, y 0-80, colour 0 elsewhere,
// and a palette of its own that the game must never show.
pi1::Picture spriteSheet();
// The image that the cut table takes for this figure, look and facing.
Pixels figureImage(Who who, int look, Facing facing);
// The 81x81 meeting picture kept with this figure.
Pixels meetingPicture(Who who);

// A playfield of colour 0 with the palette that shots are read back through.
struct Playfield {
    pi1::Picture picture;
    Playfield();
    Playfield& wall(int x1, int y1, int x2, int y2, uint8_t colour = 9); // inclusive corners
};

// A 320x200 frame of palette indexes.
struct Frame {
    std::vector<uint8_t> px = std::vector<uint8_t>(64000);
    static Frame of(const Playfield& playfield);
    uint8_t at(int x, int y) const { return px[static_cast<size_t>(y * 320 + x)]; }
    // An image placed with its top-left pixel at (x, y), clipped to the frame.
    Frame& place(const Pixels& image, int x, int y);
};

// Reads a shot back into palette indexes through the playfield's palette; 0xFF where a colour is not in
// it. Empty when the shot is missing or not 320x200.
std::vector<uint8_t> readShot(const std::string& path, const Playfield& playfield);

::testing::AssertionResult sameFrame(const std::vector<uint8_t>& shot, const Frame& expected);
// The shot shows the image at (x, y) in rows firstRow..lastRow of the image (all rows by default).
::testing::AssertionResult showsImage(const std::vector<uint8_t>& shot, const Pixels& image, int x, int y,
                                      int firstRow = 0, int lastRow = -1);

// A replay script built from timed events, written out in time order.
class Script {
  public:
    Script& at(uint64_t ms, const std::string& event);
    // Holds the key for the first figure's steps of passes from..to, or the second figure's; shift_ms
    // moves the passes later (by 1,000 ms for each meeting before them).
    Script& first(const std::string& key, int from, int to, uint64_t shift_ms = 0);
    Script& second(const std::string& key, int from, int to, uint64_t shift_ms = 0);
    std::string text() const;

  private:
    std::vector<std::pair<uint64_t, std::string>> events_;
};

struct Position {
    int x = 0, y = 0;
    std::string facing;
    // Spelled out: GCC 12 at -O3 takes the string of a braced temporary for uninitialised.
    Position() = default;
    Position(int x_, int y_, std::string facing_) : x(x_), y(y_), facing(std::move(facing_)) {}
    bool operator==(const Position&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Position& p);

struct TraceLine {
    uint64_t t = 0;
    uint32_t wait = 0;
    Position first, second;
    int arrangement = 0;
};

// A scratch directory holding the two picture files, where the game runs.
class GameDir {
  public:
    explicit GameDir(const Playfield& playfield = Playfield{});
    const testing_support::ScratchDir& dir() const { return dir_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const Playfield& playfield() const { return playfield_; }
    std::vector<uint8_t> shot(const std::string& name) const { return readShot(file(name), playfield_); }

  private:
    testing_support::ScratchDir dir_;
    Playfield playfield_;
};

struct ReplayRun {
    testing_support::ProcessResult result;
    std::string traceText;
    std::vector<TraceLine> trace;
    bool traceWellFormed = true; // every line in exactly the trace's format
    // The line of the wait that began at t_us; fails the test if there is none.
    const TraceLine& at(uint64_t t_us) const;
    // Reads and parses a trace file into traceText, trace and traceWellFormed.
    void readTrace(const std::string& path);
};

// Runs facetoface-replay --trace trace.jsonl [extra...] script.txt in the directory.
ReplayRun replay(const GameDir& dir, const std::string& script, const std::vector<std::string>& extra = {},
                 bool closeStdout = false);

// Runs the probe on the script; its report as name -> rest of the line.
struct ProbeRun {
    testing_support::ProcessResult result;
    std::map<std::string, std::string> report;
};
ProbeRun probe(const GameDir& dir, const std::string& script, const std::vector<std::string>& extra = {});

void writeText(const std::string& path, const std::string& text);
using testing_support::readText;

inline const std::string signOff = "Thanks for playing Face to Face!\r\n";

// The run ended as after Esc: status 0, the sign-off line alone on standard output, nothing on standard
// error, and every trace line in the trace's format.
void expectSignedOff(const ReplayRun& run);

} // namespace game_test
