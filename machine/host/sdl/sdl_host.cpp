// The SDL2 window host. The frame goes to a 320x200 streaming texture drawn into the largest 4:3 area
// of the window, so the picture keeps the shape of a VGA monitor at any window size, black bars filling
// the rest. Frames are looked at about 60 times a second while the machine waits and presented when they
// differ from the one on show, and at once when the display mode changes or the window needs drawing.
#include "sdl_host.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include "frame.h"
#include "keys.h"

namespace host {

namespace {

constexpr int screenWidth = 320, screenHeight = 240; // 4:3
constexpr int preferredScale = 3;
constexpr uint64_t framePeriod_us = 16'667;
constexpr uint8_t escapePress = 0x01;

int windowScale(const WindowOptions& options) {
    if (options.scale > 0) return options.scale;
    SDL_Rect usable;
    int scale = preferredScale;
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0)
        while (scale > 1 && (screenWidth * scale > usable.w || screenHeight * scale > usable.h))
            --scale;
    return scale;
}

} // namespace

PictureRect pictureRect(int outputWidth, int outputHeight, bool integer) {
    if (integer) {
        // The columns' width a, and the rows' height the whole number nearest to 1.2 a (a 320x200 frame on
        // a 4:3 screen), or the one below it when that does not fit.
        for (int a = outputWidth / frameWidth; a >= 1; --a) {
            const int nearest = (a * 6 + 2) / 5, below = a * 6 / 5;
            for (const int b : {nearest, below}) {
                const int w = frameWidth * a, h = frameHeight * b;
                if (w <= outputWidth && h <= outputHeight)
                    return {(outputWidth - w) / 2, (outputHeight - h) / 2, w, h};
            }
        }
    }
    int w = outputWidth, h = outputWidth * screenHeight / screenWidth;
    if (h > outputHeight) {
        h = outputHeight;
        w = outputHeight * screenWidth / screenHeight;
    }
    return {(outputWidth - w) / 2, (outputHeight - h) / 2, w, h};
}

struct SdlHost::Window {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    bool sdlStarted = false;
    bool integer = false;

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    Display display;
    bool attached = false;
    std::deque<uint8_t> arriving;
    bool closeRequested = false;
    uint64_t nextFrame_us = 0;
    std::vector<uint8_t> rgb = std::vector<uint8_t>(frameWidth * frameHeight * 3);
    std::vector<uint8_t> shown; // what the window shows; empty until the first present

    ~Window() { close(); }

    void close() {
        if (texture) SDL_DestroyTexture(texture);
        if (renderer) SDL_DestroyRenderer(renderer);
        if (window) SDL_DestroyWindow(window);
        texture = nullptr;
        renderer = nullptr;
        window = nullptr;
        if (sdlStarted) SDL_Quit();
        sdlStarted = false;
    }

    uint64_t now_us() const {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count());
    }

    void queueKey(SDL_Scancode scancode, bool pressed, bool repeat) {
        // The keys are no longer the player's once the window is closing: nothing may let go of the Esc
        // that closing holds down.
        if (closeRequested) return;
        const auto usage = static_cast<uint16_t>(scancode);
        // Pause has no typematic repeat on a PC keyboard.
        if (repeat && usage == usage::Pause) return;
        const ScanBytes s = scanBytes(usage, pressed);
        arriving.insert(arriving.end(), s.bytes, s.bytes + s.count);
    }

    // Alt+Enter and F11, as players of old PC games in windows expect. Their bytes still reach the
    // keyboard controller: the game sees them as any other key, and ignores them.
    static bool isFullscreenKey(const SDL_Keysym& key) {
        return key.scancode == SDL_SCANCODE_F11 ||
               ((key.scancode == SDL_SCANCODE_RETURN || key.scancode == SDL_SCANCODE_KP_ENTER) &&
                (key.mod & KMOD_ALT) && !(key.mod & (KMOD_CTRL | KMOD_SHIFT | KMOD_GUI)));
    }

    void toggleFullscreen() {
        const bool full = SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN;
        SDL_SetWindowFullscreen(window, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    }

    // Takes every pending event; returns true when the window needs drawing again.
    bool pumpEvents() {
        bool redraw = false;
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            switch (e.type) {
            case SDL_QUIT:
                if (!closeRequested) arriving.push_back(escapePress);
                closeRequested = true;
                break;
            case SDL_KEYDOWN:
                if (!e.key.repeat && isFullscreenKey(e.key.keysym)) {
                    toggleFullscreen();
                    redraw = true;
                }
                [[fallthrough]];
            case SDL_KEYUP:
                queueKey(e.key.keysym.scancode, e.type == SDL_KEYDOWN, e.key.repeat != 0);
                break;
            case SDL_WINDOWEVENT:
                if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                    e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                    redraw = true;
                break;
            default:
                break;
            }
        }
        return redraw;
    }

    // A still picture costs no drawing: scaling the frame up is the dearest part of a frame without a
    // graphics card.
    void present(bool force) {
        if (!renderer) return;
        nextFrame_us = now_us() + framePeriod_us;
        if (attached) {
            renderFrame(display, rgb.data());
        } else {
            std::fill(rgb.begin(), rgb.end(), uint8_t{0});
        }
        if (!force && rgb == shown) return;
        shown = rgb;
        SDL_UpdateTexture(texture, nullptr, rgb.data(), frameWidth * 3);
        int outputWidth = 0, outputHeight = 0;
        SDL_GetRendererOutputSize(renderer, &outputWidth, &outputHeight);
        const PictureRect r = pictureRect(outputWidth, outputHeight, integer);
        const SDL_Rect destination{r.x, r.y, r.w, r.h};
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        SDL_RenderCopy(renderer, texture, nullptr, &destination);
        SDL_RenderPresent(renderer);
    }
};

