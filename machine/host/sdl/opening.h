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

// Takes the window down, then gives Xlib back its own handlers and shuts SDL down.
void closeWindow(OpenedWindow& opened);

} // namespace host
