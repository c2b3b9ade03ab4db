// The web host. One page, one run: the host's state lives as long as the module, which the page makes
// anew for every run, so each run starts from zero as a process would.
//
// A wait whose end may show something (a key came or is held, or the frame changed as it began) goes to
// its deadline in three stretches: a browser timer, for the whole milliseconds nearest the deadline
// (web_host.js says how); then, should it go off early, turns of the event loop, which come at once;
// then, for the last tenth of a millisecond (the page's clock counts no finer), the clock alone. Any
// other wait ends when its timer goes off, a fraction of a millisecond late, with nothing spent on the
// clock; the next wait begins at the deadline all the same, so that the game's pace is the same either
// way. A key cuts a sleep short, so its bytes reach the machine as they arrive.
//
// Once nothing has been pressed or drawn for two seconds (longer than anything the game shows of its
// own accord, its meeting picture included) and no gamepad is being read, the game is still: the page
// then sleeps a tenth of a second at a time, and on waking runs the waits that came meanwhile one after
// the other, each with its own times, as a machine that had woken for each would have run them. A key
// wakes the page at once, the waits before it are run first, and its bytes come at their own time, so
// nothing a player does waits for the tenth. Online play keeps every wait on time: its partner awaits
// each wait's keys.
//
// Every wake costs the page the game's stack taken up and set aside again (ASYNCIFY), so the page sleeps
// to the end of the BIOS wait, not to each of the timer's thousand ticks a second in it: the ticks that
// came meanwhile are delivered, in their order, when it wakes, and a key's bytes only after the ticks
// due before they came. Untouched, the page so wakes once a wait.
//
// The page's controls hold keys too: End (ftf_control), a finger on a drawn pad (ftf_touch) and the
// gamepads it reads (ftf_gamepad), the last two by the input library's rules, the window's own. A key
// goes down when its first holder takes it and up when its last lets go (input/key_holds.h), so a finger
// and a keyboard on the same key make one press, and every control reaches the machine as the bytes of
// the key it stands for.
#include "web_host.h"

#include <emscripten/emscripten.h>
#include <emscripten/html5.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>

#include "frame.h"
#include "frame_watch.h"
#include "key_holds.h"
#include "keys.h"
#include "pads.h"
#include "touches.h"

// The page's side of the host (web_host.js).
extern "C" {
// On the clock of emscripten_get_now; `closely` when the wait's end may show something.
void ftf_sleep_until(double deadline_ms, int closely);
void ftf_wake();
void ftf_present(const uint8_t* rgba);
int ftf_stopped();
int ftf_poll_controls(); // 1 while the page reads controls that send no events (gamepads)
void ftf_release();
void ftf_wait_ended(double late_ms);
}

