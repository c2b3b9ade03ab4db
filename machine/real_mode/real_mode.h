// The real-mode memory that the program and the emulated PC both see: far pointers, the interrupt vector
// table at 0000:0000 (vector n: offset word at 4n, segment word at 4n+2, little-endian) and the 65,536-byte
// video window of mode 13h at A000:0000. The PC owns the bytes; the program reads and writes them as it
// would on the machine.
#pragma once

#include <cstddef>
#include <cstdint>

// A real-mode address: a 16-bit offset within a 16-bit segment.
struct FarPointer {
    uint16_t offset = 0;
    uint16_t segment = 0;
    friend bool operator==(const FarPointer&, const FarPointer&) = default;
};

// A named run of the program's own memory, as the program tells the machine where its program-wide data
// lies (for a snapshot of the whole game).
struct NamedMemory {
    const char* name;
    void* at;
    size_t bytes;
};

extern uint8_t vectorTable[1024];
extern uint8_t videoWindow[65536];
