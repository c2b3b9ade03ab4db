// The SDL2 window host. The frame goes into the largest 4:3 area of the window, so the picture keeps
// the shape of a VGA monitor at any window size, black bars filling the rest: through a 320x200
// streaming texture and SDL's renderer where a graphics card draws, or scaled by the host straight into
// the window's framebuffer where none does.
//
// Pace: a wait ends on its deadline, which the machine fixes when the BIOS wait begins. What the host
// does to show a frame (converting, scaling, presenting) happens in the monitor on a real PC, so it is
// done inside a wait, only when there is time left for it, and every sleep is reckoned from a fresh
// clock reading taken after it.
//
// Cost: a frame is converted and presented only when the machine has seen a change to the video window
// or a write to the DAC since the last one (or the window needs drawing again); without a graphics
// card, only the part that changed is scaled and sent. The program may also store into
// the window directly, as picture decoding does; the visible bytes are compared with those last shown
// a few times a second for that, so no change is ever missed.
#include "sdl_host.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <cerrno>
#include <ctime>
#include <sys/prctl.h>
#endif

#include "frame.h"
#include "keys.h"
#include "x11_guard.h"

namespace host {

namespace {

constexpr int screenWidth = 320, screenHeight = 240; // 4:3
constexpr int preferredScale = 3;
constexpr uint8_t escapePress = 0x01;
// At most one present in this time, whatever the program does.
constexpr uint64_t minFrameGap_us = 8'000;
// How often the visible bytes are compared for stores the machine does not see.
constexpr uint64_t directLookGap_us = 100'000;
// A frame held back because its present would have overrun a wait goes out after this at the latest.
constexpr uint64_t maxHoldBack_us = 100'000;
// What the host counts about its own pace, printed on standard error at the end when this is set.
constexpr const char* statisticsVariable = "FACETOFACE_HOST_STATS";

// The first figure's face, as the desktop's menus show the game.
const uint8_t windowIcon[48 * 48 * 4] = {
#include "window_icon.inc"
};

void setWindowIcon(SDL_Window* window) {
    SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(windowIcon), 48, 48, 32,
                                                           48 * 4, SDL_PIXELFORMAT_RGBA32);
    if (!icon) return;
    SDL_SetWindowIcon(window, icon);
    SDL_FreeSurface(icon);
}

int windowScale(const WindowOptions& options) {
    if (options.scale > 0) return options.scale;
    SDL_Rect usable;
    int scale = preferredScale;
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0)
        while (scale > 1 && (screenWidth * scale > usable.w || screenHeight * scale > usable.h))
            --scale;
    return scale;
}

// The host's own measurement of its pace, for the benchmark.
struct Statistics {
    bool wanted = false;
    std::vector<uint64_t> shortWaitStarts_us; // begin of each 20 ms wait, in order
    std::vector<bool> afterOtherWait;         // a longer wait came between this one and the last
    std::vector<double> endErrors_us;         // how late each wait ended
    uint64_t presents = 0, presentTime_us = 0;
    bool otherWaitSinceLast = true;

    void print() const {
        if (!wanted) return;
        double passSum = 0;
        size_t intervals = 0;
        for (size_t i = 1; i < shortWaitStarts_us.size(); ++i) {
            if (afterOtherWait[i]) continue;
            passSum += static_cast<double>(shortWaitStarts_us[i] - shortWaitStarts_us[i - 1]);
            ++intervals;
        }
        std::vector<double> errors = endErrors_us;
        std::sort(errors.begin(), errors.end());
        const auto quantile = [&](double q) {
            return errors.empty()
                       ? 0.0
                       : errors[std::min(errors.size() - 1,
                                         static_cast<size_t>(q * static_cast<double>(errors.size())))];
        };
        // The main loop's pass is two 20 ms waits and what the game does after each; the period from one
        // wait's start to the next is what a player sees as the pace.
        std::fprintf(
            stderr,
            "facetoface: host: %zu periods of a 20 ms wait, mean %.3f ms; %zu waits, end error median "
            "%.3f ms, p99 %.3f ms; %llu presents, mean %.3f ms\n",
            intervals, intervals ? passSum / static_cast<double>(intervals) / 1000 : 0.0, errors.size(),
            quantile(0.5) / 1000, quantile(0.99) / 1000, static_cast<unsigned long long>(presents),
            presents ? static_cast<double>(presentTime_us) / static_cast<double>(presents) / 1000 : 0.0);
    }
};

