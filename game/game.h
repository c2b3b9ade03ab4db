// The game: two figures, their steering and strides, the meeting that exchanges their roles, and the
// program run from start-up to the sign-off line.
#pragma once

#include <cstdint>
#include <span>

#include "drawing.h"
#include "layout.h"

// 1 up, 2 down, 4 left, 8 right, added together for the held keys of one key set.
using SteerMask = uint16_t;

enum class KeySet : uint8_t { ArrowKeys = 0, LetterKeys = 1 };

// Four figure images, indexed by Facing: Up, Down, Left, Right. A Look does not own them.
struct Look {
    Image* images[4];
    Image*& operator[](Facing f) { return images[static_cast<uint8_t>(f)]; }
};

struct Figure {
    Look looks[2];         // looks[a] is worn while the arrangement is a
    Image* meetingPicture; // the 81x81 picture of this figure's moment of meeting
    Image* currentImage;   // placed at (x, y) by every step
    Look facingImages;     // the Look being worn: looks[arrangement]
    Facing facing;
    int16_t x; // left column of the image
    int16_t y; // top row of the image
};

// 0: letters steer the first figure and arrows the second, both wear look 0; 1: the other way round.
using Arrangement = uint16_t;

extern Figure firstFigure;
extern Figure secondFigure;
extern Arrangement arrangement;
extern Image* background;

inline constexpr uint8_t escScanCode = 0x01;

// v + d in 16 bits, wrapping as the machine's registers do.
inline int16_t offset16(int16_t v, int16_t d) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(v) + static_cast<uint16_t>(d)));
}

SteerMask readSteering(KeySet keySet);
void stepFigure(Figure& figure);
void checkMeeting();
void exchangeRoles();
void alignFacingImages();
void waitFrames(uint16_t n);
void enterGameDisplay();
[[noreturn]] void leaveGame();

// The program run: start-up, the main loop until Esc, then leaveGame. The run-time must be started.
[[noreturn]] void runGame();

// Puts every program-wide variable of the game, the drawing and the pictures back as a fresh process
// holds them. Only for harnesses that run the game many times in one process (a benchmark, a fuzzer);
// the run-time's start-up, called after this, resets the machine below.
void resetProgramState();

// Where those same variables lie, each by its name: the game's own data, as a snapshot of the whole game
// keeps it beside the machine's. Named one by one rather than taken as the program's data sections, which
// also hold the hosts' and the libraries' own data (none of which may go back in time with the game) and
// which a WebAssembly module does not have; a test holds the list to what the game's libraries define.
std::span<const NamedMemory> programVariables();

// The sign-off line written after the return to text mode.
inline constexpr const char* signOffLine = "Thanks for playing Face to Face!";
