// Opening the window: SDL started, a display found or the reason there is none named, the choice
// between SDL's renderer and the window's own framebuffer, the window made at its scale with its icon;
// and taking it all down again.
#pragma once

#include <SDL.h>

#include <string>

#include "geometry.h"

namespace host {

struct OpenedWindow {
    SDL_Window* window = nullptr;
    bool sdlStarted = false;
    // No graphics card draws for the window (or the driver draws nowhere): the frame goes into the
    // window's own framebuffer.
    bool intoFramebuffer = false;
};

// Starts SDL and makes the window, not yet with its minimum size (making a renderer may make the window
// anew). False, with the reason, when there is no window to be had; what was made is left in `opened`
// for closeWindow.
bool openWindow(const WindowOptions& options, OpenedWindow& opened, std::string& why);

// SDL's reason a window could not be had, after the open-file limit where that leaves too few
// descriptors free to open one.
std::string whyNoWindow(const std::string& sdlReason);

// Takes the window down, then gives Xlib back its own handlers and shuts SDL down.
void closeWindow(OpenedWindow& opened);

// Holds back what the libraries under SDL write to standard error while the window opens (a Wayland
// library's "XDG_RUNTIME_DIR is invalid or not set", Xlib's own fatal message): the player hears the
// game's words alone, which name SDL's reason when no window can be had. A connection to the display
// lost while the window opens is said so, with status 1, whatever library notices it.
class HeldStandardError {
  public:
    HeldStandardError();
    // Gives standard error back and forgets what was held, as when the window opened.
    ~HeldStandardError() { release(); }
    void release();
    HeldStandardError(const HeldStandardError&) = delete;
    HeldStandardError& operator=(const HeldStandardError&) = delete;
    // Gives standard error back, then writes the game's message.
    void fail(const std::string& message);
};

// A line of the game's own for the player while the window opens.
void sayWhileOpening(const std::string& line);

} // namespace host
