// What a program tells its host of the game's controls, by key (USB HID usage, as keys.h names them):
// every key the game reads, each key set's four directions (the sets in the order pads and seats take
// them), and the key that ends the game. A host knows
// devices, not the game: with this it knows which of a device's keys are the game's (a page keeps their
// default actions from the browser) and which key a pad's or a finger's direction stands for. Every
// control reaches the machine as the set-1 bytes of the key it stands for, so replays hold.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace host {

// A key set: the keys of its four directions, and its names (the whole one a title or the page's words
// give it, the short one a drawn pad's caption).
struct Steering {
    uint16_t up, down, left, right;
    const char* name = nullptr;
    const char* shortName = nullptr;
};

struct Controls {
    std::span<const uint16_t> keys;
    std::span<const Steering> keySets;
    uint16_t endKey = 0;

    bool isGameKey(uint16_t usage) const { return std::find(keys.begin(), keys.end(), usage) != keys.end(); }
};

} // namespace host
