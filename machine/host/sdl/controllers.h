// Game controllers in the window, through SDL's game controller API (the standard mapping: d-pad, left
// stick, Start, Back), connected and disconnected while the game runs. What a pad's buttons and stick
// do is the pad rules' (input/pads.h), the same as in the page; this opens and closes SDL's controllers
// and hands their events over.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_controls.h"
#include "pads.h"

namespace host {

class Controllers {
  public:
    // The controls say which keys a pad's directions and its Start and Back stand for; the keys go
    // to hold.
    void setControls(const Controls& controls, Pads::Hold hold);
    // Starts SDL's game controller subsystem; without it the window plays on with the keyboard alone.
    void start();
    // Handles a controller's event; false for any other event.
    bool handle(const SDL_Event& event);
    // Every pad lets go of what it holds (the window lost the keyboard); what stays pressed counts again
    // when it next changes.
    void releaseAll() { pads_.releaseAll(); }
    // "Pad 1: W A S D set, NAME; Pad 2: arrow set, NAME", empty while no pad steers.
    std::string steering() const { return pads_.steering(); }

  private:
    bool started_ = false;
    Pads pads_;
    std::vector<std::pair<SDL_JoystickID, SDL_GameController*>> open_;
};

} // namespace host
