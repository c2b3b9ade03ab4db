// The soak's random play.
#include "random_play.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <vector>

namespace soak {

// Draws a run of key holds for each key set, then a run of stray bytes, all from one generator,
// merges them by time and writes one event a line. The same seed and length give the same script,
// so a changed order of draws changes every later event.
std::string randomScript(uint32_t seed, uint64_t play_ms) {
    std::mt19937 random(seed);
    const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    struct Line {
        uint64_t ms;
        std::string event;
    };
    std::vector<Line> lines;
    const std::array<std::vector<const char*>, 2> sets = {
        std::vector<const char*>{"w", "a", "s", "d"},
        {"up", "down", "left", "right", "kp8", "kp2", "kp4", "kp6"}};
    for (const auto& keys : sets) {
        uint64_t t = below(1000);
        while (t < play_ms - 5000) {
            const char* key = keys[below(static_cast<uint32_t>(keys.size()))];
            const char* other = below(8) == 0 ? keys[below(static_cast<uint32_t>(keys.size()))] : nullptr;
            // A hold is 20 to 4019 ms and starts over 5000 ms before play_ms, so its releases come
            // before Esc.
            const uint64_t hold = 20 + below(below(4) == 0 ? 4000 : 600);
            lines.push_back({t, std::string("down ") + key});
            if (other) lines.push_back({t + hold / 2, std::string("down ") + other});
            lines.push_back({t + hold, std::string("up ") + key});
            if (other) lines.push_back({t + hold, std::string("up ") + other});
            t += hold + below(below(16) == 0 ? 10000 : 300);
        }
    }
    // A stray byte now and then: anything but Esc's make code, which would end the day early.
    for (uint64_t t = below(20000); t < play_ms - 5000; t += 1000 + below(60000)) {
        uint32_t byte = below(256);
        if (byte == 0x01) byte = 0x81;
        char text[16];
        std::snprintf(text, sizeof text, "byte %02x", byte);
        lines.push_back({t, text});
    }
    // Stable, because a gap of 0 puts a key's release and the next press in the same millisecond:
    // sorted the other way round, the new hold would be released at once.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.ms < b.ms; });
    std::string script;
    for (const Line& l : lines)
        script += std::to_string(l.ms) + " " + l.event + "\n";
    return script + std::to_string(play_ms) + " down esc\n";
}

} // namespace soak
