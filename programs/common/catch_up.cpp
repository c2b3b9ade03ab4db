// A seat's own kept messages, played again: see catch_up.h.
#include "catch_up.h"

namespace lockstep {
namespace {

uint32_t waitOf(const std::vector<uint8_t>& message) {
    return uint32_t{message[1]} | uint32_t{message[2]} << 8 | uint32_t{message[3]} << 16 |
           uint32_t{message[4]} << 24;
}

} // namespace

std::optional<Ending> OwnKept::take(const std::vector<uint8_t>& message) {
    Ending bad{Ending::BadFrame, 0, "a message of this seat's own the server kept"};
    if (message.empty()) return bad;
    switch (message[0]) {
    case 'K':
        if (message.size() < 5 || message.size() > maxKeysFrame_bytes || waitOf(message) != waits())
            return bad;
        bytes_.insert(bytes_.end(), message.begin() + 5, message.end());
        ends_.push_back(static_cast<uint32_t>(bytes_.size()));
        return std::nullopt;
    case 'H':
        // A wait's hash is sent as it ends, after its keys.
        if (message.size() != hashFrame_bytes || waitOf(message) != hashes_ * hashEvery_waits ||
            waitOf(message) >= waits())
            return bad;
        ++hashes_;
        return std::nullopt;
    case 'T':
    case 'M':
    case 'P':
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
    if (message.size() < 5) return false;
    const uint32_t wait = waitOf(message);
    if (message[0] == 'K') return wait < waits();
    if (message[0] == 'H') return wait % hashEvery_waits == 0 && wait / hashEvery_waits < hashes_;
    return false;
}

} // namespace lockstep
