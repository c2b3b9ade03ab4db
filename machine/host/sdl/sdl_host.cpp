// The SDL2 window host: the Host methods and the pace.
//
// Pace: a wait ends on its deadline, which the machine fixes when the BIOS wait begins. What the host
// does to show a frame (converting, scaling, presenting) happens in the monitor on a real PC, so it is
// done inside a wait, only when there is time left for it, and every sleep is reckoned from a fresh
// clock reading taken after it.
//
// Cost: a frame is presented only when the machine has seen a change to the video window or a write to
// the DAC since the last one (or the window needs drawing again). The program may also store into the
// window directly, as picture decoding does; the visible bytes are compared with those last shown a few
// times a second for that, so no change is ever missed.
#include "sdl_host.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#ifdef __linux__
#include <cerrno>
#include <ctime>
#include <sys/prctl.h>
#endif

#include "events.h"
#include "frame_watch.h"
#include "opening.h"
#include "presenter.h"
#include "statistics.h"
#include "x11_guard.h"

namespace host {

namespace {

// At most one present in this time, whatever the program does.
constexpr uint64_t minFrameGap_us = 8'000;
// How often the visible bytes are compared for stores the machine does not see.
constexpr uint64_t directLookGap_us = 100'000;
// A frame held back because its present would have overrun a wait goes out after this at the latest.
constexpr uint64_t maxHoldBack_us = 100'000;
// While the window's size keeps changing (a resize storm, a hand dragging its corner) nothing is shown:
// each new size costs a new framebuffer, shared with the server, and a whole drawing. The picture
// follows once the size has held this long.
constexpr uint64_t resizeSettle_us = 30'000;

} // namespace

struct SdlHost::State {
    OpenedWindow opened;
    std::unique_ptr<Presenter> presenter;
    Events events;
    FrameWatch shown;
    Statistics stats;

    bool live = false; // the window is up and drawn into
    // The connection to the display is gone: nothing of SDL may be called any more.
    bool connectionLost = false;

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    Display display = blankDisplay;
    bool attached = false;
    bool ownPicture = false; // the program's own picture is shown until a run is attached
    void (*tidyIfLost)() = nullptr;

    bool redrawWanted = true; // the window lost its contents or changed size: present whatever the frame
    bool changePending = false;
    uint64_t pendingSince_us = 0;
    uint64_t nextPresent_us = 0, nextDirectLook_us = 0;
    uint64_t presentCost_us = 0; // the dearest recent present, decaying
    uint64_t waitEnd_us = 0;     // the end of the current wait, as the machine fixed it
    uint64_t lastResize_us = 0;
    bool resized = false;
    bool closed = false;

    ~State() { close(); }

    void close() {
        // A window destroyed from outside, or a connection lost, leaves nothing to take down that the X
        // server does not take down itself when the process ends; every request now would fail.
        if (closed || connectionLost || x11::windowDestroyed()) return;
        // Once only: Xlib ends the process from inside a close whose display connection breaks, and the
        // handlers that run at the exit would close again what is half closed.
        closed = true;
        if (presenter) presenter->close();
        live = false;
        closeWindow(opened);
    }

    uint64_t now_us() const {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count());
    }

    void pumpEvents() {
        const uint64_t keysBefore = events.keysPressed();
        events.pump(opened.window);
        if (events.keysPressed() != keysBefore) stats.keyPressed(now_us());
        if (events.takeRedraw()) redrawWanted = true;
        if (events.takeResized()) {
            resized = true;
            lastResize_us = now_us();
        }
        if (x11::windowDestroyed()) windowGone();
    }

    [[noreturn]] void windowGone() {
        std::fprintf(stderr, "facetoface: the window was destroyed by another program; the game ends\n");
        if (attached) display.endRun(1);
        close();
        if (tidyIfLost) tidyIfLost();
        _exit(1);
    }

    // Whether the picture may differ from the one on show. The machine's counters answer at once; the
    // comparison of the visible bytes, for stores it does not see, is made only now and then.
    bool frameChanged(uint64_t now) {
        if (!attached && !ownPicture) return false;
        if (shown.countersMoved(display)) return true;
        if (now < nextDirectLook_us) return false;
        nextDirectLook_us = now + directLookGap_us;
        return shown.frameDiffers(display);
    }

    // Shows the frame if it changed and there is time for it before deadline_us.
    void presentIfDue(uint64_t deadline_us) {
        if (!live) return;
        const uint64_t now = now_us();
        if (!changePending && frameChanged(now)) {
            changePending = true;
            pendingSince_us = now;
        }
        if (redrawWanted && !changePending) {
            changePending = true;
            pendingSince_us = now;
        }
        if (!changePending) return;
        if (now < nextPresent_us) return;
        if (resized && now - lastResize_us < resizeSettle_us) return;
        resized = false;
        // A redraw (the window resized, shown again) waits for time in a wait as a change does: a storm
        // of them must not cost the game its pace.
        const bool heldTooLong = now - pendingSince_us >= maxHoldBack_us;
        if (!heldTooLong && (deadline_us <= now || deadline_us - now < presentCost_us)) return;
        present();
    }

    void present() {
        const uint64_t began = now_us();
        presenter->present(display, shown, redrawWanted);
        changePending = redrawWanted = false;
        const uint64_t ended = now_us();
        const uint64_t cost = ended - began;
        presentCost_us = std::max(cost, presentCost_us - presentCost_us / 16);
        nextPresent_us = began + minFrameGap_us;
        stats.presented(cost, ended);
    }

