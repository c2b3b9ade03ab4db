// facetoface: the game in a window, with the keyboard of the machine it runs on, in real time.
// The pictures "a_sprita.pi1" and "a_ringen.pi1" are read from the current directory. The command line
// is the window's, never the game's: with no arguments this is exactly the game.
#include <string>

#include "command_line.h"
#include "game.h"
#include "run_time.h"
#include "sdl_host.h"

namespace {

// The option handlers built in commandLine() write into this object while parse() runs, and main
// then hands it to SdlHost::open. Parsing therefore has to finish before the window is opened, and
// the run-time starts only once there is a window to start it on. The object outlives the
// handlers, which keep references to its fields.
host::WindowOptions windowOptions;

cli::CommandLine commandLine() {
    cli::CommandLine line;
    line.program = "facetoface";
    line.about = "Plays Face to Face, a game for two at one keyboard, in a window. The pictures\n"
                 "a_sprita.pi1 and a_ringen.pi1 are read from the current folder.\n";
    // Makes the handler for an option without a value. Handlers answer with an error message, and
    // an empty string means the option was accepted.
    const auto flag = [](bool& option) {
        return [&option](const std::string&) {
            option = true;
            return std::string();
        };
    };
    line.options = {
        {"--fullscreen", "", "start in fullscreen", flag(windowOptions.fullscreen)},
        {"--scale", "N",
         "a window of N times 320x240, N from 1 to " + std::to_string(host::maxWindowScale) +
             " (3 by default, less on a small screen)",
         [](const std::string& value) {
             // Digits only, and at most two of them, so std::stoi can neither throw nor see a sign
             // or a space. Anything else becomes 0 and fails the range test below: "07" gives 7,
             // while "", "+3" and "100" are refused.
             const bool digitsOnly = !value.empty() && value.size() <= 2 &&
                                     value.find_first_not_of("0123456789") == std::string::npos;
             const int n = digitsOnly ? std::stoi(value) : 0;
             if (n < 1 || n > host::maxWindowScale)
                 return "--scale wants a whole number from 1 to " + std::to_string(host::maxWindowScale) +
                        ", got \"" + value + "\"";
             // Stored only after the range test, so a refused value leaves the earlier scale in
             // place.
             windowOptions.scale = n;
             return std::string();
         }},
        {"--integer", "", "scale by whole numbers only, black bars around", flag(windowOptions.integer)},
    };
    line.more = "Keys:\n"
                "  W A S D            steer the figure wearing the gold crown\n"
                "  arrow keys         steer the figure wearing the green cap (keypad 8 4 6 2 too)\n"
                "  Esc (hold)         end the game; closing the window does the same\n"
                "  Alt+Enter, F11     fullscreen and back\n"
                "\n"
                "Exit status: 0 after Esc or closing the window; 1 no window could be opened, or it\n"
                "was destroyed; 64 bad usage; 255 interrupted (Ctrl-C, SIGTERM, SIGHUP); a picture that\n"
                "cannot be read ends the game with \"Runtime error NNN at SSSS:OOOO.\" and NNN as status:\n"
                "2 file not found, 3 path not found, 4 no file handle free, 5 access denied, 100 file\n"
                "too short, 101 disk full, 150-162 device error, 203 out of memory.\n";
    return line;
}

} // namespace

int main(int argc, char** argv) {
    catchBreakSignals();
    holdClosedStandardHandles();
    commandLine().parse(argc, argv);
    // Static because runGame never returns: a local object's destructor would not be reached,
    // while a static one is still destroyed by an ordinary exit.
    static std::unique_ptr<host::SdlHost> window = host::SdlHost::open(windowOptions);
    if (!window) return 1;
    startRunTime(*window);
    runGame();
}
