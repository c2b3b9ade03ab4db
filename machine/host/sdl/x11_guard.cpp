// The X server under SDL: direct rendering, and the end of the window from outside.
#include "x11_guard.h"

#include <SDL.h>
#include <SDL_syswm.h>

#if defined(FTF_WITH_X11) && defined(SDL_VIDEO_DRIVER_X11)

namespace host::x11 {

namespace {

::Window watched = 0;
bool destroyed = false;
void (*lost)() = nullptr;
// Both previous handlers are whatever was in force when guard ran; unguard puts them back.
XErrorHandler previousError = nullptr;
XIOErrorHandler previousIOError = nullptr;
bool guarding = false;

// Once the window is gone every request SDL makes on it fails; those failures are its end, not faults.
int onError(Display* display, XErrorEvent* error) {
    // An X error comes back some time after the request that caused it, so it is matched to the
    // window by resource id. Once one matches, later errors on any resource are dropped too.
    if (error->resourceid == watched && (error->error_code == BadWindow || error->error_code == BadDrawable))
        destroyed = true;
    if (destroyed) return 0;
    return previousError ? previousError(display, error) : 0;
}

int onIOError(Display*) {
    // Xlib ends the process if an I/O error handler returns, hence the rule that lost must not.
    if (lost) lost();
    return 0;
}

void (*lostWhileOpening)() = nullptr;

int onIOErrorWhileOpening(Display*) {
    if (lostWhileOpening) lostWhileOpening();
    return 0;
}

} // namespace

void watchOpening(void (*onLost)()) {
    lostWhileOpening = onLost;
    XSetIOErrorHandler(onIOErrorWhileOpening);
}

bool hasDirectRendering() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int opcode = 0, event = 0, error = 0;
    // DRI2 is asked about only when DRI3 is absent; the three codes filled in go unused.
    const bool direct = XQueryExtension(display, "DRI3", &opcode, &event, &error) ||
                        XQueryExtension(display, "DRI2", &opcode, &event, &error);
    XCloseDisplay(display);
    return direct;
}

void guard(SDL_Window* window, void (*onLost)()) {
    SDL_SysWMinfo info;
    // SDL reads the version from info before filling it in, so this must precede the call. Under
    // another video driver guard stops below with guarding still false, and unguard then does
    // nothing.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    watched = info.info.x11.window;
    lost = onLost;
    destroyed = false;
    previousError = XSetErrorHandler(onError);
    previousIOError = XSetIOErrorHandler(onIOError);
    guarding = true;
    // SDL leaves these events off by default; without this, notice would never see DestroyNotify.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

void unguard() {
    if (!guarding) return;
    XSetErrorHandler(previousError);
    XSetIOErrorHandler(previousIOError);
    guarding = false;
}

// Set from two sides: a failed request in onError, or DestroyNotify in notice.
bool windowDestroyed() {
    return destroyed;
}

void notice(const SDL_Event& event) {
    if (event.type != SDL_SYSWMEVENT || !event.syswm.msg || event.syswm.msg->subsystem != SDL_SYSWM_X11)
        return;
    const XEvent& x = event.syswm.msg->msg.x11.event;
    if (x.type == DestroyNotify && x.xdestroywindow.window == watched) destroyed = true;
}

} // namespace host::x11

#else

namespace host::x11 {
void watchOpening(void (*)()) {}
bool hasDirectRendering() {
    return false;
}
void guard(SDL_Window*, void (*)()) {}
void unguard() {}
bool windowDestroyed() {
    return false;
}
void notice(const SDL_Event&) {}
} // namespace host::x11

#endif
