// A seat taken back from the start (a page reloaded, a window run again) plays the game again from its
// first wait on the messages the server kept of both seats. Its own kept messages say what its player's
// keys made in every wait it played before; the game is given those again in their waits, and whatever
// the game makes again that the server already holds (the keys of those waits, the hashes sent then) is
// not sent a second time, so that the first message the seat sends is the one the server lacks.
//
// The messages are the seat's as it sent them (little-endian, the first byte a tag): 'K' u32 wait and
// the wait's bytes, 'H' u32 wait and a hash, and the count down's 'T' and 'M' and seat 1's pictures 'P',
// which play no part in the waits.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lockstep.h"

namespace lockstep {

class OwnKept {
  public:
    // The seat's next kept message, in the order sent: an ending for keys out of order or larger than
    // a wait holds, or a hash out of its place.
    std::optional<Ending> take(const std::vector<uint8_t>& message);

    // The waits whose bytes are known, from wait 0: the seat's player played them already.
    uint32_t waits() const { return static_cast<uint32_t>(ends_.size()); }
    // The bytes of one of them, as they were sent.
    std::vector<uint8_t> bytesOf(uint32_t wait) const;

    // Whether the server holds this message of the seat's already: one the game made again in a wait it
    // played before, the same as the one sent then.
    bool held(const std::vector<uint8_t>& message) const;

  private:
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> ends_; // where each wait's bytes end in bytes_
    uint32_t hashes_ = 0;        // hashes kept: those of waits 0, 50, ... before hashes_ * 50
};

} // namespace lockstep
