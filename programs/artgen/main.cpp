// artgen: paints the game's two pictures from the readable sources in assets/.
//   artgen ASSETS_DIR OUT_DIR   writes OUT_DIR/a_sprita.pi1 and OUT_DIR/a_ringen.pi1
// The same sources always give the same bytes. A fault in a source is named with its file and line,
// status 1; a mistake in the command line is named with the usage, status 64.
#include <cstdio>

#include "artgen.h"
#include "command_line.h"
#include "layout.h"
#include "output_file.h"

int main(int argc, char** argv) {
    files::removeUnfinishedOnSignals();
    cli::CommandLine line;
    line.program = "artgen";
    line.operands = "ASSETS_DIR OUT_DIR";
    line.minOperands = line.maxOperands = 2;
    line.about = std::string("Paints ") + layout::spriteSheetFile + " and " + layout::playfieldFile +
                 " into OUT_DIR from the picture sources in ASSETS_DIR\n"
                 "(palette.txt, first.txt, second.txt, playfield.txt).\n";
    const std::vector<std::string> operands = line.parse(argc, argv);
    try {
        artgen::generate(operands[0], operands[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "artgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
