// facetoface: the game in a window, with the keyboard of the machine it runs on, in real time.
// The pictures "a_sprita.pi1" and "a_ringen.pi1" are read from the current directory. The command line
// is the window's, never the game's: with no arguments this is exactly the game.
//
// --record FILE keeps the game as a replay script and --trace FILE writes the replay tool's trace, both
// on the replay tool's clock. Both files are opened before the window: one that cannot be written ends
// the program with status 73 before anything shows.
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

#include "command_line.h"
#include "controls.h"
#include "game.h"
#include "output_file.h"
#include "pictures_guard.h"
#include "recorder.h"
#include "run_time.h"
#include "sdl_host.h"
#include "trace.h"

namespace {

host::WindowOptions windowOptions;
std::string recordPath, tracePath;
host::RecordingHost recorder;
trace::TraceFile traceFile;

// "facetoface 1.2.0, recorded 2026-05-01 18:30:00 UTC"
std::string recordingComment() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char date[32] = "an unknown date";
    if (gmtime_r(&now, &utc)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return std::string("facetoface ") + cli::version() + ", recorded " + date;
}

// Opens the recording and the trace; false once a message has said why one cannot be written.
bool openKeptFiles() {
    const std::vector<guard::KeptFile> pictures = guard::pictures();
    const auto refuse = [](const char* kind, const std::string& path, const std::string& why) {
        std::fprintf(stderr, "facetoface: cannot write %s%s%s: %s\n", kind, path.empty() ? "" : " ",
                     path.c_str(), why.c_str());
        return false;
    };
    // The sign-off line would land on a picture opened as standard output.
    if (const std::string what = guard::overwrites("-", pictures); !what.empty())
        return refuse("standard output", "", "it is " + what);
    for (const auto& [kind, path] : {std::pair{"recording", recordPath}, std::pair{"trace", tracePath}}) {
        if (path.empty()) continue;
        if (const std::string what = guard::overwrites(path, pictures); !what.empty())
            return refuse(kind, path, "it is " + what);
    }
    // Both are put in place as the game starts, the trace last: one name for both would lose the recording.
    if (!recordPath.empty() && !tracePath.empty() && files::sameTarget(recordPath, tracePath))
        return refuse("trace", tracePath, "it is the recording");
    // A named pipe no program reads yet is waited on, as any writer to it would, but not in silence.
    const auto waitingFor = [](const char* kind, const std::string& path) {
        return [kind, path] {
            std::fprintf(stderr, "facetoface: the %s %s is a named pipe: waiting for a program to read it\n",
                         kind, path.c_str());
        };
    };
    std::string error;
    if (!recordPath.empty() &&
        !recorder.record(recordPath, recordingComment(), error, waitingFor("recording", recordPath)))
        return refuse("recording", recordPath, error);
    if (!tracePath.empty() && !traceFile.open(tracePath, true, error, waitingFor("trace", tracePath)))
        return refuse("trace", tracePath, error);
    return true;
}

cli::CommandLine commandLine() {
    cli::CommandLine line;
    line.program = "facetoface";
    line.about = "Plays Face to Face, a game for two at one keyboard, in a window. The pictures\n"
                 "a_sprita.pi1 and a_ringen.pi1 are read from the current folder.\n";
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
             " (3 by default); never larger than the screen: cut down to the largest that fits",
         [](const std::string& value) {
             const bool digitsOnly = !value.empty() && value.size() <= 2 &&
                                     value.find_first_not_of("0123456789") == std::string::npos;
             const int n = digitsOnly ? std::stoi(value) : 0;
             if (n < 1 || n > host::maxWindowScale)
                 return "--scale wants a whole number from 1 to " + std::to_string(host::maxWindowScale) +
                        ", got \"" + value + "\"";
             windowOptions.scale = n;
             return std::string();
         }},
        {"--integer", "",
         "scale by whole numbers only, the window sized as near to 4:3 as that allows (960x800 at scale "
         "3), black bars around in fullscreen",
         flag(windowOptions.integer)},
        {"--record", "FILE", "keep the game in FILE as a script for facetoface-replay",
         [](const std::string& value) {
             if (value.empty()) return std::string("--record needs a file name");
             recordPath = value;
             return std::string();
         }},
        {"--trace", "FILE", "write facetoface-replay's trace of the game to FILE",
         [](const std::string& value) {
             if (value.empty()) return std::string("--trace needs a file name");
             tracePath = value;
             return std::string();
         }},
    };
    line.more = "Keys:\n"
                "  W A S D            steer the figure wearing the gold crown\n"
                "  arrow keys         steer the figure wearing the green cap (keypad 8 4 6 2 too)\n"
                "  Esc (hold)         end the game; closing the window does the same\n"
                "  Alt+Enter, F11     fullscreen and back\n"
                "\n"
                "Exit status: 0 after Esc or closing the window; 1 no window could be opened, or it\n"
                "was destroyed; 64 bad usage; 73 the recording or the trace cannot be written; 255\n"
                "interrupted (Ctrl-C, SIGTERM, SIGHUP); a picture that cannot be read ends the game\n"
                "with \"Runtime error NNN at SSSS:OOOO.\" and NNN as status: 2 file not found, 3 path\n"
                "not found, 4 no file handle free, 5 access denied, 100 file too short, 101 disk full,\n"
                "150-162 device error, 203 out of memory.\n";
    return line;
}

} // namespace

int main(int argc, char** argv) {
    catchBreakSignals(files::removeUnfinished);
    holdClosedStandardHandles();
    commandLine().parse(argc, argv);
    if (!openKeptFiles()) return 73;
    static std::unique_ptr<host::SdlHost> window = host::SdlHost::open(windowOptions, controls::forHosts());
    if (!window) return 1;
    if (recordPath.empty() && tracePath.empty()) {
        startRunTime(*window);
    } else {
        recorder.wrap(*window);
        recorder.onWaitBegins = [](uint64_t replay_us, uint32_t wait_us) {
            if (traceFile.isOpen()) traceFile.waitBegins(replay_us, wait_us);
        };
        recorder.onFinish = [](int, bool recorded) {
            bool written = recorded;
            if (!recorded)
                std::fprintf(stderr, "facetoface: cannot write recording %s: %s\n", recordPath.c_str(),
                             recorder.failure().c_str());
            if (traceFile.isOpen() && !traceFile.close()) {
                std::fprintf(stderr, "facetoface: cannot write trace %s: %s\n", tracePath.c_str(),
                             traceFile.failure().c_str());
                written = false;
            }
            if (!written) _exit(73);
        };
        startRunTime(recorder);
    }
    runGame();
}
