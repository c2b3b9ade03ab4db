// Game controllers in the window, through SDL's game controller API (the standard mapping: d-pad, left
// stick, Start, Back), connected and disconnected while the game runs. The first pad that presses a
// button takes the W A S D set, the second the arrow set; each holds one direction at a time (the d-pad
// button pressed last, or else the stick's stronger axis past a dead zone) and Esc while Start or Back is
// held, as the keys of its set. A pad pulled out, or the window losing the keyboard, lets go of what it
// held.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_controls.h"

namespace host {

class Controllers {
  public:
    // hold(usage, pressed): a pad takes or lets go of the key with that USB HID usage.
    using Hold = std::function<void(uint16_t usage, bool pressed)>;

    // Starts SDL's game controller subsystem; without it the window plays on with the keyboard alone.
    void start();
    // Handles a controller's event; false for any other event. The controls say which keys a pad's
    // directions and its Start and Back stand for.
    bool handle(const SDL_Event& event, const Controls& controls, const Hold& hold);
    // Every pad lets go of what it holds (the window lost the keyboard); what stays pressed counts again
    // when it next changes.
    void releaseAll(const Controls& controls, const Hold& hold);
    // "Pad 1: W A S D set, NAME; Pad 2: arrow set, NAME", empty while no pad steers.
    std::string steering(const Controls& controls) const;

  private:
    struct Pad {
        SDL_GameController* controller = nullptr;
        SDL_JoystickID id = -1;
        std::string name;
        int set = -1;              // 0 the W A S D set, 1 the arrow set, -1 none yet
        std::vector<uint8_t> dpad; // the d-pad buttons held, the last pressed last
        int16_t stickX = 0, stickY = 0;
        bool startHeld = false, backHeld = false;
        uint16_t direction = 0; // the usage held for the direction, 0 none
        bool ending = false;    // Esc held
    };
    Pad* find(SDL_JoystickID id);
    void update(Pad& pad, const Controls& controls, const Hold& hold);
    void release(Pad& pad, const Controls& controls, const Hold& hold);

    bool started_ = false;
    std::vector<Pad> pads_;
};

} // namespace host
