// Catching up after a seat is taken back from the start (a page reloaded, a window run again): the game
// is played again from its first wait, at full speed, on the messages the server kept of both seats, and
// is back in play on the wait its partner stands at.
//
// The catch-up is a phase of its own beneath the host that plays the seat (the page's lockstep host, the
// window's rollback seat, any host that plays a seat over a link), so that it composes with whichever does:
//  - CatchUpHost stands between that host and the one the game really runs on (a window, a page). While
//    it catches up, it is the seat's keyboard: in each wait the player played before, it hands over the
//    bytes the seat's kept keys message holds, once, as the wait's first bytes (and what the real keyboard
//    makes meanwhile counts for nothing); its clock is the deadlines' alone, each reached at once, and the
//    host beneath is called once a wait, to keep it alive. It catches up while waits played before
//    remain, and then while the partner's keys are known two waits or more past the wait under way (the
//    partner stands further on); from the first wait that is neither it plays at the pace of the host
//    beneath for good, its clock staying ahead by what it gained, and its keyboard the player's.
//  - CatchUpLink stands between that host and the link: the partner's frames pass as they come (counted,
//    to tell how far the partner stands), and of what the seat sends, the messages the server holds
//    already (the keys and hashes of the waits played before, made again the same) are not sent again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "catch_up.h"
#include "host.h"
#include "lockstep_host.h"

namespace lockstep {

class CatchUpLink : public Link {
  public:
    CatchUpLink(Link& inner, const OwnKept& own) : inner_(inner), own_(own) {}
    void send(const std::vector<uint8_t>& frame) override {
        if (!own_.held(frame)) inner_.send(frame);
    }
    std::optional<LinkEvent> poll() override;
    void close() override { inner_.close(); }
    // The waits whose keys of the partner's have come so far.
    uint32_t partnerWaits() const { return partnerWaits_; }

  private:
    Link& inner_;
    const OwnKept& own_;
    uint32_t partnerWaits_ = 0;
};

class CatchUpHost : public host::Host {
  public:
    // partnerWaits: how many waits' keys of the partner's have come (CatchUpLink::partnerWaits).
    CatchUpHost(host::Host& inner, const OwnKept& own, std::function<uint32_t()> partnerWaits)
        : inner_(inner), own_(own), partnerWaits_(std::move(partnerWaits)) {}

    // Called once, as the game is back where the partner stands.
    std::function<void()> onCaughtUp;
    bool catchingUp() const { return catchingUp_; }

    void attach(const host::Display& display) override { inner_.attach(display); }
    uint64_t now_us() override;
    uint64_t waitBegins(uint32_t duration_us) override;
    void waitEnds(uint64_t end_us) override;
    void waitForKeyboard(uint64_t deadline_us, host::KeyBytes& arrived) override;
    void modeChanged() override { inner_.modeChanged(); }
    void finish(int status) override { inner_.finish(status); }

  private:
    host::Host& inner_;
    const OwnKept& own_;
    std::function<uint32_t()> partnerWaits_;
    uint32_t wait_ = 0;
    bool begun_ = false, given_ = false, catchingUp_ = true;
    // While catching up the clock is the deadlines' alone, and the host beneath is called once a wait:
    // a page's clock and keys are calls out of its module, twenty times a wait for the timer's ticks.
    uint64_t caughtUp_us_ = 0;
    bool clockRead_ = false;
    uint64_t ahead_us_ = 0;
};

} // namespace lockstep
