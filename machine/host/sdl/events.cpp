// The window's events.
#include "events.h"

#include "keys.h"
#include "x11_guard.h"

namespace host {
namespace {

constexpr uint8_t escapePress = 0x01;

// Alt+Enter and F11, as players of old PC games in windows expect.
bool isFullscreenKey(const SDL_Keysym& key) {
    return key.scancode == SDL_SCANCODE_F11 ||
           ((key.scancode == SDL_SCANCODE_RETURN || key.scancode == SDL_SCANCODE_KP_ENTER) &&
            (key.mod & KMOD_ALT) && !(key.mod & (KMOD_CTRL | KMOD_SHIFT | KMOD_GUI)));
}

void toggleFullscreen(SDL_Window* window) {
    const bool full = SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN;
    SDL_SetWindowFullscreen(window, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}

} // namespace

void Events::setControls(const Controls& controls) {
    controllers_.setControls(controls, [this](uint16_t usage, bool pressed) { padHolds(usage, pressed); });
}

void Events::send(uint16_t usage, bool pressed) {
    const ScanBytes s = scanBytes(usage, pressed);
    arriving_.insert(arriving_.end(), s.bytes, s.bytes + s.count);
}

void Events::queueKey(SDL_Scancode scancode, bool pressed, bool repeat) {
    // The keys are no longer the player's once the window is closing: nothing may let go of the Esc
    // that closing holds down.
    if (closeRequested_) return;
    const auto usage = static_cast<uint16_t>(scancode);
    if (holds_.keyboard(usage, pressed, repeat)) send(usage, pressed);
}

void Events::padHolds(uint16_t usage, bool pressed) {
    if (closeRequested_) return;
    if (holds_.control(usage, pressed)) send(usage, pressed);
}

// The title says which pad steers which set, as the page says it beside the game.
void Events::showSteering(SDL_Window* window) {
    if (title_.empty()) title_ = SDL_GetWindowTitle(window);
    const std::string steering = controllers_.steering();
    const std::string shown = steering.empty() ? title_ : title_ + " (" + steering + ")";
    // A stick sends its every move: each new title would have the window manager draw the frame again.
    if (shown != SDL_GetWindowTitle(window)) SDL_SetWindowTitle(window, shown.c_str());
}

// A title set from outside (online play's) replaces the window's own, not the pads' part after it: set
// straight on the window, it would drop the pads until the next pad event, which would then bring back
// the title the window had when the first pad came.
void Events::setTitle(SDL_Window* window, const std::string& title) {
    title_ = title;
    showSteering(window);
}

void Events::pump(SDL_Window* window) {
    SDL_Event e;
    while (SDL_PollEvent(&e))
        handle(e, window);
}

void Events::handle(const SDL_Event& e, SDL_Window* window) {
    if (controllers_.handle(e)) {
        showSteering(window);
        return;
    }
    switch (e.type) {
    case SDL_QUIT:
        if (!closeRequested_) arriving_.push_back(escapePress);
        closeRequested_ = true;
        break;
    case SDL_KEYDOWN:
        if (!e.key.repeat && isFullscreenKey(e.key.keysym)) {
            toggleFullscreen(window);
            redrawWanted_ = true;
        }
        [[fallthrough]];
    case SDL_KEYUP:
        if (e.type == SDL_KEYDOWN && !e.key.repeat) ++keysPressed_;
        queueKey(e.key.keysym.scancode, e.type == SDL_KEYDOWN, e.key.repeat != 0);
        break;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
            redrawWanted_ = true;
        if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) resized_ = true;
        // SDL tells the window nothing of its pads while another window has the keyboard.
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) controllers_.releaseAll();
        break;
    case SDL_SYSWMEVENT:
        x11::notice(e);
        break;
    default:
        break;
    }
}

} // namespace host
