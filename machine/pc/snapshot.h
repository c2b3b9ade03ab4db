// The snapshot of the whole game at a wait: the PC's own pieces (vector table, video window, devices, the
// BIOS stand-ins' state), the pieces the layers above hand it (the run-time's state and heap, the keyboard
// and tick services, the game's program-wide data), and the game's call stack with the registers of its
// last switch, saved into slots and put back at the same addresses.
//
// The call stack can be kept only when the program runs on a stack of its own (runOnOwnStack): a save then
// switches to the stack the program was started from, which copies the game's stack while the game is
// suspended in the switch, and a restore copies it back from there and resumes the game in the switch its
// save made. The switch is getcontext and setcontext (POSIX ucontext): portable to every processor the
// game is built for, and the pair does what swapcontext does without its AddressSanitizer interceptor,
// which would clear the game stack's shadow and warn on standard error at every run. Under
// AddressSanitizer the switches are announced as fiber switches, and the stack's shadow is saved and put
// back with its bytes, so that a restored frame keeps its red zones.
//
// WebAssembly has no stack of the game's to switch to, and keeps its frames where no program can read
// them: there a save unwinds the whole module as a sleep of the page does (ASYNCIFY), keeps what the
// unwinding wrote (every frame's locals and where its call stood) and the module's stack in linear memory,
// and rewinds at once; a restore unwinds, puts both back and rewinds from them (snapshot.js).
//
// Every slot is sized when the snapshots start, for the most each piece may hold; a save or a restore
// then only copies. A piece that has outgrown its room (a keyboard backlog of thousands of bytes) ends
// the run with a machine fault rather than being cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "snapshots.h"

namespace pc::snapshot {

// A piece of state a snapshot keeps: `room` bytes at `at`, of which inUse() are kept (all of them when it
// is null: a heap is kept only up to the highest byte ever given out); or, when write is set, state that is
// no plain run of bytes (a list, a queue), which write puts into at most `room` bytes (returning how many)
// and read takes back.
struct Piece {
    const char* name = "";
    void* at = nullptr;
    size_t room = 0;
    size_t (*inUse)() = nullptr;
    size_t (*write)(uint8_t* into) = nullptr;
    void (*read)(const uint8_t* from, size_t bytes) = nullptr;
};

// Starts the snapshots, `slots` of them, of the PC's own pieces and the ones given; what an earlier start
// kept is let go. Power-on ends them.
host::Snapshots& start(size_t slots, std::span<const Piece> more);
void stop();

// The PC's own pieces, kept by every start.
std::span<const Piece> pcPieces();

// Runs program on a stack of its own, where a snapshot finds and puts back its frames, and returns when
// program does. On the WebAssembly machine, program runs where it is called: the module's one stack is
// the game's.
void runOnOwnStack(void (*program)());

// Leaves the named piece out of every snapshot and hash from now on, for the test that shows a
// SyncTest notices a piece gone missing. False when no piece has the name.
bool leaveOut(const char* name);

} // namespace pc::snapshot
