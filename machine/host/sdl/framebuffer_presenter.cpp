// The presenter into the window's own framebuffer (shared memory with the X server, no OpenGL): the
// frame scaled by nearest pixel into the largest 4:3 area, black bars around, and of a frame that
// changed only in part, only that part scaled and sent. Only the part of the window that can be on a
// screen is drawn: a window made far larger than the screen (6000x5000, say) costs a present no more
// than a window that fills the screen.
#include <algorithm>
#include <cstring>
#include <vector>

#include "geometry.h"
#include "presenter.h"

namespace host {
namespace {

// The part of a window of w x h that lies on one of the screens, in the window's own coordinates.
SDL_Rect onScreens(SDL_Window* window, int w, int h) {
    const SDL_Rect all{0, 0, w, h};
    int x = 0, y = 0;
    SDL_GetWindowPosition(window, &x, &y);
    SDL_Rect shown{0, 0, 0, 0};
    bool any = false;
    for (int i = 0; i < SDL_GetNumVideoDisplays(); ++i) {
        SDL_Rect screen;
        if (SDL_GetDisplayBounds(i, &screen) != 0) continue;
        const SDL_Rect inWindow{screen.x - x, screen.y - y, screen.w, screen.h};
        SDL_Rect part;
        if (!SDL_IntersectRect(&all, &inWindow, &part)) continue;
        if (any)
            SDL_UnionRect(&shown, &part, &shown);
        else
            shown = part;
        any = true;
    }
    // Where SDL knows no screen, all of it.
    return SDL_GetNumVideoDisplays() > 0 ? shown : all;
}

class FramebufferPresenter : public Presenter {
  public:
    FramebufferPresenter(SDL_Window* window, bool integer) : window_(window), integer_(integer) {}

    void present(const Display& display, FrameWatch& shown, bool redraw) override {
        SDL_Surface* surface = SDL_GetWindowSurface(window_);
        if (!surface || surface->format->BytesPerPixel != 4) return;
        const PictureRect r = pictureRect(surface->w, surface->h, integer_);
        const SDL_Rect v = onScreens(window_, surface->w, surface->h);
        const bool everything = redraw || !(r == shownRect_) || surface->w != shownWidth_ ||
                                surface->h != shownHeight_ || !SDL_RectEquals(&v, &shownOnScreens_);
        const FrameSpan changed = shown.take(display, everything);
        if (changed.empty() && !everything) return;
        if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
        uint32_t lookup[256];
        pixelLookup(shown, lookup, surface->format);
        const size_t stride = static_cast<size_t>(surface->pitch / 4);
        auto* pixels = static_cast<uint32_t*>(surface->pixels);
        if (everything) {
            const uint32_t black = SDL_MapRGB(surface->format, 0, 0, 0);
            for (int y = v.y; y < v.y + v.h; ++y)
                std::fill_n(pixels + static_cast<size_t>(y) * stride + v.x, v.w, black);
            sourceColumn_.resize(static_cast<size_t>(r.w));
            for (int dx = 0; dx < r.w; ++dx)
                sourceColumn_[static_cast<size_t>(dx)] = sourceOf(dx, r.w, frameWidth);
            shownRect_ = r;
            shownWidth_ = surface->w;
            shownHeight_ = surface->h;
            shownOnScreens_ = v;
        }
        // The screen columns and rows whose frame pixel lies in the changed part, and on a screen.
        const int dx0 = std::max(firstShowing(changed.left, r.w, frameWidth), v.x - r.x),
                  dx1 = std::min(firstShowing(changed.right, r.w, frameWidth), v.x + v.w - r.x);
        const int dy0 = std::max(firstShowing(changed.top, r.h, frameHeight), v.y - r.y),
                  dy1 = std::min(firstShowing(changed.bottom, r.h, frameHeight), v.y + v.h - r.y);
        int lastSourceRow = -1;
        uint32_t* lastRow = nullptr;
        for (int dy = dy0; dx0 < dx1 && dy < dy1; ++dy) {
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
        if (everything && v.w > 0 && v.h > 0)
            SDL_UpdateWindowSurfaceRects(window_, &v, 1);
        else if (!everything && part.w > 0 && part.h > 0)
            SDL_UpdateWindowSurfaceRects(window_, &part, 1);
    }

  private:
    SDL_Window* window_;
    bool integer_;
    PictureRect shownRect_{0, 0, 0, 0};
    int shownWidth_ = 0, shownHeight_ = 0;
    SDL_Rect shownOnScreens_{0, 0, 0, 0};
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
