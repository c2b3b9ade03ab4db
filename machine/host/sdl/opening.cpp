// Opening the window, and the diagnosis of a display that is not there.
#include "opening.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

#include "frame.h"
#include "x11_guard.h"

namespace host {
namespace {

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

std::optional<ScreenSize> usableBounds() {
    SDL_Rect usable;
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0) return std::nullopt;
    return ScreenSize{usable.w, usable.h};
}

// Opening a window takes descriptors of its own for a moment (the display's socket, its authority file,
// the libraries SDL loads, a graphics device): with fewer than this free, the open-file limit is the
// likelier cause of a failure than anything SDL names.
constexpr int windowDescriptors = 8;

// "" while the open-file limit leaves room for a window, else what it leaves: "the open-file limit
// (ulimit -n 6) leaves 1 descriptor free". SDL's own words then mislead: a display that answers is "not
// available" when the socket to it cannot be made.
std::string fileLimitReason() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1024)
        return "";
    const int descriptors = static_cast<int>(limit.rlim_cur);
    int unused = 0;
    for (int fd = 0; fd < descriptors; ++fd)
        if (fcntl(fd, F_GETFD) < 0) ++unused;
    if (unused >= windowDescriptors) return "";
    return "the open-file limit (ulimit -n " + std::to_string(descriptors) + ") leaves " +
           (unused == 0 ? std::string("no descriptor")
                        : std::to_string(unused) + (unused == 1 ? " descriptor" : " descriptors")) +
           " free";
}

// Why SDL found no display, named from what was tried: the display a variable names may have no server
// behind it, or the open-file limit may leave no room to reach it.
std::string whyNoDisplay() {
    std::string why;
    const std::string limited = fileLimitReason();
    for (const auto& [variable, name] :
         {std::pair{"DISPLAY", "x11"}, std::pair{"WAYLAND_DISPLAY", "wayland"}}) {
        const char* value = SDL_getenv(variable);
        if (!value || !*value) continue;
        SDL_VideoQuit();
        const std::string reason = SDL_VideoInit(name) == 0 ? "it opened only now" : SDL_GetError();
        const std::string display = std::string(variable) + "=" + value;
        why += std::string(why.empty() ? "" : "; ") +
               (limited.empty() ? "no display answers at " + display
                                : "the display at " + display + " cannot be reached: " + limited) +
               " (SDL: " + reason + ")";
    }
    if (why.empty()) why = "no display to show it on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    return why;
}

// Standard error while it is held: the player's own, and where the libraries' words go meanwhile.
int playersStandardError = -1;
int heldStandardError = -1;

void giveBackStandardError() {
    if (playersStandardError < 0) return;
    dup2(playersStandardError, STDERR_FILENO);
    close(playersStandardError);
    close(heldStandardError);
    playersStandardError = heldStandardError = -1;
}

constexpr const char* connectionLost =
    "facetoface: cannot open a window: the connection to the display was lost\n";

// Whoever ends the process while the window opens (Xlib's own handler ends it with status 1).
void onExitWhileOpening() {
    if (playersStandardError < 0) return;
    giveBackStandardError();
    std::fputs(connectionLost, stderr);
}

[[noreturn]] void onLostWhileOpening() {
    giveBackStandardError();
    std::fputs(connectionLost, stderr);
    _exit(1);
}

} // namespace

std::string whyNoWindow(const std::string& sdlReason) {
    const std::string limited = fileLimitReason();
    return limited.empty() ? sdlReason : limited + " (SDL: " + sdlReason + ")";
}

