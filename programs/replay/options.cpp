// The replay's command line.
#include "options.h"

#include <cerrno>
#include <cstdlib>

#include "command_line.h"
#include "gif_movie.h"
#include "layout.h"
#include "run_time.h"
#include "shown_name.h"

namespace replay {

namespace {
// 1 GiB still fits the 32 bits of heap_bytes, so the cast after the check loses nothing. The
// refusal message spells the same number out and must change with it.
constexpr uint64_t maxHeap_bytes = 1u << 30;
}

// Each option's function stores its value straight into `options` and returns an empty string, or
// returns the message that refuses the value.
void parseCommandLine(int argc, const char* const* argv, Options& options) {
    options.heap_bytes = defaultHeap_bytes;
    cli::CommandLine line;
    line.program = "facetoface-replay";
    line.operands = "SCRIPT";
    // Exactly one operand: this is what lets the end of the function take front() without a test.
    line.minOperands = line.maxOperands = 1;
    line.about = std::string("Runs Face to Face on a script of timed keyboard events, in virtual time, with\n"
                             "the pictures ") +
                 layout::spriteSheetFile + " and " + layout::playfieldFile +
                 " of the current folder (installed,\nwith the pictures installed with it where the folder "
                 "does not hold both), and\nwith the game's own standard output and exit status.\n";
    line.options = {
        {"--trace", "FILE", "write one JSON line of the figures' state as each wait begins",
         [&](const std::string& value) {
             options.tracePath = value;
             return std::string();
         }},
        {"--heap", "BYTES", "the size of the run-time's heap (655360 by default)",
         [&](const std::string& value) {
             char* end = nullptr;
             // strtoull sets errno on overflow but does not clear it on success, so an older error
             // would refuse a good number.
             errno = 0;
             const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
             // strtoull by itself would take leading spaces and a sign, so " 12" and "+12" are
             // refused here.
             const bool digitsOnly = value.find_first_not_of("0123456789") == std::string::npos;
             if (value.empty() || !digitsOnly || *end || errno || n > maxHeap_bytes)
                 return "--heap wants a number of bytes up to 1073741824, got " + text::quoted(value);
             options.heap_bytes = static_cast<uint32_t>(n);
             return std::string();
         }},
        {"--gif", "OUT.gif", "write the run as an animated GIF, one frame for each change of the display",
         [&](const std::string& value) {
             // An empty gifPath means that no GIF was asked for, so an empty name cannot be let
             // through as a value.
             if (value.empty()) return std::string("--gif needs a file name");
             options.gifPath = value;
             return std::string();
         }},
        {"--scale", "N", "draw the GIF N times as large (1 to 4), in the window's 4:3 shape",
         [&](const std::string& value) {
             // One character only, so "03" and "10" are refused; "3" gives '3' - '0' = 3.
             if (value.size() != 1 || value[0] < '0' + gifMinScale || value[0] > '0' + gifMaxScale)
                 return "--scale wants 1, 2, 3 or 4, got " + text::quoted(value);
             options.gifScale = value[0] - '0';
             return std::string();
         }},
    };
    line.within = {{"--scale", "--gif"}};
    line.more = "Script lines: MS down|up KEY, MS byte HH, MS shot FILE.png; # starts a comment.\n"
                "\n"
                "Exit status: the game's own (0 after Esc, or a failure's code); 64 bad usage or a\n"
                "malformed script line; 66 the script cannot be read; 73 a trace, shot or GIF file cannot\n"
                "be written; 124 still running 60 s of virtual time after the last event.\n";
    options.scriptPath = line.parse(argc, argv).front();
    // Tested only after the whole line is read, since --scale may come before --gif. A gifScale of
    // 0 means it was not given.
    if (options.gifScale && options.gifPath.empty()) line.refuse("--scale is for --gif");
}

} // namespace replay
