// Writes the page's key_sets.js: the keys of each key set and the key that ends the game, by the
// browser's names of them, from the game's controls, so that the page's pads and gamepads hold exactly
// the keys the window and online play steer with. Run by the build: key_sets OUTPUT_FILE.
#include <cstdio>
#include <string>
#include <vector>

#include "controls.h"
#include "keys.h"

namespace {

std::string quoted(uint16_t usage) {
    return "'" + host::keyCodeOfUsage(usage) + "'";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: key_sets OUTPUT_FILE\n");
        return 64;
    }
    std::string text =
        "// Written by the build from the game's controls (programs/page/key_sets.cpp): each key set's\n"
        "// names and keys, in the order pads take them, and the key that ends the game, by the browser's\n"
        "// names of them (KeyboardEvent.code).\n"
        "export const keySetKeys = [\n";
    for (const host::Steering& set : controls::keySets) {
        for (const uint16_t usage : {set.up, set.left, set.down, set.right, controls::endKey})
            if (host::keyCodeOfUsage(usage).empty()) {
                std::fprintf(stderr, "key_sets: no browser name for the key of usage %u\n", usage);
                return 1;
            }
        text += "  { name: '" + std::string(set.name) + "', short: '" + set.shortName +
                "', up: " + quoted(set.up) + ", left: " + quoted(set.left) + ", down: " + quoted(set.down) +
                ", right: " + quoted(set.right) + " },\n";
    }
    text += "];\nexport const endKey = " + quoted(controls::endKey) + ";\n";
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "key_sets: %s could not be written\n", argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
