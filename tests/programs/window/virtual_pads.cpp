// Virtual game controllers for the window's tests, preloaded into the real program (LD_PRELOAD): once
// the program has started SDL's game controllers, a thread of ours plays the script in FTF_VIRTUAL_PADS
// on SDL's virtual joysticks, as a player would on real pads. The script is events separated by ';',
// each "MS VERB PAD [ARGS]", MS counted from the moment the controllers are up:
//   attach PAD NAME   plug in a pad of that name (a standard game controller)
//   press PAD BUTTON  release PAD BUTTON   a button by SDL's name: dpup dpleft dpdown dpright start back a
//   axis PAD AXIS V   an axis by SDL's name (leftx, lefty) to V, -32768 to 32767
//   detach PAD        pull it out
// A script that cannot be played says why on standard error and ends the process with status 99.
#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "virtual pads: %s\n", why.c_str());
    _exit(99);
}

// The device index of an opened joystick now: indices move as other devices come and go.
int deviceIndexOf(SDL_Joystick* joystick) {
    const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
    return -1;
}

void play(const std::string& script) {
    for (int waited_ms = 0; !SDL_WasInit(SDL_INIT_GAMECONTROLLER); waited_ms += 10) {
        if (waited_ms > 30000) fail("the program never started its game controllers");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = std::chrono::steady_clock::now();
    std::map<int, SDL_Joystick*> pads;
    std::map<int, std::string> names; // kept alive: SDL holds on to the name given
    std::istringstream events(script);
    std::string event;
    while (std::getline(events, event, ';')) {
        std::istringstream words(event);
        long at_ms = 0;
        std::string verb, what;
        int pad = 0;
        if (!(words >> at_ms >> verb >> pad)) continue;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(at_ms));
        if (verb == "attach") {
            std::getline(words >> std::ws, names[pad]);
            SDL_VirtualJoystickDesc desc{};
            desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
            desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
            desc.naxes = SDL_CONTROLLER_AXIS_MAX;
            desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
            desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
            desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
            desc.name = names[pad].c_str();
            const int index = SDL_JoystickAttachVirtualEx(&desc);
            if (index < 0) fail(std::string("cannot attach a virtual pad: ") + SDL_GetError());
            pads[pad] = SDL_JoystickOpen(index);
            if (!pads[pad]) fail(std::string("cannot open the virtual pad: ") + SDL_GetError());
            continue;
        }
        SDL_Joystick* joystick = pads[pad];
        if (!joystick) fail("no pad " + std::to_string(pad) + " in: " + event);
        if (verb == "detach") {
            const int index = deviceIndexOf(joystick);
            SDL_JoystickClose(joystick);
            pads.erase(pad);
            if (index < 0 || SDL_JoystickDetachVirtual(index) != 0)
                fail("cannot detach pad " + std::to_string(pad));
        } else if (verb == "press" || verb == "release") {
            words >> what;
            const SDL_GameControllerButton button = SDL_GameControllerGetButtonFromString(what.c_str());
            if (button == SDL_CONTROLLER_BUTTON_INVALID) fail("no button " + what);
            SDL_JoystickSetVirtualButton(joystick, button, verb == "press" ? 1 : 0);
        } else if (verb == "axis") {
            int value = 0;
            words >> what >> value;
            const SDL_GameControllerAxis axis = SDL_GameControllerGetAxisFromString(what.c_str());
            if (axis == SDL_CONTROLLER_AXIS_INVALID) fail("no axis " + what);
            SDL_JoystickSetVirtualAxis(joystick, axis, static_cast<Sint16>(value));
        } else {
            fail("no verb " + verb);
        }
    }
}

[[gnu::constructor]] void startPads() {
    const char* script = std::getenv("FTF_VIRTUAL_PADS");
    if (!script) return;
    std::thread(play, std::string(script)).detach();
}

} // namespace
