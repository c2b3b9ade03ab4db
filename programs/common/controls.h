// The game's controls, written once for every program: the keys the game reads, by the names replay
// scripts give them, the keys of each key set's four directions, and the key that ends the game. Each
// program hands them to its host (forHosts); the replay scripts name keys from this list. The game itself
// reads their set-1 codes from its keyboard table, as it does on a PC.
#pragma once

#include <cstdint>

#include "host_controls.h"
#include "keys.h"

namespace controls {

struct NamedKey {
    const char* name;
    uint16_t usage;
};

// The keypad's 8, 4, 6 and 2 send the arrows' codes without the E0h prefix: the game steers with either.
inline constexpr NamedKey gameKeys[] = {
    {"esc", host::usage::Escape},  {"w", host::usage::W},         {"a", host::usage::A},
    {"s", host::usage::S},         {"d", host::usage::D},         {"up", host::usage::Up},
    {"down", host::usage::Down},   {"left", host::usage::Left},   {"right", host::usage::Right},
    {"kp8", host::usage::Keypad8}, {"kp2", host::usage::Keypad2}, {"kp4", host::usage::Keypad4},
    {"kp6", host::usage::Keypad6},
};

// In the order pads and seats take them: the first pad and the room's maker steer with the W A S D set,
// the keyboard's left hand; the second pad and the one who joins with the arrows.
inline constexpr host::Steering keySets[] = {
    {host::usage::W, host::usage::S, host::usage::A, host::usage::D, "W A S D set", "W A S D"},
    {host::usage::Up, host::usage::Down, host::usage::Left, host::usage::Right, "arrow set", "arrows"},
};

inline constexpr uint16_t endKey = host::usage::Escape;

// The controls as a host takes them.
const host::Controls& forHosts();

} // namespace controls
