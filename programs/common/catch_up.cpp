// A seat's own kept messages, played again: see catch_up.h.
#include "catch_up.h"

#include "protocol.h"

namespace lockstep {
namespace {

// Rebuilds what a seat already did from its kept messages, then answers from that record. take
// appends each wait's keys to one byte run with its end in ends_, and counts the hashes; bytesOf
// and held only read those. waitOf reads bytes 1 to 4, so its callers check the size first.
uint32_t waitOf(const std::vector<uint8_t>& message) {
    return uint32_t{message[1]} | uint32_t{message[2]} << 8 | uint32_t{message[3]} << 16 |
           uint32_t{message[4]} << 24;
}

} // namespace

std::optional<Ending> OwnKept::take(const std::vector<uint8_t>& message) {
    Ending bad{Ending::BadFrame, 0, "a message of this seat's own the server kept"};
    if (message.empty()) return bad;
    switch (message[0]) {
    case protocol::keysTag:
        if (message.size() < protocol::waitHead_bytes || message.size() > protocol::maxKeysFrame_bytes ||
            waitOf(message) != waits())
            return bad;
        // A wait without keys adds no bytes but still pushes an end, so the number of ends stays
        // the number of waits.
        bytes_.insert(bytes_.end(), message.begin() + protocol::waitHead_bytes, message.end());
        ends_.push_back(static_cast<uint32_t>(bytes_.size()));
        return std::nullopt;
    case protocol::hashTag:
        // A wait's hash is sent as it ends, after its keys.
        if (message.size() != protocol::hashFrame_bytes || waitOf(message) != hashes_ * hashEvery_waits ||
            waitOf(message) >= waits())
            return bad;
        // With a hash every 50 waits, the third must name wait 100 and is taken only once the keys
        // of wait 100 are in.
        ++hashes_;
        return std::nullopt;
    case protocol::clockTag:
    case protocol::summaryTag:
    case protocol::picturesTag:
        return std::nullopt;
    default:
        return bad;
    }
}

std::vector<uint8_t> OwnKept::bytesOf(uint32_t wait) const {
    if (wait >= waits()) return {};
    const uint32_t from = wait == 0 ? 0 : ends_[wait - 1];
    return {bytes_.begin() + from, bytes_.begin() + ends_[wait]};
}

bool OwnKept::held(const std::vector<uint8_t>& message) const {
    if (message.size() < protocol::waitHead_bytes) return false;
    const uint32_t wait = waitOf(message);
    // Only the tag and the wait number decide; the rest of the message is not compared.
    if (message[0] == protocol::keysTag) return wait < waits();
    if (message[0] == protocol::hashTag)
        return wait % hashEvery_waits == 0 && wait / hashEvery_waits < hashes_;
    return false;
}

} // namespace lockstep
