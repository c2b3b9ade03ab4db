// The pad rules, the same for the window's game controllers and the page's gamepads: the first pad that
// presses a button takes the first key set (the W A S D set), the next the second, in the order the
// game's controls give them; each holds one direction at a time, the d-pad button pressed last or else
// the left stick's stronger axis past the dead zone, and the end key while Start or Back is held, as
// the keys of its set. A pad that goes away, or every pad when the keyboard goes elsewhere, lets go of
// what it held. Each front end hands its devices' raw buttons and axes in; the keys come out through
// `hold`, to be held beside the keyboard's (key_holds.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_controls.h"

namespace host {

// How far a stick is pushed, of its whole travel, before it steers: far enough that a worn one at rest
// does not.
inline constexpr float stickDeadZone = 0.35f;

enum class PadButton { Up, Down, Left, Right, Start, Back, Other };

class Pads {
  public:
    // hold(usage, pressed): a pad takes or lets go of the key with that USB HID usage.
    using Hold = std::function<void(uint16_t usage, bool pressed)>;

    // The game's keys, which the pads' directions and their Start and Back stand for (they must outlive
    // the pads), and where the pads' keys go.
    void setControls(const Controls& controls) { controls_ = controls; }
    void setHold(Hold hold) { hold_ = std::move(hold); }

    // A pad came, known from now on by id; one already known is left as it is.
    void connect(int32_t id, const std::string& name);
    // The pad went away: it lets go of what it held, and its set is free for the next pad.
    void disconnect(int32_t id);
    bool known(int32_t id) const;
    // A button of a known pad went down or up.
    void button(int32_t id, PadButton button, bool pressed);
    // The left stick of a known pad, each axis from -1 (left, up) to 1 (right, down).
    void stick(int32_t id, float x, float y);
    void stickX(int32_t id, float x);
    void stickY(int32_t id, float y);
    // Every pad lets go of what it holds and forgets its buttons and stick (the keyboard went
    // elsewhere); what stays pressed counts again when it next changes.
    void releaseAll();

    // A pad read whole rather than heard from (the page's gamepads send no events): the d-pad buttons,
    // Start and Back held, whether any button is held, and the left stick.
    struct State {
        bool up = false, down = false, left = false, right = false, start = false, back = false;
        bool anyButton = false;
        float x = 0, y = 0;
    };
    // One reading of every pad: beginReading, read for each pad seen (in the device's order), then
    // endReading, which acts on them all as one: first each pad takes again the set it took in an earlier
    // run of the page (earlierSet, -1 none), then, in order, a pad without one holding a button takes
    // the first free set, and its keys change once for the whole reading (a d-pad button held now and
    // not in the reading before counts as pressed now: up, down, left, right, in that order); last, the
    // pads not seen (gone) let go.
    void beginReading();
    void read(int32_t id, const std::string& name, const State& state, int earlierSet = -1);
    void endReading();
    // The set the pad steers, -1 none (or no such pad).
    int setOf(int32_t id) const;

    // "Pad 1: W A S D set, NAME; Pad 2: arrow set, NAME", empty while no pad steers.
    std::string steering() const;
    size_t count() const { return pads_.size(); }

  private:
    struct Pad {
        int32_t id = -1;
        std::string name;
        int set = -1;                // the index of its key set, -1 none yet
        std::vector<PadButton> dpad; // the d-pad buttons held, the last pressed last
        float x = 0, y = 0;
        bool startHeld = false, backHeld = false;
        uint16_t direction = 0; // the usage held for the direction, 0 none
        bool ending = false;    // the end key held
        bool seen = false;      // in the reading under way
        State read;
        int earlierSet = -1;
    };
    Pad* find(int32_t id);
    bool setTaken(int set) const;
    void takeFreeSet(Pad& pad);
    void update(Pad& pad);
    void release(Pad& pad);

    Controls controls_;
    Hold hold_;
    std::vector<Pad> pads_;
};

} // namespace host
