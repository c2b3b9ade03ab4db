// The platform operations: the one gate through which the game reaches the machine, as it reached
// DOS, the BIOS and the PC's ports. Every operation that can fail ends the run itself with the failure
// report "Runtime error NNN at SSSS:OOOO." and the error code as exit status; nothing returns an error.
//
// DOS error codes used: 2 file not found, 3 path not found, 4 no handle free, 5 access denied,
// 6 invalid handle, 100 short read, 101 short write, 150 + n critical error n (162 general failure),
// 203 heap exhausted. A Ctrl-C ends the run with status 255 and no report.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "pc/pc.h"

// Ports and the CPU.
void outPort(uint16_t port, uint8_t value);
uint8_t inPort(uint16_t port);
void disableInterrupts();
void enableInterrupts();
// The interrupt vector table at 0000:0000, 1,024 bytes.
inline uint8_t* const vectorTable = pc::interruptVectorTable;
// Enters code through a far pointer with the flags pushed, as the hardware enters a handler.
void callFar(FarPointer target);
FarPointer codeAddress(void (*routine)());

// BIOS.
// INT 10h AH=00h. Mode 13h clears the whole 65,536-byte window; 03h is text mode.
void biosSetVideoMode(uint8_t mode);
// INT 15h AH=86h: returns after delay_us microseconds. Always succeeds here.
bool biosWait(uint32_t delay_us);
// A000:0000, the 65,536-byte video window of mode 13h.
inline uint8_t* const videoWindow = pc::videoWindow;

// Run-time memory: a first-fit heap whose blocks never move. Exhaustion is error 203.
void* memAllocate(uint16_t size);
void memRelease(void* block, uint16_t size);
void copyBytes(const void* source, void* destination, uint16_t count);

// DOS files and console. The open asks for read and write access.
uint16_t dosOpen(const char* name);
// Reads one record of count bytes from the start of the file; fewer is error 100.
void dosRead(uint16_t handle, void* buffer, uint16_t count);
void dosClose(uint16_t handle);
// Writes text and CR LF to standard output (handle 1) in one call.
void dosWriteLine(const char* text);
void writeChar(char c);
[[noreturn]] void terminate(uint8_t status);

// A break ends the run with status 255 and no failure report, the hooks given back and the host's last
// word said: Ctrl-C (SIGINT), and also SIGTERM and SIGHUP, the ways a desktop, a service manager or a
// closing terminal ask a program to stop. DOS notices a break at the program's next call on it; one that
// comes before the run-time has started has nothing to give back and ends the process at once. Every
// program's main calls this first. A SIGHUP found ignored stays ignored, as nohup asks.
void catchBreakSignals();

// A standard handle that came closed must stay closed to the game: otherwise a window, a script or a
// picture would be opened on it, and the sign-off line would land there as a success. Held by /dev/null
// opened for reading only, it fails every write as an invalid handle. Programs call this before they open
// anything.
void holdClosedStandardHandles();

// The run-time support's own start-up: powers the PC on with the host, takes over the vectors it keeps
// for itself, and sets up a heap of heap_bytes.
inline constexpr uint32_t defaultHeap_bytes = 640 * 1024;
void startRunTime(host::Host& host, uint32_t heap_bytes = defaultHeap_bytes);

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
