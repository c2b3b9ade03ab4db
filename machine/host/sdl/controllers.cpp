// The window's game controllers.
#include "controllers.h"

#include <algorithm>
#include <cstdlib>

#include "keys.h"

namespace host {
namespace {

// A stick must be pushed this far (of 32767) before it steers, so that a worn one at rest does not.
constexpr int deadZone = 12000;

// None stands for a centred stick or a button that is not on the d-pad; keyOf turns it into usage
// 0, which update treats as no key held.
enum Direction { Up, Left, Down, Right, None };

uint16_t keyOf(const Steering& set, Direction d) {
    switch (d) {
    case Up:
        return set.up;
    case Left:
        return set.left;
    case Down:
        return set.down;
    case Right:
        return set.right;
    default:
        return 0;
    }
}

// The sets in the order pads take them: the one steered with W first, as the keyboard's left hand.
std::vector<int> setOrder(const Controls& controls) {
    std::vector<int> order;
    // Putting the W set at the front makes it the first one handed out wherever it stands in the
    // list: with the arrow set at 0 and the W set at 1, the order is 1, 0.
    for (size_t i = 0; i < controls.keySets.size(); ++i)
        order.insert(controls.keySets[i].up == usage::W ? order.begin() : order.end(), static_cast<int>(i));
    return order;
}

std::string setName(const Steering& set) {
    if (set.up == usage::W) return "W A S D set";
    if (set.up == usage::Up) return "arrow set";
    return "key set";
}

Direction ofButton(uint8_t button) {
    switch (button) {
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
        return Up;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
        return Left;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        return Down;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
        return Right;
    default:
        return None;
    }
}

} // namespace

void Controllers::start() {
    // The window's pads steer the window that has the keyboard, as the keys do.
    started_ = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
}

// The pointer leads into pads_, so it holds only until a pad is added or erased.
Controllers::Pad* Controllers::find(SDL_JoystickID id) {
    for (Pad& pad : pads_)
        if (pad.id == id) return &pad;
    return nullptr;
}

// Works out what the pad should hold from its whole recorded state, then calls hold only for what
// differs from last time. Repeated stick events with the same outcome therefore send nothing. A
// pad without a set holds nothing, not even the end key.
void Controllers::update(Pad& pad, const Controls& controls, const Hold& hold) {
    if (pad.set < 0 || static_cast<size_t>(pad.set) >= controls.keySets.size()) return;
    Direction d = None;
    if (!pad.dpad.empty()) {
        d = ofButton(pad.dpad.back());
    } else {
        // Widened to int so that the full negative reach, -32768, has an absolute value. With x =
        // -20000 and y = 15000 the result is Left; equal axes count as vertical.
        const int x = pad.stickX, y = pad.stickY;
        if (std::max(std::abs(x), std::abs(y)) > deadZone)
            d = std::abs(x) > std::abs(y) ? (x < 0 ? Left : Right) : (y < 0 ? Up : Down);
    }
    const uint16_t direction = keyOf(controls.keySets[static_cast<size_t>(pad.set)], d);
    if (direction != pad.direction) {
        // The old key goes up before the new one goes down, so a pad never holds two directions at
        // once.
        if (pad.direction) hold(pad.direction, false);
        pad.direction = direction;
        if (direction) hold(direction, true);
    }
    // Start and Back share one key: with both held, letting go of one keeps it down.
    const bool ending = pad.startHeld || pad.backHeld;
    if (ending != pad.ending) {
        pad.ending = ending;
        if (controls.endKey) hold(controls.endKey, ending);
    }
}

// Lets go of the keys recorded as held, whatever the buttons say now, and clears the record so
// that a second call sends nothing.
void Controllers::release(Pad& pad, const Controls& controls, const Hold& hold) {
    if (pad.direction) hold(pad.direction, false);
    if (pad.ending && controls.endKey) hold(controls.endKey, false);
    pad.direction = 0;
    pad.ending = false;
}

void Controllers::releaseAll(const Controls& controls, const Hold& hold) {
    for (Pad& pad : pads_) {
        release(pad, controls, hold);
        // The inputs are forgotten too; otherwise the next event, even a slight stick move, would
        // press the old direction again. The pad keeps its set.
        pad.dpad.clear();
        pad.stickX = pad.stickY = 0;
        pad.startHeld = pad.backHeld = false;
    }
}

bool Controllers::handle(const SDL_Event& e, const Controls& controls, const Hold& hold) {
    if (!started_) return false;
    switch (e.type) {
    case SDL_CONTROLLERDEVICEADDED: {
        SDL_GameController* controller = SDL_GameControllerOpen(e.cdevice.which);
        if (!controller) return true;
        // On arrival SDL gives a device index, while later events carry the instance id, so the id
        // is fetched here for find to match.
        const SDL_JoystickID id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller));
        if (find(id)) {
            // SDL counts opens of the same controller, so this close only undoes the open above.
            SDL_GameControllerClose(controller);
            return true;
        }
        Pad pad;
        pad.controller = controller;
        pad.id = id;
        const char* name = SDL_GameControllerName(controller);
        pad.name = name ? name : "a game controller";
        pads_.push_back(pad);
        return true;
    }
    case SDL_CONTROLLERDEVICEREMOVED: {
        Pad* pad = find(e.cdevice.which);
        if (!pad) return true;
        // The keys must be let go while the pad's record still exists, or they would stay down for
        // good. Erasing the pad also frees its set for another.
        release(*pad, controls, hold);
        SDL_GameControllerClose(pad->controller);
        pads_.erase(pads_.begin() + (pad - pads_.data()));
        return true;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
        Pad* pad = find(e.cbutton.which);
        if (!pad) return true;
        const bool down = e.type == SDL_CONTROLLERBUTTONDOWN;
        // Only a button press claims a set, so a drifting stick cannot take one. The first set no
        // other pad has is taken; if none is free the pad stays without and tries again at its
        // next press.
        if (down && pad->set < 0) {
            for (const int set : setOrder(controls))
                if (pad->set < 0 &&
                    std::none_of(pads_.begin(), pads_.end(), [set](const Pad& p) { return p.set == set; }))
                    pad->set = set;
        }
        const uint8_t button = e.cbutton.button;
        if (ofButton(button) != None) {
            // Removed before it is added, so a button is listed once and its latest press stands
            // last. With Up held and then Left pressed, Left steers; releasing Left brings Up
            // back.
            pad->dpad.erase(std::remove(pad->dpad.begin(), pad->dpad.end(), button), pad->dpad.end());
            if (down) pad->dpad.push_back(button);
        } else if (button == SDL_CONTROLLER_BUTTON_START) {
            pad->startHeld = down;
        } else if (button == SDL_CONTROLLER_BUTTON_BACK) {
            pad->backHeld = down;
        }
        update(*pad, controls, hold);
        return true;
    }
    case SDL_CONTROLLERAXISMOTION: {
        Pad* pad = find(e.caxis.which);
        if (!pad) return true;
        if (e.caxis.axis == SDL_CONTROLLER_AXIS_LEFTX) pad->stickX = e.caxis.value;
        if (e.caxis.axis == SDL_CONTROLLER_AXIS_LEFTY) pad->stickY = e.caxis.value;
        update(*pad, controls, hold);
        return true;
    }
    case SDL_CONTROLLERDEVICEREMAPPED:
        return true;
    default:
        return false;
    }
}

std::string Controllers::steering(const Controls& controls) const {
    std::string text;
    const std::vector<int> order = setOrder(controls);
    // The number follows the set's place in the order, not the order of connection: a lone pad
    // with the second set is shown as "Pad 2".
    for (size_t n = 0; n < order.size(); ++n)
        for (const Pad& pad : pads_)
            if (pad.set == order[n]) {
                if (!text.empty()) text += "; ";
                text += "Pad " + std::to_string(n + 1) + ": " +
                        setName(controls.keySets[static_cast<size_t>(pad.set)]) + ", " + pad.name;
            }
    return text;
}

} // namespace host
