// What a client's WebSocket frames are, read from the bytes as they come, before the WebSocket layer:
// every frame counts against the rate limit, whatever it is (a pong, an empty continuation, a ping), and
// a binary message of the game is held to its tag's size from its first bytes on. RFC 6455 framing: a
// first byte (FIN, opcode), a second (MASK, a 7-bit length: 126 for a 16-bit length after it, 127 for a
// 64-bit one, both big-endian), then a 4-byte mask from a client, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol.h"

namespace server {

class FrameCounter {
  public:
    // Reads on through bytes that came; returns how many frames began in them.
    size_t count(const uint8_t* bytes, size_t size);

  private:
    uint8_t head_[14] = {};
    size_t have_ = 0;   // bytes of the current frame's head so far
    uint64_t skip_ = 0; // bytes of the current frame's payload still to come
};

// The game's binary messages, by their first byte: 'P' seat 1's pictures (once), 'K' a wait's keys, 'H'
// a hash. The largest each may be; 0 for a tag the server holds only to the size of any message.
inline constexpr size_t maxPicturesMessage_bytes = protocol::maxPicturesFrame_bytes;
inline constexpr size_t maxKeysMessage_bytes = protocol::maxKeysFrame_bytes;
inline constexpr size_t hashMessage_bytes = protocol::hashFrame_bytes;
size_t largestOfTag(uint8_t tag);

} // namespace server
