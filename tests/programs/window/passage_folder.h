// A folder with the build's figures on a playfield of one passage, for the window's tests.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "pi1_codec.h"
#include "support.h"

namespace window_tests {

// The build's figures on a playfield of one passage: the top row of cells, and the right-hand column down
// to the second figure's corner. Walls stop the figures where they are steered, whatever the timing of
// the keys: the second goes up to the top, then both walk the top row towards each other, and since both
// stand on the same row on the 10-pixel grid they must come face to face 20 pixels apart.
struct PassageFolder {
    testing_support::ScratchDir dir;
    PassageFolder() {
        std::filesystem::copy_file(std::string(FTF_DATA_DIR) + "/a_sprita.pi1", dir.file("a_sprita.pi1"));
        pi1::Picture garden;
        if (!pi1::decode(testing_support::readBytes(std::string(FTF_DATA_DIR) + "/a_ringen.pi1"), garden))
            throw std::runtime_error("the build's playfield is too short");
        pi1::Picture passage = garden;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 320; ++x) {
                const bool floor = (y >= 10 && y <= 30 && x >= 10 && x <= 300) ||
                                   (x >= 280 && x <= 300 && y >= 10 && y <= 180);
                passage.pixels[static_cast<size_t>(y * 320 + x)] = floor ? 0 : 1;
            }
        testing_support::writePicture(dir.file("a_ringen.pi1"), passage);
    }
};

} // namespace window_tests
