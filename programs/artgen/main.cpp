// artgen: paints the game's two pictures from the readable sources in assets/.
//   artgen ASSETS_DIR OUT_DIR   writes OUT_DIR/a_sprita.pi1 and OUT_DIR/a_ringen.pi1
// The same sources always give the same bytes.
#include <cstdio>

#include "artgen.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: artgen ASSETS_DIR OUT_DIR\n");
        return 2;
    }
    try {
        artgen::generate(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "artgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
