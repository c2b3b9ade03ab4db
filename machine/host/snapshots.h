// Snapshots of the whole machine at a wait, as a host that goes back in time is handed them by the program:
// the devices, the memory, the run-time and the game's own data and call stack, saved into one of a fixed
// number of slots and put back exactly, at the same addresses. A save or a restore allocates nothing.
//
// A save and a restore are made from inside a wait (the game yields nowhere else), on the game's own stack.
// A restore does not return: the machine goes back to the save that filled the slot, which then returns a
// second time, true now, and the game goes on from that wait as it went on the first time, given the same
// clock and keys.
//
// The hash is of the state as it stands, piece by piece: every piece a snapshot keeps except the game's
// call stack, whose unused corners hold whatever an earlier call left there. Two runs that agree on every
// piece agree on everything the game will do next.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

class Snapshots {
  public:
    virtual ~Snapshots() = default;

    virtual size_t slots() const = 0;
    // Saves the machine into slot (below slots()). Returns false once saved, and true when a restore of
    // the slot has brought the machine back here.
    virtual bool save(size_t slot) = 0;
    // Puts back the machine as the last save into slot left it, and returns from that save.
    [[noreturn]] virtual void restore(size_t slot) = 0;
    // The bytes the last save into slot copied, the call stack's included: what its restore copies back.
    virtual size_t savedBytes(size_t slot) const = 0;

    // The pieces a hash is made of, by name.
    virtual size_t pieces() const = 0;
    virtual const char* pieceName(size_t piece) const = 0;
    // One hash a piece (pieces() of them) of the machine as it stands, and their combination returned.
    virtual uint64_t hash(uint64_t* pieceHashes) const = 0;
};

} // namespace host
