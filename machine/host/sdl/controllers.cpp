// The window's game controllers.
#include "controllers.h"

#include <algorithm>

namespace host {
namespace {

PadButton ofButton(uint8_t button) {
    switch (button) {
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
        return PadButton::Up;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
        return PadButton::Left;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        return PadButton::Down;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
        return PadButton::Right;
    case SDL_CONTROLLER_BUTTON_START:
        return PadButton::Start;
    case SDL_CONTROLLER_BUTTON_BACK:
        return PadButton::Back;
    default:
        return PadButton::Other;
    }
}

// SDL's axes run from -32768 to 32767.
float ofAxis(int16_t value) {
    // The range is not quite symmetric: 32767 gives exactly 1.0, but -32768 gives about -1.00003,
    // so the result can fall just below -1.
    return static_cast<float>(value) / 32767.0f;
}

} // namespace

void Controllers::setControls(const Controls& controls, Pads::Hold hold) {
    pads_.setControls(controls);
    pads_.setHold(std::move(hold));
}

void Controllers::start() {
    // The window's pads steer the window that has the keyboard, as the keys do.
    started_ = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
}

bool Controllers::handle(const SDL_Event& e) {
    // Until start() has succeeded every event is declined, and Events::handle goes on to its own
    // switch.
    if (!started_) return false;
    switch (e.type) {
    case SDL_CONTROLLERDEVICEADDED: {
        // For this event `which` is a device index, while the removal, button and axis events
        // carry an instance id. The id is therefore read from the opened controller, and pads_ and
        // open_ are keyed by it.
        SDL_GameController* controller = SDL_GameControllerOpen(e.cdevice.which);
        if (!controller) return true;
        const SDL_JoystickID id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller));
        // SDL counts the opens of one device, so closing here gives back only this extra open and
        // the entry in open_ keeps its handle.
        if (pads_.known(id)) {
            SDL_GameControllerClose(controller);
            return true;
        }
        const char* name = SDL_GameControllerName(controller);
        pads_.connect(id, name ? name : "a game controller");
        open_.emplace_back(id, controller);
        return true;
    }
    case SDL_CONTROLLERDEVICEREMOVED: {
        const auto it = std::find_if(open_.begin(), open_.end(),
                                     [&e](const auto& pad) { return pad.first == e.cdevice.which; });
        // A device that was never opened here has no entry, but its event still counts as handled.
        if (it == open_.end()) return true;
        // The pad is disconnected first, while the entry still holds its id; erase ends the use of
        // `it`.
        pads_.disconnect(it->first);
        SDL_GameControllerClose(it->second);
        open_.erase(it);
        return true;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        pads_.button(e.cbutton.which, ofButton(e.cbutton.button), e.type == SDL_CONTROLLERBUTTONDOWN);
        return true;
    case SDL_CONTROLLERAXISMOTION:
        if (e.caxis.axis == SDL_CONTROLLER_AXIS_LEFTX) pads_.stickX(e.caxis.which, ofAxis(e.caxis.value));
        if (e.caxis.axis == SDL_CONTROLLER_AXIS_LEFTY) pads_.stickY(e.caxis.which, ofAxis(e.caxis.value));
        // Movement on other axes, such as a trigger, is taken and changes nothing.
        return true;
    case SDL_CONTROLLERDEVICEREMAPPED:
        return true;
    default:
        return false;
    }
}

} // namespace host