namespace host {
namespace {

constexpr int framePixels = frameWidth * frameHeight;
constexpr uint64_t lastStretch_us = 200;
// A wait that begins no later than this after the last one's end begins at that end: a wake a timer
// made late is taken from the next wait, not added to the game's pace. Later than that the page was
// held up (a busy machine, a tab in the background), and the game goes on from the clock as it is.
constexpr uint64_t catchUp_us = 4000;
constexpr uint64_t stillAfter_us = 2'000'000;
constexpr uint64_t stillSleep_us = 100'000;
// How far a still page catches up on waking: its sleep, and what a busy machine may add to it.
constexpr uint64_t stillCatchUp_us = stillSleep_us + 50'000;

struct Page {
    double start_ms = 0;
    Display display;
    bool attached = false;
    Controls controls;
    std::deque<KeyByte> arriving; // with the time each came
    uint64_t waitEnd_us = 0;      // the end of the BIOS wait under way, or of the last one
    uint64_t lastRead_us = 0;     // the latest clock handed out
    // Whether the end of the wait under way may show something: a key came or is held, or the frame
    // changed as it began. Only then is it worth waiting out on the clock to the deadline itself.
    bool keysThisWait = false;
    bool drawnThisWait = false;
    bool endTold = false;
    uint64_t lastChange_us = 0;   // the last key byte or frame
    bool sleptThrough = false;    // the page slept past a wait's end, and the machine catches up
    bool everyWaitOnTime = false; // online
    KeyHolds holds;               // by the keyboard and by the page's controls
    Pads gamepads;
    Touches fingers;
    // What the canvas shows, so that only a frame that differs from it is drawn again.
    FrameWatch drawn;
    uint8_t rgba[framePixels * 4] = {};
};
Page page;

uint64_t clock_us() {
    const double elapsed_ms = emscripten_get_now() - page.start_ms;
    return elapsed_ms > 0 ? static_cast<uint64_t>(elapsed_ms * 1000.0) : 0;
}

void send(uint16_t u, bool pressed) {
    const ScanBytes s = scanBytes(u, pressed);
    const uint64_t now = clock_us();
    page.keysThisWait = true;
    page.lastChange_us = now;
    for (uint8_t i = 0; i < s.count; ++i)
        page.arriving.push_back(KeyByte{now, s.bytes[i]});
    ftf_wake();
}

EM_BOOL onKey(int type, const EmscriptenKeyboardEvent* e, void*) {
    const uint16_t u = usageOfKeyCode(e->code);
    if (u == 0 || u >= KeyHolds::usages) return false;
    // A key let go while the page had no focus was released then already.
    const bool pressed = type == EMSCRIPTEN_EVENT_KEYDOWN;
    if (page.holds.keyboard(u, pressed, e->repeat)) send(u, pressed);
    // The game's keys: the page scrolls, searches or leaves on none of them while the game runs.
    return page.controls.isGameKey(u);
}

// The page no longer sees the keyboard: it will not hear these keys come up, so they come up now.
void releaseHeldKeys() {
    page.holds.releaseKeyboard([](uint16_t u) { send(u, false); });
}

EM_BOOL onBlur(int, const EmscriptenFocusEvent*, void*) {
    releaseHeldKeys();
    return false;
}

EM_BOOL onVisibility(int, const EmscriptenVisibilityChangeEvent* e, void*) {
    if (e->hidden) releaseHeldKeys();
    return false;
}

void present(bool force) {
    const Display& display = page.attached ? page.display : blankDisplay;
    if (!force && !page.drawn.differs(display)) return;
    page.drawn.take(display, true);
    page.drawnThisWait = true;
    page.lastChange_us = clock_us();
    if (page.drawn.graphics()) {
        const RgbPalette palette = rgbPalette(page.drawn.dac());
        for (int i = 0; i < framePixels; ++i) {
            std::memcpy(page.rgba + i * 4, palette.rgb + page.drawn.frame()[i] * 3, 3);
            page.rgba[i * 4 + 3] = 255;
        }
    } else {
        for (int i = 0; i < framePixels; ++i) {
            std::memset(page.rgba + i * 4, 0, 3);
            page.rgba[i * 4 + 3] = 255;
        }
    }
    ftf_present(page.rgba);
}

// Nothing of the page may hold on to this run once it ends: a listener left on the window would keep the
// whole module, its memory included, for as long as the page lives.
void letGoOfThePage() {
    emscripten_html5_remove_all_event_listeners();
    ftf_release();
}

// The page has started another run over this one, which ends here without a word.
void endIfStopped() {
    if (!ftf_stopped()) return;
    letGoOfThePage();
    _exit(0);
}

} // namespace

// A control of the page takes (pressed) or lets go of the key the browser names `code` ("KeyW",
// "ArrowLeft", "Escape"). Letting go of a key the control did not hold does nothing.
extern "C" EMSCRIPTEN_KEEPALIVE void ftf_control(const char* code, int pressed) {
    const uint16_t u = usageOfKeyCode(code);
    if (u != 0 && page.holds.control(u, pressed != 0)) send(u, pressed != 0);
}

// The page's gamepads, read through the Gamepad API once a wait (page/gamepads.js): each reading is
// ftf_gamepads_begin, ftf_gamepad for every pad seen with its buttons (bit n: the standard mapping's
// button n) and its left stick, and ftf_gamepads_end, which acts on them by the pad rules and says which
// pad steers which set. earlier_set is the set the pad took in the page's run before this one (-1 none).
extern "C" EMSCRIPTEN_KEEPALIVE void ftf_gamepads_begin() {
    page.gamepads.beginReading();
}

extern "C" EMSCRIPTEN_KEEPALIVE void ftf_gamepad(int index, const char* name, uint32_t buttons, float x,
                                                 float y, int earlier_set) {
    // The standard mapping's d-pad is buttons 12 to 15, Back 8 and Start 9.
    const auto held = [buttons](int n) { return ((buttons >> n) & 1) != 0; };
    Pads::State state;
    state.up = held(12);
    state.down = held(13);
    state.left = held(14);
    state.right = held(15);
    state.back = held(8);
    state.start = held(9);
    state.anyButton = buttons != 0;
    state.x = x;
    state.y = y;
    page.gamepads.read(index, name, state, earlier_set);
}

// Writes "Pad 1: W A S D set, NAME; ..." (empty while no pad steers) into steering, cut to fit; returns
// how many pads are seen.
extern "C" EMSCRIPTEN_KEEPALIVE int ftf_gamepads_end(char* steering, uint32_t room) {
    page.gamepads.endReading();
    const std::string text = page.gamepads.steering();
    if (room > 0) {
        const size_t n = std::min<size_t>(text.size(), room - 1);
        std::memcpy(steering, text.data(), n);
        steering[n] = '\0';
    }
    return static_cast<int>(page.gamepads.count());
}

extern "C" EMSCRIPTEN_KEEPALIVE int ftf_gamepad_set(int index) {
    return page.gamepads.setOf(index);
}

// The page is hidden: the browser shows it no fresh state of its pads, so they let go, as the keys do,
// and count again from what they hold once it is shown.
extern "C" EMSCRIPTEN_KEEPALIVE void ftf_gamepads_hidden() {
    page.gamepads.releaseAll();
}

// A finger on the drawn pad of key set `set` (page/pads.js), (dx, dy) from its middle on a pad width by
// height, as it lands (`landing`) or moves; returns the direction it holds: 0 none, 1 up, 2 down, 3 left,
// 4 right. ftf_touch_lift: it lifted, or the pad lost it.
extern "C" EMSCRIPTEN_KEEPALIVE int ftf_touch(int pointer, int set, float dx, float dy, float width,
                                              float height, int landing) {
    const uint16_t u = page.fingers.move(pointer, set, dx, dy, width, height, landing != 0);
    if (u == 0) return 0;
    const Steering& keys = page.controls.keySets[static_cast<size_t>(set)];
    return u == keys.up ? 1 : u == keys.down ? 2 : u == keys.left ? 3 : 4;
}

extern "C" EMSCRIPTEN_KEEPALIVE void ftf_touch_lift(int pointer) {
    page.fingers.lift(pointer);
}

WebHost::WebHost(const Controls& controls) {
    page.start_ms = emscripten_get_now();
    page.controls = controls;
    page.gamepads.setControls(page.controls);
    page.fingers.setControls(page.controls);
    const auto controlHolds = [](uint16_t u, bool pressed) {
        if (page.holds.control(u, pressed)) send(u, pressed);
    };
    page.gamepads.setHold(controlHolds);
    page.fingers.setHold(controlHolds);
    const char* window = EMSCRIPTEN_EVENT_TARGET_WINDOW;
    emscripten_set_keydown_callback(window, nullptr, true, onKey);
    emscripten_set_keyup_callback(window, nullptr, true, onKey);
    // The window's own blur only: one seen in capture is also any element's losing focus (the "Play
    // again" button hidden as the run starts), which would let go of keys the player holds.
    emscripten_set_blur_callback(window, nullptr, false, onBlur);
    emscripten_set_visibilitychange_callback(nullptr, true, onVisibility);
    present(true);
}

void WebHost::attach(const Display& display) {
    page.display = display;
    page.attached = true;
}

uint64_t WebHost::now_us() {
    page.lastRead_us = std::max(page.lastRead_us, clock_us());
    return page.lastRead_us;
}

uint64_t WebHost::waitBegins(uint32_t) {
    const uint64_t now = clock_us();
    uint64_t began = now;
    // The end of the wait before, not any later reading of the clock: online play's hosts read it at
    // every wait's end for their own counts, and the wake's lateness would never be taken back.
    const uint64_t late_us = now - std::min(now, page.waitEnd_us);
    if (page.waitEnd_us != 0 && now >= page.waitEnd_us &&
        late_us <= (page.sleptThrough ? stillCatchUp_us : catchUp_us))
        began = page.waitEnd_us;
    if (late_us <= catchUp_us || began == now) page.sleptThrough = false;
    page.keysThisWait = !page.arriving.empty();
    page.drawnThisWait = false;
    page.endTold = false;
    return began;
}

void WebHost::waitEnds(uint64_t end_us) {
    page.waitEnd_us = end_us;
}

void WebHost::waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) {
    // Nothing changes what the machine shows while it waits here: one look at the frame will do, and
    // none while the machine catches up with the ticks that came while the page slept.
    if (clock_us() < deadline_us) present(false);
    bool polled = false, padsRead = false;
    for (;;) {
        endIfStopped();
        // The bytes that came by the deadline; one that came after it waits for the ticks due before.
        for (; !page.arriving.empty() && page.arriving.front().at_us <= deadline_us && !arrived.full();
             page.arriving.pop_front())
            arrived.add(page.arriving.front().at_us, page.arriving.front().byte);
        if (!arrived.empty()) return;
        // The clock is read after drawing: what showing the frame costs is not taken from the wait.
        const uint64_t now = clock_us();
        if (now >= deadline_us) {
            if (deadline_us >= page.waitEnd_us && !page.endTold) {
                page.endTold = true;
                ftf_wait_ended(static_cast<double>(now - deadline_us) / 1000.0);
            }
            return;
        }
        const uint64_t until_us = std::max(deadline_us, page.waitEnd_us);
        // The last tenth of a millisecond is waited out here: even a turn of the event loop would
        // overshoot it.
        if (until_us - now < lastStretch_us) continue;
        // Gamepads send no events: they are read once before the page sleeps, so once a wait.
        if (!polled) {
            polled = true;
            padsRead = ftf_poll_controls() != 0;
            continue;
        }
        const bool closely = page.holds.anyHeld() || page.keysThisWait || page.drawnThisWait;
        uint64_t wake_us = until_us;
        if (!closely && !padsRead && !page.everyWaitOnTime && now - page.lastChange_us >= stillAfter_us) {
            wake_us += stillSleep_us;
            page.sleptThrough = true;
        }
        ftf_sleep_until(page.start_ms + static_cast<double>(wake_us) / 1000.0, closely ? 1 : 0);
        // A gamepad may have come meanwhile.
        polled = false;
    }
}

void WebHost::keepEveryWaitOnTime() {
    page.everyWaitOnTime = true;
}

void WebHost::modeChanged() {
    present(true);
}

void WebHost::finish(int) {
    letGoOfThePage();
}

} // namespace host