    // Sleeps until wake_us or an event, whichever comes first. Whole milliseconds are slept waiting for
    // events; the last stretch is slept out exactly, so that a wait ends on its deadline rather than up
    // to a millisecond late.
    void sleepUntil(uint64_t wake_us) {
        const uint64_t now = now_us();
        if (wake_us <= now) return;
        const uint64_t left_us = wake_us - now;
        if (live && left_us >= 2000) {
            SDL_WaitEventTimeout(nullptr, static_cast<int>((left_us - 1000) / 1000));
            return;
        }
#ifdef __linux__
        // To the clock's own deadline, not a length from a reading already old.
        const auto wake = start + std::chrono::microseconds(wake_us);
        const auto since =
            std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
        timespec at{static_cast<time_t>(since / 1'000'000'000), static_cast<long>(since % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
#else
        std::this_thread::sleep_for(std::chrono::microseconds(left_us));
#endif
    }
};

std::unique_ptr<SdlHost> SdlHost::open(const WindowOptions& options, const Controls& controls) {
    auto s = std::make_unique<State>();
    s->events.setControls(controls);
    HeldStandardError held;
    const auto fail = [&s, &held](const std::string& why) -> std::unique_ptr<SdlHost> {
        s->close();
        held.fail("facetoface: cannot open a window: " + why);
        return nullptr;
    };
#ifdef __linux__
    // The kernel may let a sleep run 50 us over by default, to gather wake-ups; a wait's end is worth more.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    std::string why;
    if (!openWindow(options, s->opened, why)) return fail(why);
    s->events.startControllers();
    if (s->opened.intoFramebuffer) {
        s->presenter = framebufferPresenter(s->opened.window, options.integer, why);
        if (!why.empty()) return fail(whyNoWindow(why));
    }
    // Anything but a framebuffer of 32-bit pixels goes through SDL's renderer.
    if (!s->presenter) {
        s->presenter = rendererPresenter(s->opened.window, options.integer, why);
        if (!s->presenter) return fail(whyNoWindow(why));
    }
    // Making a renderer may make the window anew, which loses a minimum size set before it.
    SDL_SetWindowMinimumSize(s->opened.window, screenWidth, screenHeight);
    s->live = true;
    static State* guarded = nullptr;
    guarded = s.get();
    x11::guard(s->opened.window, [] {
        std::fprintf(stderr, "facetoface: the connection to the display was lost; the game ends\n");
        guarded->connectionLost = true;
        if (guarded->attached) guarded->display.endRun(1);
        if (guarded->tidyIfLost) guarded->tidyIfLost();
        _exit(1);
    });
    // From here on a connection lost is the guard's to say.
    held.release();
    s->present();
    return std::unique_ptr<SdlHost>(new SdlHost(std::move(s)));
}

SdlHost::SdlHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

SdlHost::~SdlHost() = default;

void SdlHost::attach(const Display& display) {
    // The counters tell the window's changes at once; copies that change nothing must not move them.
    if (display.watchWindow) display.watchWindow();
    state_->display = display;
    state_->attached = true;
    state_->redrawWanted = true;
}

void SdlHost::showBeforeRun(const Display& display) {
    // Shown already: its counters tell its changes.
    if (state_->attached || (state_->ownPicture && state_->display.frame == display.frame)) return;
    state_->display = display;
    state_->ownPicture = true;
    state_->redrawWanted = true;
}

uint64_t SdlHost::now_us() {
    return state_->now_us();
}

uint64_t SdlHost::waitBegins(uint32_t duration_us) {
    const uint64_t now = state_->now_us();
    state_->stats.waitBegins(now, duration_us);
    return now;
}

void SdlHost::waitEnds(uint64_t end_us) {
    state_->waitEnd_us = end_us;
}

void SdlHost::waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) {
    State& s = *state_;
    for (bool first = true;; first = false) {
        // Once the deadline is reached the wait ends: events (a storm of them, from a window manager) wait
        // for the next one, which begins at once.
        if (s.live && (first || s.now_us() < deadline_us)) s.pumpEvents();
        std::deque<uint8_t>& arriving = s.events.arriving();
        if (!arriving.empty()) {
            // They arrived while the host slept or presented: the clock now is when the machine gets them.
            const uint64_t now = s.now_us();
            for (; !arriving.empty() && !arrived.full(); arriving.pop_front())
                arrived.add(now, arriving.front());
            return;
        }
        s.presentIfDue(deadline_us);
        // A fresh reading: presenting took time that the wait must not lose.
        const uint64_t now = s.now_us();
        if (now >= deadline_us) {
            // The wait's last stretch: the ones before end at the timer's ticks.
            if (deadline_us >= s.waitEnd_us) s.stats.waitEnded(static_cast<double>(now - deadline_us));
            return;
        }
        // A frame held back for want of time waits for the next wait; one held back by the rate of
        // frames goes out as soon as that allows.
        uint64_t wake = deadline_us;
        if (s.changePending && s.nextPresent_us > now) wake = std::min(wake, s.nextPresent_us);
        if (s.resized) wake = std::min(wake, std::max(now + 1000, s.lastResize_us + resizeSettle_us));
        if (s.attached && *s.display.graphicsMode && s.nextDirectLook_us > now)
            wake = std::min(wake, s.nextDirectLook_us);
        s.sleepUntil(wake);
    }
}

void SdlHost::setTitle(const std::string& title) {
    if (state_->live) state_->events.setTitle(state_->opened.window, title);
}

uint64_t SdlHost::presents() const {
    return state_->stats.presents();
}

void SdlHost::tidyIfLostBeforeRun(void (*tidy)()) {
    state_->tidyIfLost = tidy;
}

void SdlHost::finish(int status) {
    (void)status;
    state_->stats.finish();
    state_->close();
}

} // namespace host
