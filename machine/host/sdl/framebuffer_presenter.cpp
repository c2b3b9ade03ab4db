// The presenter into the window's own framebuffer (shared memory with the X server, no OpenGL): the
// frame scaled by nearest pixel into the largest 4:3 area, black bars around, and of a frame that
// changed only in part, only that part scaled and sent.
#include <cstring>
#include <vector>

#include "geometry.h"
#include "presenter.h"

namespace host {
namespace {

class FramebufferPresenter : public Presenter {
  public:
    FramebufferPresenter(SDL_Window* window, bool integer) : window_(window), integer_(integer) {}

    void present(const Display& display, FrameWatch& shown, bool redraw) override {
        SDL_Surface* surface = SDL_GetWindowSurface(window_);
        if (!surface || surface->format->BytesPerPixel != 4) return;
        const PictureRect r = pictureRect(surface->w, surface->h, integer_);
        const bool everything =
            redraw || !(r == shownRect_) || surface->w != shownWidth_ || surface->h != shownHeight_;
        const FrameSpan changed = shown.take(display, everything);
        if (changed.empty() && !everything) return;
        if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
        uint32_t lookup[256];
        pixelLookup(shown, lookup, surface->format);
        const size_t stride = static_cast<size_t>(surface->pitch / 4);
        auto* pixels = static_cast<uint32_t*>(surface->pixels);
        if (everything) {
            std::fill(pixels, pixels + stride * static_cast<size_t>(surface->h),
                      SDL_MapRGB(surface->format, 0, 0, 0));
            sourceColumn_.resize(static_cast<size_t>(r.w));
            for (int dx = 0; dx < r.w; ++dx)
                sourceColumn_[static_cast<size_t>(dx)] = sourceOf(dx, r.w, frameWidth);
            shownRect_ = r;
            shownWidth_ = surface->w;
            shownHeight_ = surface->h;
        }
        // The screen columns and rows whose frame pixel lies in the changed part.
        const int dx0 = firstShowing(changed.left, r.w, frameWidth),
                  dx1 = firstShowing(changed.right, r.w, frameWidth);
        const int dy0 = firstShowing(changed.top, r.h, frameHeight),
                  dy1 = firstShowing(changed.bottom, r.h, frameHeight);
        int lastSourceRow = -1;
        uint32_t* lastRow = nullptr;
        for (int dy = dy0; dy < dy1; ++dy) {
            const int sy = sourceOf(dy, r.h, frameHeight);
            uint32_t* row = pixels + static_cast<size_t>(r.y + dy) * stride + r.x;
            if (sy == lastSourceRow) {
                std::memcpy(row + dx0, lastRow + dx0, static_cast<size_t>(dx1 - dx0) * 4);
            } else {
                const uint8_t* source = shown.frame() + sy * frameWidth;
                for (int dx = dx0; dx < dx1; ++dx)
                    row[dx] = lookup[source[sourceColumn_[static_cast<size_t>(dx)]]];
            }
            lastSourceRow = sy;
            lastRow = row;
        }
        if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
        const SDL_Rect part{r.x + dx0, r.y + dy0, dx1 - dx0, dy1 - dy0};
        if (everything)
            SDL_UpdateWindowSurface(window_);
        else
            SDL_UpdateWindowSurfaceRects(window_, &part, 1);
    }

  private:
    SDL_Window* window_;
    bool integer_;
    PictureRect shownRect_{0, 0, 0, 0};
    int shownWidth_ = 0, shownHeight_ = 0;
    std::vector<int> sourceColumn_; // for each column of the picture on screen, the frame's column
};

} // namespace

std::unique_ptr<Presenter> framebufferPresenter(SDL_Window* window, bool integer, std::string& why) {
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    if (!surface) {
        why = SDL_GetError();
        return nullptr;
    }
    if (surface->format->BytesPerPixel != 4) return nullptr;
    return std::make_unique<FramebufferPresenter>(window, integer);
}

} // namespace host
