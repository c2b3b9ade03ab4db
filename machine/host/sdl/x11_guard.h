// What the window host needs to know of the X server under SDL, where SDL does not tell it:
//   - whether the server draws for its clients on a graphics card (it offers DRI2 or DRI3); without one,
//     SDL's OpenGL renderer runs a software rasteriser of a hundred megabytes and a thread a core;
//   - that the window was destroyed by another program, or the connection lost: Xlib's own handlers
//     would end the process on the spot, with the keyboard still hooked and a message nobody can read.
// Without X11 (another SDL video driver, or a build with no Xlib) every answer is "nothing known".
#pragma once

struct SDL_Window;
union SDL_Event;

namespace host::x11 {

// Asks the server named by DISPLAY over a connection of its own.
bool hasDirectRendering();

// While the window opens: onLost is called, and must not return, when the connection to the server
// breaks, instead of Xlib's own handler (which says so in its own words and ends the process).
void watchOpening(void (*onLost)());
// Watches the window from now on. onLost is called, and must not return, when the connection to the
// server breaks.
void guard(SDL_Window* window, void (*onLost)());
// Gives Xlib back its own handlers.
void unguard();
// True once the window is known to have been destroyed from outside.
bool windowDestroyed();
// Looks at an event SDL passes through from the window system (SDL_SYSWMEVENT).
void notice(const SDL_Event& event);

} // namespace host::x11
