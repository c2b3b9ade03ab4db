// Catching up after a seat is taken back from the start: see catch_up_host.h.
#include "catch_up_host.h"

#include "protocol.h"

namespace lockstep {

std::optional<LinkEvent> CatchUpLink::poll() {
    std::optional<LinkEvent> event = inner_.poll();
    if (event && event->kind == LinkEvent::Frame && !event->frame.empty() &&
        event->frame[0] == protocol::keysTag)
        ++partnerWaits_;
    return event;
}

uint64_t CatchUpHost::waitBegins(uint32_t duration_us) {
    if (begun_) ++wait_;
    begun_ = true;
    given_ = false;
    return inner_.waitBegins(duration_us) + ahead_us_;
}

void CatchUpHost::waitForKeyboard(uint64_t deadline_us, host::KeyBytes& arrived) {
    if (catchingUp_ && wait_ >= own_.waits() && uint64_t{partnerWaits_()} < uint64_t{wait_} + 2) {
        catchingUp_ = false;
        if (onCaughtUp) onCaughtUp();
    }
    if (!catchingUp_)
        return inner_.waitForKeyboard(deadline_us > ahead_us_ ? deadline_us - ahead_us_ : 0, arrived);
    // The window or the page is kept alive meanwhile, without a moment's sleep.
    host::KeyBytes pressed;
    inner_.waitForKeyboard(inner_.now_us(), pressed);
    const uint64_t now = now_us();
    if (wait_ < own_.waits()) {
        if (!given_)
            for (uint8_t byte : own_.bytesOf(wait_))
                if (!arrived.full()) arrived.add(now, byte);
    } else {
        for (const host::KeyByte& k : pressed)
            if (!arrived.full()) arrived.add(now, k.byte);
    }
    given_ = true;
    if (deadline_us > now) ahead_us_ += deadline_us - now;
}

} // namespace lockstep
