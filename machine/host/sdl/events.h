// What the player does to the window, as SDL reports it: keys become the set-1 bytes a PC keyboard would
// send, press and release, typematic repeats included; Alt+Enter and F11 toggle fullscreen (their bytes
// still reach the keyboard controller, and the game ignores them); closing the window is Esc pressed and
// never released, so the game ends its own way. Every device the player steers with comes in here and
// leaves as bytes: a game controller's events go to handle() beside the keys'.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <deque>
#include <string>

#include "controllers.h"
#include "host_controls.h"
#include "key_holds.h"

namespace host {

class Events {
  public:
    // The game's keys, which a controller's directions and buttons stand for.
    void setControls(const Controls& controls);

    // Game controllers from now on, beside the keyboard.
    void startControllers() { controllers_.start(); }
    // The window's own title from now on; which pad steers which set is said after it, as before.
    void setTitle(SDL_Window* window, const std::string& title);
    // Takes every event SDL holds for the window.
    void pump(SDL_Window* window);
    // One event, as pump gives it.
    void handle(const SDL_Event& event, SDL_Window* window);

    // How many keys have gone down so far, typematic repeats left out.
    uint64_t keysPressed() const { return keysPressed_; }
    // The bytes arrived and not yet handed to the machine, oldest first.
    std::deque<uint8_t>& arriving() { return arriving_; }
    // The window lost its contents, changed size or went in or out of fullscreen since the last call.
    bool takeRedraw() {
        const bool wanted = redrawWanted_;
        redrawWanted_ = false;
        return wanted;
    }

    // The window changed size since the last call.
    bool takeResized() {
        const bool resized = resized_;
        resized_ = false;
        return resized;
    }

  private:
    void queueKey(SDL_Scancode scancode, bool pressed, bool repeat);
    // A pad takes or lets go of a key: it goes down with its first holder and up with its last.
    void padHolds(uint16_t usage, bool pressed);
    void send(uint16_t usage, bool pressed);
    void showSteering(SDL_Window* window);

    std::deque<uint8_t> arriving_;
    Controllers controllers_;
    KeyHolds holds_;
    std::string title_; // the window's own title, without the pads
    uint64_t keysPressed_ = 0;
    bool closeRequested_ = false;
    bool redrawWanted_ = false;
    bool resized_ = false;
};

} // namespace host
