// Catching up after a seat is taken back from the start: see catch_up_host.h.
#include "catch_up_host.h"

#include <algorithm>

#include "protocol.h"

namespace lockstep {

std::optional<LinkEvent> CatchUpLink::poll() {
    std::optional<LinkEvent> event = inner_.poll();
    if (event && event->kind == LinkEvent::Frame && !event->frame.empty() &&
        event->frame[0] == protocol::keysTag)
        ++partnerWaits_;
    return event;
}

uint64_t CatchUpHost::now_us() {
    if (!catchingUp_) return inner_.now_us() + ahead_us_;
    if (!clockRead_) {
        clockRead_ = true;
        caughtUp_us_ = inner_.now_us();
    }
    return caughtUp_us_;
}

uint64_t CatchUpHost::waitBegins(uint32_t duration_us) {
    if (begun_) ++wait_;
    begun_ = true;
    given_ = false;
    const uint64_t began_us = inner_.waitBegins(duration_us);
    return catchingUp_ ? now_us() : began_us + ahead_us_;
}

void CatchUpHost::waitEnds(uint64_t end_us) {
    if (!catchingUp_) return inner_.waitEnds(end_us - ahead_us_);
    // Ended as it is reached, at once, on the clock beneath.
    inner_.waitEnds(inner_.now_us());
}

void CatchUpHost::waitForKeyboard(uint64_t deadline_us, host::KeyBytes& arrived) {
    if (catchingUp_ && wait_ >= own_.waits() && uint64_t{partnerWaits_()} < uint64_t{wait_} + 2) {
        const uint64_t now = now_us();
        const uint64_t beneath_us = inner_.now_us();
        // The clock goes on from where the catching up took it, never back.
        ahead_us_ = now > beneath_us ? now - beneath_us : 0;
        catchingUp_ = false;
        if (onCaughtUp) onCaughtUp();
    }
    if (!catchingUp_)
        return inner_.waitForKeyboard(deadline_us > ahead_us_ ? deadline_us - ahead_us_ : 0, arrived);
    const uint64_t now = now_us();
    if (!given_) {
        // The window or the page is kept alive meanwhile, once a wait and without a moment's sleep.
        host::KeyBytes pressed;
        inner_.waitForKeyboard(inner_.now_us(), pressed);
        if (wait_ < own_.waits())
            for (uint8_t byte : own_.bytesOf(wait_))
                arrived.add(now, byte);
        else
            for (const host::KeyByte& k : pressed)
                arrived.add(now, k.byte);
        given_ = true;
    }
    caughtUp_us_ = std::max(caughtUp_us_, deadline_us);
}

} // namespace lockstep
