// The platform operations: the one gate through which the game reaches the machine, as it reached
// DOS, the BIOS and the PC's ports. Every operation that can fail ends the run itself with the failure
// report "Runtime error NNN at SSSS:OOOO." and the error code as exit status; nothing returns an error.
//
// DOS error codes used: 2 file not found, 3 path not found, 4 no handle free, 5 access denied,
// 6 invalid handle, 100 short read, 101 short write, 150 + n critical error n (162 general failure),
// 203 heap exhausted. A Ctrl-C ends the run with status 255 and no report.
#pragma once

#include <cstdint>
#include <cstring>

#include "real_mode.h"

// Ports and the CPU.
void outPort(uint16_t port, uint8_t value);
uint8_t inPort(uint16_t port);
void disableInterrupts();
void enableInterrupts();
// The interrupt vector table at 0000:0000, 1,024 bytes, is vectorTable (real_mode.h).
// Enters code through a far pointer with the flags pushed, as the hardware enters a handler.
void callFar(FarPointer target);
FarPointer codeAddress(void (*routine)());

// BIOS.
// INT 10h AH=00h. Mode 13h clears the whole 65,536-byte window; 03h is text mode.
void biosSetVideoMode(uint8_t mode);
// INT 15h AH=86h: returns after delay_us microseconds. Always succeeds here.
bool biosWait(uint32_t delay_us);
// A000:0000, the 65,536-byte video window of mode 13h, is videoWindow (real_mode.h).

// Run-time memory: a first-fit heap whose blocks never move. Exhaustion is error 203.
void* memAllocate(uint16_t size);
void memRelease(void* block, uint16_t size);
namespace copyService {
// Tells the display that a copy changes bytes of its window.
void windowChanged();
// Set once the display has been told of a change, cleared whenever the host may look at the window (a
// wait, a mode set): until then a copy need not look for changes, the display knows there is one. Always
// set for a host that does not watch the window.
extern bool changeTold;
} // namespace copyService

// Copies count bytes, from N to 2N of them, as two overlapping moves of N: all read before any is written,
// and the display told if they change the window.
template <uint16_t N>
inline void copyBothEnds(const uint8_t* s, uint8_t* d, uint16_t count, bool intoWindow) {
    uint8_t head[N], tail[N];
    std::memcpy(head, s, N);
    std::memcpy(tail, s + count - N, N);
    if (intoWindow && (std::memcmp(d, head, N) != 0 || std::memcmp(d + count - N, tail, N) != 0))
        copyService::windowChanged();
    std::memcpy(d, head, N);
    std::memcpy(d + count - N, tail, N);
}

// A copy longer than 32 bytes, which goes to the C library; into the window it is taken as a change.
inline void copyLong(const uint8_t* s, uint8_t* d, uint16_t count, bool intoWindow) {
    if (intoWindow) copyService::windowChanged();
    std::memmove(d, s, count);
}

// Copies count bytes; source and destination may overlap. Inline, as the copy of each row of a placement
// should be: a short copy (a figure's row is 21 bytes) reads all its bytes before it writes any, in a few
// whole-word moves; a longer one goes to the C library.
//
// A host shows the frame again only when the window changed. The game draws each figure where it stands
// on every step, so most of its short copies change nothing: they are compared, in the same moves, with
// what they replace. A long copy into the window (a meeting picture, the playfield put back) is taken to
// change it, which it always does, and is not compared.
inline void copyBytes(const void* source, void* destination, uint16_t count) {
    const auto* s = static_cast<const uint8_t*>(source);
    auto* d = static_cast<uint8_t*>(destination);
    const auto to = reinterpret_cast<uintptr_t>(d), window = reinterpret_cast<uintptr_t>(videoWindow);
    const bool intoWindow =
        !copyService::changeTold && to < window + sizeof videoWindow && to + count > window;
    if (count > 32)
        copyLong(s, d, count, intoWindow);
    else if (count >= 16)
        copyBothEnds<16>(s, d, count, intoWindow);
    else if (count >= 8)
        copyBothEnds<8>(s, d, count, intoWindow);
    else if (count >= 4)
        copyBothEnds<4>(s, d, count, intoWindow);
    else if (count >= 2)
        copyBothEnds<2>(s, d, count, intoWindow);
    else if (count == 1)
        copyBothEnds<1>(s, d, count, intoWindow);
}

// The rows of one copyRows call, with one kind of row copy: compared while the display has not been told
// of a change, plainly once it has. Nothing a row copy does can clear changeTold.
template <void (*copy)(const uint8_t*, uint8_t*, uint16_t, bool)>
inline void copyEachRow(const uint8_t* s, uint16_t sourceStep, uint8_t* d, uint16_t destinationStep,
                        uint16_t count, uint16_t rows, bool intoWindow) {
    uint16_t r = 0;
    if (intoWindow)
        for (; r < rows && !copyService::changeTold; ++r, s += sourceStep, d += destinationStep)
            copy(s, d, count, true);
    for (; r < rows; ++r, s += sourceStep, d += destinationStep)
        copy(s, d, count, false);
}

// Copies rows of count bytes, the next row of each side sourceStep and destinationStep bytes on, one row
// after the other: the same bytes, and the display told of a change exactly when a copyBytes for each row
// would tell it. A placement's rows are all of one length and all inside the window or all outside it, so
// that is decided once for them, and once the display has been told of a change no row looks for one:
// per row there is only the copy.
inline void copyRows(const void* source, uint16_t sourceStep, void* destination, uint16_t destinationStep,
                     uint16_t count, uint16_t rows) {
    if (rows == 0) return;
    const auto* s = static_cast<const uint8_t*>(source);
    auto* d = static_cast<uint8_t*>(destination);
    const auto first = reinterpret_cast<uintptr_t>(d), window = reinterpret_cast<uintptr_t>(videoWindow);
    const uintptr_t end = first + uintptr_t{destinationStep} * (rows - 1u) + count;
    bool intoWindow = false;
    if (!copyService::changeTold && end > window && first < window + sizeof videoWindow) {
        if (first < window || end > window + sizeof videoWindow) {
            // Rows partly in the window: each decides for itself.
            for (uint16_t r = 0; r < rows; ++r, s += sourceStep, d += destinationStep)
                copyBytes(s, d, count);
            return;
        }
        intoWindow = true;
    }
    if (count > 32)
        copyEachRow<copyLong>(s, sourceStep, d, destinationStep, count, rows, intoWindow);
    else if (count >= 16)
        copyEachRow<copyBothEnds<16>>(s, sourceStep, d, destinationStep, count, rows, intoWindow);
    else if (count >= 8)
        copyEachRow<copyBothEnds<8>>(s, sourceStep, d, destinationStep, count, rows, intoWindow);
    else if (count >= 4)
        copyEachRow<copyBothEnds<4>>(s, sourceStep, d, destinationStep, count, rows, intoWindow);
    else if (count >= 2)
        copyEachRow<copyBothEnds<2>>(s, sourceStep, d, destinationStep, count, rows, intoWindow);
    else if (count == 1)
        copyEachRow<copyBothEnds<1>>(s, sourceStep, d, destinationStep, count, rows, intoWindow);
}

// DOS files and console. The open asks for read and write access.
uint16_t dosOpen(const char* name);
// Reads one record of count bytes from the start of the file; fewer is error 100.
void dosRead(uint16_t handle, void* buffer, uint16_t count);
void dosClose(uint16_t handle);
// Writes text and CR LF to standard output (handle 1) in one call.
void dosWriteLine(const char* text);
void writeChar(char c);
[[noreturn]] void terminate(uint8_t status);
