// The pad rules.
#include "pads.h"

#include <algorithm>
#include <cmath>

namespace host {
namespace {

// Turns gamepad input into key presses and releases, passed to hold_. Events (button, stick) and
// polling (beginReading, read for each pad, endReading) both store a pad's raw state and end in
// update, which compares the wanted keys with those the pad already holds and reports only the
// differences. A pad steers only once it has a key set, and no two pads share one.
bool isDpad(PadButton b) {
    return b == PadButton::Up || b == PadButton::Down || b == PadButton::Left || b == PadButton::Right;
}

uint16_t keyOf(const Steering& set, PadButton d) {
    switch (d) {
    case PadButton::Up:
        return set.up;
    case PadButton::Left:
        return set.left;
    case PadButton::Down:
        return set.down;
    case PadButton::Right:
        return set.right;
    default:
        return 0;
    }
}

} // namespace

Pads::Pad* Pads::find(int32_t id) {
    for (Pad& pad : pads_)
        if (pad.id == id) return &pad;
    return nullptr;
}

bool Pads::known(int32_t id) const {
    return std::any_of(pads_.begin(), pads_.end(), [id](const Pad& p) { return p.id == id; });
}

void Pads::connect(int32_t id, const std::string& name) {
    // A known pad keeps its set and held keys, so read can call this at every poll.
    if (known(id)) return;
    Pad pad;
    pad.id = id;
    pad.name = name;
    pads_.push_back(pad);
}

void Pads::disconnect(int32_t id) {
    Pad* pad = find(id);
    if (!pad) return;
    // Its keys must go up before the pad is forgotten, or they would stay held.
    release(*pad);
    pads_.erase(pads_.begin() + (pad - pads_.data()));
}

void Pads::update(Pad& pad) {
    if (pad.set < 0 || static_cast<size_t>(pad.set) >= controls_.keySets.size()) return;
    PadButton d = PadButton::Other;
    if (!pad.dpad.empty()) {
        // The latest direction pressed wins. Hold Left, then press Up: Up steers; let go of Up and
        // Left steers again.
        d = pad.dpad.back();
    } else if (std::max(std::fabs(pad.x), std::fabs(pad.y)) > stickDeadZone) {
        // The longer axis decides, and a tie goes to the vertical: x -0.9, y 0.4 gives Left.
        d = std::fabs(pad.x) > std::fabs(pad.y) ? (pad.x < 0 ? PadButton::Left : PadButton::Right)
                                                : (pad.y < 0 ? PadButton::Up : PadButton::Down);
    }
    const uint16_t direction = keyOf(controls_.keySets[static_cast<size_t>(pad.set)], d);
    if (direction != pad.direction) {
        // The old key goes up before the new one goes down, so a pad never holds two directions.
        // Key 0 means none.
        if (pad.direction && hold_) hold_(pad.direction, false);
        pad.direction = direction;
        if (direction && hold_) hold_(direction, true);
    }
    // Start and Back share one hold: with both down, letting go of one changes nothing.
    const bool ending = pad.startHeld || pad.backHeld;
    if (ending != pad.ending) {
        pad.ending = ending;
        if (controls_.endKey && hold_) hold_(controls_.endKey, ending);
    }
}

void Pads::release(Pad& pad) {
    if (pad.direction && hold_) hold_(pad.direction, false);
    if (pad.ending && controls_.endKey && hold_) hold_(controls_.endKey, false);
    pad.direction = 0;
    pad.ending = false;
}

void Pads::releaseAll() {
    for (Pad& pad : pads_) {
        release(pad);
        // The raw state is cleared as well, or the next update would press the same keys again.
        pad.dpad.clear();
        pad.x = pad.y = 0;
        pad.startHeld = pad.backHeld = false;
    }
}

void Pads::button(int32_t id, PadButton button, bool pressed) {
    Pad* pad = find(id);
    if (!pad) return;
    if (pressed) takeFreeSet(*pad);
    if (isDpad(button)) {
        // Removing it first keeps each direction in the list once, and a new press moves it to the
        // end.
        pad->dpad.erase(std::remove(pad->dpad.begin(), pad->dpad.end(), button), pad->dpad.end());
        if (pressed) pad->dpad.push_back(button);
    } else if (button == PadButton::Start) {
        pad->startHeld = pressed;
    } else if (button == PadButton::Back) {
        pad->backHeld = pressed;
    }
    update(*pad);
}

bool Pads::setTaken(int set) const {
    return std::any_of(pads_.begin(), pads_.end(), [set](const Pad& p) { return p.set == set; });
}

void Pads::takeFreeSet(Pad& pad) {
    // Takes the lowest free set and stops. With every set taken, the pad stays at -1 and steers
    // nothing.
    for (size_t set = 0; set < controls_.keySets.size() && pad.set < 0; ++set)
        if (!setTaken(static_cast<int>(set))) pad.set = static_cast<int>(set);
}

void Pads::beginReading() {
    for (Pad& pad : pads_)
        pad.seen = false;
}

void Pads::read(int32_t id, const std::string& name, const State& state, int earlierSet) {
    connect(id, name);
    Pad& pad = *find(id);
    pad.seen = true;
    pad.read = state;
    pad.earlierSet = earlierSet;
}

void Pads::endReading() {
    // Earlier sets are given back in a pass of their own, before a pressed button can claim one.
    // If pad A presses while pad B had set 0, B gets 0 and A the next free set, whichever is
    // listed first.
    for (Pad& pad : pads_)
        if (pad.seen && pad.set < 0 && pad.earlierSet >= 0 &&
            static_cast<size_t>(pad.earlierSet) < controls_.keySets.size() && !setTaken(pad.earlierSet))
            pad.set = pad.earlierSet;
    for (Pad& pad : pads_) {
        if (!pad.seen) continue;
        const State& state = pad.read;
        if (state.anyButton) takeFreeSet(pad);
        const std::pair<PadButton, bool> dpad[] = {{PadButton::Up, state.up},
                                                   {PadButton::Down, state.down},
                                                   {PadButton::Left, state.left},
                                                   {PadButton::Right, state.right}};
        // A poll tells no order of presses, so directions new in the same poll are added in this
        // table's order: Up and Right together steer Right.
        for (const auto& [button, held] : dpad) {
            const bool was = std::find(pad.dpad.begin(), pad.dpad.end(), button) != pad.dpad.end();
            if (held && !was) pad.dpad.push_back(button);
            if (!held && was)
                pad.dpad.erase(std::remove(pad.dpad.begin(), pad.dpad.end(), button), pad.dpad.end());
        }
        pad.startHeld = state.start;
        pad.backHeld = state.back;
        pad.x = state.x;
        pad.y = state.y;
        update(pad);
    }
    // Pads not read since beginReading are gone. Disconnecting moves the next pad into slot i, so
    // i stays.
    for (size_t i = 0; i < pads_.size();)
        if (pads_[i].seen) {
            ++i;
        } else {
            disconnect(pads_[i].id);
        }
}

int Pads::setOf(int32_t id) const {
    for (const Pad& pad : pads_)
        if (pad.id == id) return pad.set;
    return -1;
}

void Pads::stick(int32_t id, float x, float y) {
    Pad* pad = find(id);
    if (!pad) return;
    pad->x = x;
    pad->y = y;
    update(*pad);
}

void Pads::stickX(int32_t id, float x) {
    // The other axis keeps its last value, as update needs both to choose a direction.
    if (const Pad* pad = find(id)) stick(id, x, pad->y);
}

void Pads::stickY(int32_t id, float y) {
    if (const Pad* pad = find(id)) stick(id, pad->x, y);
}

std::string Pads::steering() const {
    std::string text;
    // Going by set lists the pads in set order, not in order of connection; the number shown is
    // the set's, from 1.
    for (size_t set = 0; set < controls_.keySets.size(); ++set)
        for (const Pad& pad : pads_)
            if (pad.set == static_cast<int>(set)) {
                if (!text.empty()) text += "; ";
                const char* name = controls_.keySets[set].name;
                text += "Pad " + std::to_string(set + 1) + ": " + (name ? name : "key set") + ", " + pad.name;
            }
    return text;
}

} // namespace host
