// The presenter through SDL's renderer: the whole frame converted into a streaming texture, which the
// renderer scales into the largest 4:3 area of the window, black bars filling the rest.
#include "geometry.h"
#include "presenter.h"

namespace host {
namespace {

// Each present rebuilds the texture from `shown` and draws it at the window's current size, so
// nothing about the last size is kept. rendererPresenter makes the renderer and texture and hands
// both over; close() must give them back while the window still stands, since destruction frees
// neither. pixelLookup turns palette indices into pixels here and in the framebuffer presenter.
class RendererPresenter : public Presenter {
  public:
    RendererPresenter(SDL_Renderer* renderer, SDL_Texture* texture, bool integer)
        : renderer_(renderer), texture_(texture), integer_(integer) {}

    void present(const Display& display, FrameWatch& shown, bool) override {
        void* pixels = nullptr;
        int pitch = 0;
        // When the lock fails, `shown` takes nothing and the texture's earlier picture is drawn
        // again.
        if (SDL_LockTexture(texture_, nullptr, &pixels, &pitch) == 0) {
            // A locked streaming texture need not hold its old pixels, so the whole frame is taken
            // and written, not just the changed part.
            shown.take(display, true);
            uint32_t lookup[256];
            pixelLookup(shown, lookup, nullptr);
            const uint8_t* source = shown.frame();
            for (int y = 0; y < frameHeight; ++y, source += frameWidth) {
                // The pitch is in bytes and may exceed 320 * 4, so rows are stepped by it rather
                // than by the frame's width.
                uint32_t* row =
                    static_cast<uint32_t*>(pixels) + static_cast<size_t>(y) * static_cast<size_t>(pitch / 4);
                for (int x = 0; x < frameWidth; ++x)
                    row[x] = lookup[source[x]];
            }
            SDL_UnlockTexture(texture_);
        }
        int outputWidth = 0, outputHeight = 0;
        SDL_GetRendererOutputSize(renderer_, &outputWidth, &outputHeight);
        // With `integer`, a 1000x800 output gives 960x800 at x = 20.
        const PictureRect r = pictureRect(outputWidth, outputHeight, integer_);
        const SDL_Rect destination{r.x, r.y, r.w, r.h};
        // Black bars where the picture leaves room; a picture that fills the window needs none.
        if (r.w != outputWidth || r.h != outputHeight) {
            SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
            SDL_RenderClear(renderer_);
        }
        SDL_RenderCopy(renderer_, texture_, nullptr, &destination);
        SDL_RenderPresent(renderer_);
    }

    void close() override {
        // The texture goes first, because destroying the renderer frees its textures too.
        if (texture_) SDL_DestroyTexture(texture_);
        if (renderer_) SDL_DestroyRenderer(renderer_);
        texture_ = nullptr;
        renderer_ = nullptr;
    }

  private:
    SDL_Renderer* renderer_;
    SDL_Texture* texture_;
    bool integer_;
};

} // namespace

std::unique_ptr<Presenter> rendererPresenter(SDL_Window* window, bool integer, std::string& why) {
    // No vertical sync: presenting must never hold up the machine's waits.
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, 0);
    if (!renderer) {
        why = SDL_GetError();
        return nullptr;
    }
    // SDL reads this hint when a texture is created, so it has to come before the next call.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    SDL_Texture* texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING,
                                             frameWidth, frameHeight);
    if (!texture) {
        why = SDL_GetError();
        SDL_DestroyRenderer(renderer);
        return nullptr;
    }
    return std::make_unique<RendererPresenter>(renderer, texture, integer);
}

void pixelLookup(const FrameWatch& shown, uint32_t* lookup, const SDL_PixelFormat* format) {
    std::fill(lookup, lookup + 256, format ? SDL_MapRGB(format, 0, 0, 0) : 0);
    if (!shown.graphics()) return;
    const RgbPalette palette = rgbPalette(shown.dac());
    for (int i = 0; i < 256; ++i) {
        const uint8_t* c = palette.rgb + i * 3;
        // Without a format the layout is that of the RGB888 texture: 255, 128, 0 becomes
        // 0x00FF8000.
        lookup[i] =
            format ? SDL_MapRGB(format, c[0], c[1], c[2]) : uint32_t{c[0]} << 16 | uint32_t{c[1]} << 8 | c[2];
    }
}

} // namespace host
