// The SDL2 window host. The frame goes to a 320x200 streaming texture drawn over a 320x240 logical
// screen, so the picture keeps the 4:3 shape of a VGA monitor at any window size, black bars filling
// the rest. Frames are looked at about 60 times a second while the machine waits and presented when they
// differ from the one on show, and at once when the display mode changes or the window needs drawing.
#include "host/sdl/sdl_host.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include "host/keys.h"

namespace host {

namespace {

constexpr int frameWidth = 320, frameHeight = 200;
constexpr int screenWidth = 320, screenHeight = 240; // 4:3
constexpr int preferredScale = 3;
constexpr uint64_t framePeriod_us = 16'667;
constexpr uint8_t escapePress = 0x01;

int windowScale() {
    SDL_Rect usable;
    int scale = preferredScale;
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0)
        while (scale > 1 && (screenWidth * scale > usable.w || screenHeight * scale > usable.h))
            --scale;
    return scale;
}

} // namespace

struct SdlHost::Window {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    bool sdlStarted = false;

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
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        SDL_RenderCopy(renderer, texture, nullptr, nullptr);
        SDL_RenderPresent(renderer);
    }
};

std::unique_ptr<SdlHost> SdlHost::open() {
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
    const int scale = windowScale();
    w->window = SDL_CreateWindow("Face to Face", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                 screenWidth * scale, screenHeight * scale, SDL_WINDOW_RESIZABLE);
    if (!w->window) return fail();
    SDL_SetWindowMinimumSize(w->window, screenWidth, screenHeight);
    // No vertical sync: presenting must never hold up the machine's waits.
    w->renderer = SDL_CreateRenderer(w->window, -1, 0);
    if (!w->renderer) return fail();
    if (SDL_RenderSetLogicalSize(w->renderer, screenWidth, screenHeight) != 0) return fail();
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