// Nearest-pixel scaling, as SDL's and the replay's GIFs do it: screen pixel d of `screen` shows the frame
// pixel under its middle, of `frame` across the same length.
int sourceOf(int d, int screen, int frame) {
    return (2 * d + 1) * frame / (2 * screen);
}

// The first screen pixel that shows frame pixel f or one after it.
int firstShowing(int f, int screen, int frame) {
    const int over = 2 * screen * f - frame; // (2d + 1) frame >= 2 screen f
    return over <= 0 ? 0 : (over + 2 * frame - 1) / (2 * frame);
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
    // Without a graphics card the frame is scaled straight into the window's own framebuffer, and only
    // the part that changed is sent to the server.
    bool intoFramebuffer = false;
    bool live = false; // the window is up and drawn into
    PictureRect shownRect{0, 0, 0, 0};
    int shownWidth = 0, shownHeight = 0;
    std::vector<int> sourceColumn; // for each column of the picture on screen, the frame's column
    bool sdlStarted = false;
    bool integer = false;
    // The connection to the display is gone: nothing of SDL may be called any more.
    bool connectionLost = false;

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    Display display;
    bool attached = false;
    std::deque<uint8_t> arriving;
    bool closeRequested = false;

    // What the window shows, and what it was made from.
    bool redrawWanted = true; // the window lost its contents or changed size: present whatever the frame
    bool changePending = false;
    uint64_t pendingSince_us = 0;
    uint32_t seenWindowWrites = 0, seenDacWrites = 0;
    bool seenGraphics = false;
    std::vector<uint8_t> shownFrame = std::vector<uint8_t>(frameWidth * frameHeight);
    uint64_t nextPresent_us = 0, nextDirectLook_us = 0;
    uint64_t presentCost_us = 0; // the dearest recent present, decaying

    Statistics stats;
    uint64_t waitEnd_us = 0;        // the end the current wait asked for, by the host's own reading
    double pendingEndError_us = -1; // how late the current wait's last slice ended

    ~Window() { close(); }

    void close() {
        // A window destroyed from outside, or a connection lost, leaves nothing to take down that the X
        // server does not take down itself when the process ends; every request now would fail.
        if (connectionLost || x11::windowDestroyed()) return;
        if (texture) SDL_DestroyTexture(texture);
        if (renderer) SDL_DestroyRenderer(renderer);
        if (window) SDL_DestroyWindow(window);
        texture = nullptr;
        renderer = nullptr;
        window = nullptr;
        live = false;
        // Only now: taking a window destroyed from outside down makes requests that fail.
        x11::unguard();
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

    void pumpEvents() {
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
                    redrawWanted = true;
                }
                [[fallthrough]];
            case SDL_KEYUP:
                queueKey(e.key.keysym.scancode, e.type == SDL_KEYDOWN, e.key.repeat != 0);
                break;
            case SDL_WINDOWEVENT:
                if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                    e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                    redrawWanted = true;
                break;
            case SDL_SYSWMEVENT:
                x11::notice(e);
                break;
            default:
                break;
            }
        }
        if (x11::windowDestroyed()) windowGone();
    }

    [[noreturn]] void windowGone() {
        std::fprintf(stderr, "facetoface: the window was destroyed by another program; the game ends\n");
        if (attached) display.endRun(1);
        close();
        _exit(1);
    }

    // Whether the picture may differ from the one on show. The machine's counters answer at once; the
    // comparison of the visible bytes, for stores it does not see, is made only now and then.
    bool frameChanged(uint64_t now) {
        if (!attached) return false;
        if (*display.windowWrites != seenWindowWrites || *display.dacWrites != seenDacWrites ||
            *display.graphicsMode != seenGraphics)
            return true;
        if (now < nextDirectLook_us) return false;
        nextDirectLook_us = now + directLookGap_us;
        return *display.graphicsMode && std::memcmp(shownFrame.data(), display.frame, shownFrame.size()) != 0;
    }

    // Shows the frame if it changed and there is time for it before deadline_us.
    void presentIfDue(uint64_t deadline_us) {
        if (!live) return;
        const uint64_t now = now_us();
        if (!changePending && frameChanged(now)) {
            changePending = true;
            pendingSince_us = now;
        }
        if (!changePending && !redrawWanted) return;
        if (now < nextPresent_us) return;
        const bool heldTooLong = now - pendingSince_us >= maxHoldBack_us;
        if (!redrawWanted && !heldTooLong && deadline_us > now && deadline_us - now < presentCost_us) return;
        present();
    }

    // The 256 DAC entries as pixels of the given format (the texture's when null); black in text mode.
    void pixelLookup(uint32_t* lookup, const SDL_PixelFormat* format) const {
        std::fill(lookup, lookup + 256, format ? SDL_MapRGB(format, 0, 0, 0) : 0);
        if (!(attached && *display.graphicsMode)) return;
        const RgbPalette palette = rgbPalette(display.dac);
        for (int i = 0; i < 256; ++i) {
            const uint8_t* c = palette.rgb + i * 3;
            lookup[i] = format ? SDL_MapRGB(format, c[0], c[1], c[2])
                               : uint32_t{c[0]} << 16 | uint32_t{c[1]} << 8 | c[2];
        }
    }

    // Frame columns and rows, first and one past the last.
    struct Span {
        int left, top, right, bottom;
        bool empty() const { return left >= right || top >= bottom; }
    };

    // Takes the frame as the one now on show; returns the part that differs from the last one shown
    // (all of it when `everything` or the palette changed, none when nothing did).
    Span takeFrame(bool everything) {
        Span changed{0, 0, frameWidth, frameHeight};
        if (!attached) return changed;
        everything =
            everything || *display.dacWrites != seenDacWrites || *display.graphicsMode != seenGraphics;
        seenWindowWrites = *display.windowWrites;
        seenDacWrites = *display.dacWrites;
        seenGraphics = *display.graphicsMode;
        if (!everything) {
            int top = frameHeight, bottom = 0, left = frameWidth, right = 0;
            for (int y = 0; y < frameHeight; ++y) {
                const uint8_t* was = shownFrame.data() + y * frameWidth;
                const uint8_t* is = display.frame + y * frameWidth;
                if (std::memcmp(was, is, frameWidth) == 0) continue;
                top = std::min(top, y);
                bottom = y + 1;
                int x0 = 0, x1 = frameWidth;
                while (was[x0] == is[x0])
                    ++x0;
                while (was[x1 - 1] == is[x1 - 1])
                    --x1;
                left = std::min(left, x0);
                right = std::max(right, x1);
            }
            changed = Span{left, top, right, bottom};
        }
        std::memcpy(shownFrame.data(), display.frame, shownFrame.size());
        return changed;
    }

    void convert(uint32_t* pixels, int pitch) {
        takeFrame(true);
        uint32_t lookup[256];
        pixelLookup(lookup, nullptr);
        const uint8_t* source = shownFrame.data();
        for (int y = 0; y < frameHeight; ++y, source += frameWidth) {
            uint32_t* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(pitch / 4);
            for (int x = 0; x < frameWidth; ++x)
                row[x] = lookup[source[x]];
        }
    }

    // Scales the part of the frame that changed into the window's framebuffer and sends that part.
    void presentIntoFramebuffer() {
        SDL_Surface* surface = SDL_GetWindowSurface(window);
        if (!surface || surface->format->BytesPerPixel != 4) return;
        const PictureRect r = pictureRect(surface->w, surface->h, integer);
        const bool everything =
            redrawWanted || !(r == shownRect) || surface->w != shownWidth || surface->h != shownHeight;
        const Span changed = takeFrame(everything);
        if (changed.empty() && !everything) return;
        if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
        uint32_t lookup[256];
        pixelLookup(lookup, surface->format);
        const size_t stride = static_cast<size_t>(surface->pitch / 4);
        auto* pixels = static_cast<uint32_t*>(surface->pixels);
        if (everything) {
            std::fill(pixels, pixels + stride * static_cast<size_t>(surface->h),
                      SDL_MapRGB(surface->format, 0, 0, 0));
            sourceColumn.resize(static_cast<size_t>(r.w));
            for (int dx = 0; dx < r.w; ++dx)
                sourceColumn[static_cast<size_t>(dx)] = sourceOf(dx, r.w, frameWidth);
            shownRect = r;
            shownWidth = surface->w;
            shownHeight = surface->h;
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
                const uint8_t* source = shownFrame.data() + sy * frameWidth;
                for (int dx = dx0; dx < dx1; ++dx)
                    row[dx] = lookup[source[sourceColumn[static_cast<size_t>(dx)]]];
            }
            lastSourceRow = sy;
            lastRow = row;
        }
        if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
        const SDL_Rect part{r.x + dx0, r.y + dy0, dx1 - dx0, dy1 - dy0};
        if (everything)
            SDL_UpdateWindowSurface(window);
        else
            SDL_UpdateWindowSurfaceRects(window, &part, 1);
    }

    void presentThroughRenderer() {
        void* pixels = nullptr;
        int pitch = 0;
        if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) == 0) {
            convert(static_cast<uint32_t*>(pixels), pitch);
            SDL_UnlockTexture(texture);
        }
        int outputWidth = 0, outputHeight = 0;
        SDL_GetRendererOutputSize(renderer, &outputWidth, &outputHeight);
        const PictureRect r = pictureRect(outputWidth, outputHeight, integer);
        const SDL_Rect destination{r.x, r.y, r.w, r.h};
        // Black bars where the picture leaves room; a picture that fills the window needs none.
        if (r.w != outputWidth || r.h != outputHeight) {
            SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
            SDL_RenderClear(renderer);
        }
        SDL_RenderCopy(renderer, texture, nullptr, &destination);
        SDL_RenderPresent(renderer);
    }

    void present() {
        const uint64_t began = now_us();
        if (intoFramebuffer)
            presentIntoFramebuffer();
        else
            presentThroughRenderer();
        changePending = redrawWanted = false;
        const uint64_t ended = now_us();
        const uint64_t cost = ended - began;
        presentCost_us = std::max(cost, presentCost_us - presentCost_us / 16);
        nextPresent_us = began + minFrameGap_us;
        ++stats.presents;
        stats.presentTime_us += cost;
    }

    // Sleeps until wake_us or an event, whichever comes first. Whole milliseconds are slept waiting for
    // events; the last stretch is slept out exactly, so that a wait ends on its deadline rather than up
    // to a millisecond late.
    void sleepUntil(uint64_t wake_us) {
        const uint64_t now = now_us();
        if (wake_us <= now) return;
        const uint64_t left_us = wake_us - now;
        if (live && left_us >= 2000) {
            SDL_WaitEventTimeout(nullptr, static_cast<int>((left_us - 1000) / 1000));
            return;
        }
#ifdef __linux__
        // To the clock's own deadline, not a length from a reading already old.
        const auto wake = start + std::chrono::microseconds(wake_us);
        const auto since =
            std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
        timespec at{static_cast<time_t>(since / 1'000'000'000), static_cast<long>(since % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
#else
        std::this_thread::sleep_for(std::chrono::microseconds(left_us));
#endif
    }

    void commitEndError() {
        if (pendingEndError_us >= 0) stats.endErrors_us.push_back(pendingEndError_us);
        pendingEndError_us = -1;
    }
};

std::unique_ptr<SdlHost> SdlHost::open(const WindowOptions& options) {
    auto w = std::make_unique<Window>();
    const auto fail = [&w](const std::string& why) -> std::unique_ptr<SdlHost> {
        std::fprintf(stderr, "facetoface: cannot open a window: %s\n", why.c_str());
        w->close();
        return nullptr;
    };
    const char* statistics = std::getenv(statisticsVariable);
    w->stats.wanted = statistics && *statistics && std::strcmp(statistics, "0") != 0;
#ifdef __linux__
    // The kernel may let a sleep run 50 us over by default, to gather wake-ups; a wait's end is worth more.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    // Ctrl-C belongs to the run-time, which ends the run its own way.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail(SDL_GetError());
    w->sdlStarted = true;
    // With no display at all SDL falls back on drivers that draw nowhere: the game would run unseen.
    // They serve only when asked for by name.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    const bool drawsNowhere =
        driver && (SDL_strcmp(driver, "offscreen") == 0 || SDL_strcmp(driver, "dummy") == 0);
    if (drawsNowhere && !(asked && SDL_strcasecmp(asked, driver) == 0)) {
        // Name what was tried and why it failed: the display a variable names may have no server behind it.
        std::string why;
        for (const auto& [variable, name] :
             {std::pair{"DISPLAY", "x11"}, std::pair{"WAYLAND_DISPLAY", "wayland"}}) {
            const char* value = SDL_getenv(variable);
            if (!value || !*value) continue;
            SDL_VideoQuit();
            const std::string reason = SDL_VideoInit(name) == 0 ? "it opened only now" : SDL_GetError();
            why += std::string(why.empty() ? "" : "; ") + "no display answers at " + variable + "=" + value +
                   " (SDL: " + reason + ")";
        }
        if (why.empty()) why = "no display to show it on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
        return fail(why);
    }
    // Without a graphics card SDL's OpenGL renderer is a software rasteriser that costs a hundred
    // megabytes and a thread a core. Then the window's own framebuffer (shared memory with the X
    // server, no OpenGL: the hint must be set before the window is made) takes the frame, scaled by us,
    // and only what changed goes to the server. A player's SDL_RENDER_DRIVER wins; the drivers that draw
    // nowhere have nothing but a framebuffer.
    const bool x11Driver = driver && SDL_strcmp(driver, "x11") == 0;
    w->intoFramebuffer =
        drawsNowhere || (x11Driver && !SDL_getenv("SDL_RENDER_DRIVER") && !x11::hasDirectRendering());
    if (w->intoFramebuffer) SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    const int scale = windowScale(options);
    w->integer = options.integer;
    const Uint32 flags = SDL_WINDOW_RESIZABLE | (options.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    w->window = SDL_CreateWindow("Face to Face", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                 screenWidth * scale, screenHeight * scale, flags);
    if (!w->window) return fail(SDL_GetError());
    setWindowIcon(w->window);
    if (w->intoFramebuffer) {
        SDL_Surface* surface = SDL_GetWindowSurface(w->window);
        if (!surface) return fail(SDL_GetError());
        // Anything but 32-bit pixels goes through SDL's renderer after all.
        if (surface->format->BytesPerPixel != 4) w->intoFramebuffer = false;
    }
    if (!w->intoFramebuffer) {
        // No vertical sync: presenting must never hold up the machine's waits.
        w->renderer = SDL_CreateRenderer(w->window, -1, 0);
        if (!w->renderer) return fail(SDL_GetError());
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
        w->texture = SDL_CreateTexture(w->renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING,
                                       frameWidth, frameHeight);
        if (!w->texture) return fail(SDL_GetError());
    }
    // Making a renderer may make the window anew, which loses a minimum size set before it.
    SDL_SetWindowMinimumSize(w->window, screenWidth, screenHeight);
    w->live = true;
    static Window* guarded = nullptr;
    guarded = w.get();
    x11::guard(w->window, [] {
        std::fprintf(stderr, "facetoface: the connection to the display was lost; the game ends\n");
        guarded->connectionLost = true;
        if (guarded->attached) guarded->display.endRun(1);
        _exit(1);
    });
    w->present();
    return std::unique_ptr<SdlHost>(new SdlHost(std::move(w)));
}

SdlHost::SdlHost(std::unique_ptr<Window> window) : window_(std::move(window)) {}

SdlHost::~SdlHost() = default;

void SdlHost::attach(const Display& display) {
    window_->display = display;
    window_->attached = true;
    window_->redrawWanted = true;
}

uint64_t SdlHost::now_us() {
    return window_->now_us();
}

void SdlHost::waitBegins(uint32_t duration_us) {
    Window& w = *window_;
    w.commitEndError();
    const uint64_t now = w.now_us();
    w.waitEnd_us = now + duration_us;
    if (!w.stats.wanted) return;
    if (duration_us == 20'000) {
        w.stats.shortWaitStarts_us.push_back(now);
        w.stats.afterOtherWait.push_back(w.stats.otherWaitSinceLast);
        w.stats.otherWaitSinceLast = false;
    } else {
        w.stats.otherWaitSinceLast = true;
    }
}

bool SdlHost::waitForKeyboard(uint64_t deadline_us, uint8_t& byte) {
    Window& w = *window_;
    for (;;) {
        if (w.live) w.pumpEvents();
        if (!w.arriving.empty()) {
            byte = w.arriving.front();
            w.arriving.pop_front();
            return true;
        }
        w.presentIfDue(deadline_us);
        // A fresh reading: presenting took time that the wait must not lose.
        const uint64_t now = w.now_us();
        if (now >= deadline_us) {
            // The machine's deadline for the whole wait is never before the one the host noted.
            if (deadline_us >= w.waitEnd_us) w.pendingEndError_us = static_cast<double>(now - deadline_us);
            return false;
        }
        // A frame held back for want of time waits for the next wait; one held back by the rate of
        // frames goes out as soon as that allows.
        uint64_t wake = deadline_us;
        if (w.changePending && w.nextPresent_us > now) wake = std::min(wake, w.nextPresent_us);
        if (w.attached && *w.display.graphicsMode && w.nextDirectLook_us > now)
            wake = std::min(wake, w.nextDirectLook_us);
        w.sleepUntil(wake);
    }
}

uint64_t SdlHost::presents() const {
    return window_->stats.presents;
}

void SdlHost::finish(int status) {
    (void)status;
    window_->commitEndError();
    window_->stats.print();
    window_->close();
}

} // namespace host