HeldStandardError::HeldStandardError() {
    static const bool registered = std::atexit(onExitWhileOpening) == 0;
    (void)registered;
    std::fflush(stderr);
    // The file is named only between these two calls: a Ctrl-C that came then would leave it behind.
    sigset_t breaks, was;
    sigemptyset(&breaks);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&breaks, signal);
    sigprocmask(SIG_BLOCK, &breaks, &was);
    char name[] = "/tmp/facetoface-stderr-XXXXXX";
    const int held = mkstemp(name);
    if (held >= 0) unlink(name);
    sigprocmask(SIG_SETMASK, &was, nullptr);
    if (held < 0) return;
    playersStandardError = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (playersStandardError < 0 || dup2(held, STDERR_FILENO) < 0) {
        if (playersStandardError >= 0) close(playersStandardError);
        close(held);
        playersStandardError = -1;
        return;
    }
    heldStandardError = held;
    x11::watchOpening(onLostWhileOpening);
}

void HeldStandardError::release() {
    std::fflush(stderr);
    giveBackStandardError();
}

void sayWhileOpening(const std::string& line) {
    std::fflush(stderr);
    const std::string text = line + "\n";
    if (write(playersStandardError >= 0 ? playersStandardError : STDERR_FILENO, text.data(), text.size()) < 0)
        return;
}

void HeldStandardError::fail(const std::string& message) {
    release();
    std::fprintf(stderr, "%s\n", message.c_str());
}

bool openWindow(const WindowOptions& options, OpenedWindow& opened, std::string& why) {
    // Ctrl-C belongs to the run-time, which ends the run its own way.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // A display that goes away while the window opens must reach the lost-display message, as it does
    // once the run-time (which ignores SIGPIPE) has started: a write to its dead socket would otherwise
    // end the process by the signal, silently.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        why = whyNoWindow(SDL_GetError());
        return false;
    }
    opened.sdlStarted = true;
    // SDL may have put a handler of its own in place of the one watching the opening.
    if (playersStandardError >= 0) x11::watchOpening(onLostWhileOpening);
    // With no display at all SDL falls back on drivers that draw nowhere: the game would run unseen.
    // They serve only when asked for by name.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    const bool drawsNowhere =
        driver && (SDL_strcmp(driver, "offscreen") == 0 || SDL_strcmp(driver, "dummy") == 0);
    if (drawsNowhere && !(asked && SDL_strcasecmp(asked, driver) == 0)) {
        why = whyNoDisplay();
        return false;
    }
    // Without a graphics card SDL's OpenGL renderer is a software rasteriser that costs a hundred
    // megabytes and a thread a core. Then the window's own framebuffer (shared memory with the X
    // server, no OpenGL: the hint must be set before the window is made) takes the frame, scaled by us,
    // and only what changed goes to the server. A player's SDL_RENDER_DRIVER wins; the drivers that draw
    // nowhere have nothing but a framebuffer.
    const bool x11Driver = driver && SDL_strcmp(driver, "x11") == 0;
    opened.intoFramebuffer =
        drawsNowhere || (x11Driver && !SDL_getenv("SDL_RENDER_DRIVER") && !x11::hasDirectRendering());
    if (opened.intoFramebuffer) SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    const std::optional<ScreenSize> usable = usableBounds();
    const int scale = windowScale(options.scale, options.integer, usable);
    if (options.scale > 0 && scale < options.scale)
        sayWhileOpening("facetoface: --scale " + std::to_string(options.scale) +
                        " makes a window larger than the screen (" + std::to_string(usable->w) + "x" +
                        std::to_string(usable->h) + " free); scale " + std::to_string(scale) + " instead");
    const ScreenSize size = windowSize(scale, options.integer);
    const Uint32 flags = SDL_WINDOW_RESIZABLE | (options.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    opened.window = SDL_CreateWindow("Face to Face", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, size.w,
                                     size.h, flags);
    if (!opened.window) {
        why = whyNoWindow(SDL_GetError());
        return false;
    }
    setWindowIcon(opened.window);
    return true;
}

void closeWindow(OpenedWindow& opened) {
    if (opened.window) SDL_DestroyWindow(opened.window);
    opened.window = nullptr;
    // Only now: taking a window destroyed from outside down makes requests that fail.
    x11::unguard();
    if (opened.sdlStarted) SDL_Quit();
    opened.sdlStarted = false;
}

} // namespace host
