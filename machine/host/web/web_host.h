// The web host: the game in a page, in real time. The 320x200 frame goes through the DAC palette to the
// page's canvas; keys come from the page by their position on the keyboard (KeyboardEvent.code), as the
// set-1 bytes a PC keyboard would send, typematic repeats included; waits sleep in the browser's event
// loop, the game's stack set aside meanwhile (ASYNCIFY), so the page stays alive while the game waits.
//
// The page hands the module three things (see page/page.js): ftfPresent(rgba), which shows 320x200 RGBA
// bytes, ftfStopped, set when the page starts another run over this one, and a place for ftfWake, which
// the host sets while it sleeps so that a key cuts the sleep short.
//
// Nothing of emscripten shows in this header.
#pragma once

#include <cstdint>

#include "host.h"
#include "host_controls.h"

namespace host {

class WebHost : public Host {
  public:
    // Listens to the page's keys, and to the page losing focus or being hidden, from now on. The game's
    // keys (`controls`, which must outlive the host) do nothing else in the page while the game runs.
    explicit WebHost(const Controls& controls);
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    void attach(const Display& display) override;
    uint64_t now_us() override;
    uint64_t waitBegins(uint32_t duration_us) override;
    void waitEnds(uint64_t end_us) override;
    void waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) override;
    void modeChanged() override;
    // Every wait ends on time even when the game is still (online play, whose partner awaits each
    // wait's keys), rather than still waits being run together on waking.
    void keepEveryWaitOnTime();
    // Lets go of the page: its listeners and the module's channel, so that nothing of the page keeps an
    // ended run's module (and its memory) alive.
    void finish(int status) override;
};

} // namespace host