std::unique_ptr<SdlHost> SdlHost::open(const WindowOptions& options) {
    auto w = std::make_unique<Window>();
    const auto fail = [&w]() -> std::unique_ptr<SdlHost> {
        std::fprintf(stderr, "facetoface: cannot open a window: %s\n", SDL_GetError());
        w->close();
        return nullptr;
    };
    // Ctrl-C belongs to the run-time, which ends the run its own way.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail();
    w->sdlStarted = true;
    // With no display at all SDL falls back on drivers that draw nowhere: the game would run unseen.
    // They serve only when asked for by name.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    const bool drawsNowhere =
        driver && (SDL_strcmp(driver, "offscreen") == 0 || SDL_strcmp(driver, "dummy") == 0);
    if (drawsNowhere && !(asked && SDL_strcasecmp(asked, driver) == 0)) {
        SDL_SetError("no display to show it on (set DISPLAY or WAYLAND_DISPLAY)");
        return fail();
    }
    const int scale = windowScale(options);
    w->integer = options.integer;
    const Uint32 flags = SDL_WINDOW_RESIZABLE | (options.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    w->window = SDL_CreateWindow("Face to Face", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                 screenWidth * scale, screenHeight * scale, flags);
    if (!w->window) return fail();
    // No vertical sync: presenting must never hold up the machine's waits.
    w->renderer = SDL_CreateRenderer(w->window, -1, 0);
    if (!w->renderer) return fail();
    // Making a renderer may make the window anew, which loses a minimum size set before it.
    SDL_SetWindowMinimumSize(w->window, screenWidth, screenHeight);
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    w->texture = SDL_CreateTexture(w->renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING,
                                   frameWidth, frameHeight);
    if (!w->texture) return fail();
    w->present(true);
    return std::unique_ptr<SdlHost>(new SdlHost(std::move(w)));
}

SdlHost::SdlHost(std::unique_ptr<Window> window) : window_(std::move(window)) {}

SdlHost::~SdlHost() = default;

void SdlHost::attach(const Display& display) {
    window_->display = display;
    window_->attached = true;
}

uint64_t SdlHost::now_us() {
    return window_->now_us();
}

bool SdlHost::waitForKeyboard(uint64_t deadline_us, uint8_t& byte) {
    Window& w = *window_;
    for (;;) {
        const bool redraw = w.renderer && w.pumpEvents();
        if (!w.arriving.empty()) {
            byte = w.arriving.front();
            w.arriving.pop_front();
            return true;
        }
        const uint64_t now = w.now_us();
        if (redraw || now >= w.nextFrame_us) w.present(redraw);
        if (now >= deadline_us) return false;
        // Whole milliseconds are slept waiting for events; the last fraction is slept out exactly, so
        // that a wait ends on its deadline rather than up to a millisecond late.
        const uint64_t until = w.renderer ? std::min(deadline_us, w.nextFrame_us) : deadline_us;
        const uint64_t left_us = until > now ? until - now : 0;
        if (w.renderer && left_us >= 1000)
            SDL_WaitEventTimeout(nullptr, static_cast<int>(left_us / 1000));
        else
            std::this_thread::sleep_for(std::chrono::microseconds(left_us));
    }
}

void SdlHost::modeChanged() {
    if (!window_->renderer) return;
    window_->pumpEvents();
    window_->present(true);
}

void SdlHost::finish(int status) {
    (void)status;
    window_->close();
}

} // namespace host
