// A client's WebSocket frames as they come: see frames.h.
#include "frames.h"

#include <algorithm>

namespace server {

size_t FrameCounter::count(const uint8_t* bytes, size_t size) {
    size_t frames = 0;
    while (size > 0) {
        if (skip_ > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, size));
            skip_ -= n;
            bytes += n;
            size -= n;
            continue;
        }
        // A head that came whole is read where it lies; one cut by a read's end is gathered byte by byte.
        if (have_ == 0 && size >= 2) {
            const uint8_t length7 = bytes[1] & 0x7F;
            const size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
            const size_t needed = 2 + lengthBytes + ((bytes[1] & 0x80) ? 4 : 0);
            if (size >= needed) {
                uint64_t length = length7;
                if (lengthBytes > 0) {
                    length = 0;
                    for (size_t i = 0; i < lengthBytes; ++i)
                        length = length << 8 | bytes[2 + i];
                }
                ++frames;
                skip_ = length;
                bytes += needed;
                size -= needed;
                continue;
            }
        }
        head_[have_++] = *bytes++;
        --size;
        if (have_ < 2) continue;
        const uint8_t length7 = head_[1] & 0x7F;
        const size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        const size_t needed = 2 + lengthBytes + ((head_[1] & 0x80) ? 4 : 0);
        if (have_ < needed) continue;
        uint64_t length = length7;
        if (lengthBytes > 0) {
            length = 0;
            for (size_t i = 0; i < lengthBytes; ++i)
                length = length << 8 | head_[2 + i];
        }
        ++frames;
        skip_ = length;
        have_ = 0;
    }
    return frames;
}

size_t largestOfTag(uint8_t tag) {
    switch (tag) {
    case protocol::picturesTag:
        return maxPicturesMessage_bytes;
    case protocol::keysTag:
        return maxKeysMessage_bytes;
    case protocol::hashTag:
        return hashMessage_bytes;
    default:
        return 0;
    }
}

} // namespace server
