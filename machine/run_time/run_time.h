// The run-time support's start-up with a host, for the programs' mains (and the tests that stand in for
// them): each main picks its host and hands it to startRunTime before the game's first platform operation.
// The game itself never sees this header, nor the host it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "host.h"
#include "platform.h"
#include "snapshots.h"

// A break ends the run with status 255 and no failure report, the hooks given back and the host's last
// word said: Ctrl-C (SIGINT), and also SIGTERM and SIGHUP, the ways a desktop, a service manager or a
// closing terminal ask a program to stop. DOS notices a break at the program's next call on it; one that
// comes before the run-time has started has nothing to give back and ends the process at once. Every
// program's main calls this first. A SIGHUP found ignored stays ignored, as nohup asks.
// cleanUpEarly, when given, is called from the signal handler before such an early end, to take away
// what the program has begun (a temporary file, say); it must be async-signal-safe.
void catchBreakSignals(void (*cleanUpEarly)() = nullptr);

// A break has come that the run has not yet acted on. A host that holds one wait for long (an online game
// awaiting its partner) looks at it, so that Ctrl-C is not kept waiting until the wait ends.
bool breakRequested();

// A standard handle that came closed must stay closed to the game: otherwise a window, a script or a
// picture would be opened on it, and the sign-off line would land there as a success. Held by /dev/null
// opened for reading only, it fails every write as an invalid handle. Programs call this before they open
// anything.
void holdClosedStandardHandles();

// The run-time support's own start-up: powers the PC on with the host, takes over the vectors it keeps
// for itself, and sets up a heap of heap_bytes. It is also the one reset of everything below the game:
// the PC's devices and memory, the run-time's own state (vectors, heap, counters, a pending break) and
// the keyboard and tick services (their data zero, nothing hooked) come back as a fresh process has
// them, whatever ran before in this one. Every program, test and in-process fuzz input starts here.
inline constexpr uint32_t defaultHeap_bytes = 640 * 1024;
void startRunTime(host::Host& host, uint32_t heap_bytes = defaultHeap_bytes);

// Starts the snapshots of the whole machine at a wait (snapshots.h), `slots` of them, after startRunTime:
// each keeps the PC's devices, vector table and video window, the run-time's own state, the heap up to
// the highest byte it has given out, the keyboard and tick services, the program's own data as `program`
// names it, and the program's call stack, which it must run on a stack of its own for (runOnOwnStack).
// Every slot is sized here; a save or a restore allocates nothing. The next startRunTime ends them.
host::Snapshots& startSnapshots(size_t slots, std::span<const NamedMemory> program);
// Runs program on a stack of its own, where a snapshot can keep its frames and resume it at a saved
// wait; returns if program returns. The WebAssembly machine runs it where it is called.
void runOnOwnStack(void (*program)());
// Leaves the named piece (a name from Snapshots::pieceName) out of every snapshot and hash from now on:
// only for the test that shows a SyncTest noticing a piece gone missing. False for an unknown name.
bool leaveOutOfSnapshots(const char* piece);

// What the run-time has done, for tests that check the program keeps to its start-up.
struct RunTimeCounters {
    uint32_t allocations = 0;
    uint32_t releases = 0;
    uint32_t fileOperations = 0;
};
const RunTimeCounters& runTimeCounters();

// The DOS error code for a POSIX errno from open, read or close.
uint16_t dosErrorCode(int posixErrno);
// The DOS error code for a POSIX errno from write.
uint16_t dosWriteErrorCode(int posixErrno);
// The vectors the run-time saves at start-up and restores at termination.
inline constexpr uint8_t runTimeVectors[19] = {0x00, 0x02, 0x1B, 0x21, 0x23, 0x24, 0x34, 0x35, 0x36, 0x37,
                                               0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x75};
