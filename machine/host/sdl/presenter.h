// How a frame gets into the window: a small interface, and its two implementations.
//   - Through SDL's renderer: a 320x200 streaming texture, scaled where a graphics card draws.
//   - Into the window's own framebuffer, scaled by us, where none does: SDL's OpenGL renderer would be a
//     software rasteriser of a hundred megabytes and a thread a core. Only the part that changed is
//     scaled and sent to the server.
// Either takes the frame from the machine's display into the host's FrameWatch as it presents it, and
// shows text mode black.
#pragma once

#include <SDL.h>

#include <memory>
#include <string>

#include "frame_watch.h"
#include "host.h"

namespace host {

class Presenter {
  public:
    virtual ~Presenter() = default;
    // Shows the display in the window, taking it into `shown`; `redraw` when the window lost its contents
    // or changed size, so that all of it is drawn whatever changed.
    virtual void present(const Display& display, FrameWatch& shown, bool redraw) = 0;
    // Gives back what the presenter made of SDL's, while the window still stands. Destroying a presenter
    // calls nothing of SDL: after a lost connection nothing of it may be called.
    virtual void close() {}
};

// Each returns nullptr, with SDL's reason, when it cannot be made for the window. The framebuffer one
// also returns nullptr, with no reason, for a framebuffer of other than 32-bit pixels: SDL's renderer
// takes the frame then after all.
std::unique_ptr<Presenter> rendererPresenter(SDL_Window* window, bool integer, std::string& why);
std::unique_ptr<Presenter> framebufferPresenter(SDL_Window* window, bool integer, std::string& why);

// The 256 DAC entries of what `shown` holds as pixels of the format (0x00RRGGBB when null); black in text
// mode.
void pixelLookup(const FrameWatch& shown, uint32_t* lookup, const SDL_PixelFormat* format);

} // namespace host
