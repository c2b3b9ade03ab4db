// facetoface-replay: the game on the script host, in the current directory, with the program's own
// standard output and exit status. The virtual clock starts at 0 and moves only in waits.
//   facetoface-replay [--trace FILE] [--heap BYTES] [--gif OUT.gif [--scale N]] SCRIPT   (and --help,
//   --version)
// Status 64: bad usage or a malformed script line; 66: the script cannot be read; 73: a trace, shot or
// GIF file cannot be written; 124: still running 60 s of virtual time after the last event.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "command_line.h"
#include "game.h"
#include "gif_movie.h"
#include "output_file.h"
#include "png_shot.h"
#include "run_time.h"
#include "script.h"
#include "trace.h"

namespace {

constexpr uint64_t maxHeap_bytes = 1u << 30;

trace::TraceFile traceFile;
files::OutputFile gifFile;
std::unique_ptr<replay::GifMovie> movie;

// The files a run reads, and its trace, must come through it whole: no trace or shot may take their place.
// They are told by device and inode, whatever the names.
struct KeptFile {
    std::string path, what;
};
std::vector<KeptFile> keptFiles;

// What a trace or shot at `path` would overwrite, or "" if nothing of the run's own.
std::string overwrites(const std::string& path) {
    // "-" is a file of that name to the replay, not standard output.
    const auto asFile = [](const std::string& p) { return p == "-" ? std::string("./-") : p; };
    for (const KeptFile& kept : keptFiles)
        if (files::sameFile(asFile(path), asFile(kept.path))) return kept.what;
    return "";
}

} // namespace

int main(int argc, char** argv) {
    catchBreakSignals(files::removeUnfinished);
    holdClosedStandardHandles();
    std::string tracePath, gifPath;
    uint32_t heap_bytes = defaultHeap_bytes;
    int gifScale = 0;
    cli::CommandLine line;
    line.program = "facetoface-replay";
    line.operands = "SCRIPT";
    line.minOperands = line.maxOperands = 1;
    line.about = "Runs Face to Face on a script of timed keyboard events, in virtual time, in the current\n"
                 "folder (where it reads a_sprita.pi1 and a_ringen.pi1), with the game's own standard\n"
                 "output and exit status.\n";
    line.options = {
        {"--trace", "FILE", "write one JSON line of the figures' state as each wait begins",
         [&](const std::string& value) {
             tracePath = value;
             return std::string();
         }},
        {"--heap", "BYTES", "the size of the run-time's heap (655360 by default)",
         [&](const std::string& value) {
             char* end = nullptr;
             errno = 0;
             const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
             const bool digitsOnly = value.find_first_not_of("0123456789") == std::string::npos;
             if (value.empty() || !digitsOnly || *end || errno || n > maxHeap_bytes)
                 return "--heap wants a number of bytes up to 1073741824, got \"" + value + "\"";
             heap_bytes = static_cast<uint32_t>(n);
             return std::string();
         }},
        {"--gif", "OUT.gif", "write the run as an animated GIF, one frame for each change of the display",
         [&](const std::string& value) {
             if (value.empty()) return std::string("--gif needs a file name");
             gifPath = value;
             return std::string();
         }},
        {"--scale", "N", "draw the GIF N times as large (1 to 4), in the window's 4:3 shape",
         [&](const std::string& value) {
             if (value.size() != 1 || value[0] < '0' + replay::gifMinScale ||
                 value[0] > '0' + replay::gifMaxScale)
                 return "--scale wants 1, 2, 3 or 4, got \"" + value + "\"";
             gifScale = value[0] - '0';
             return std::string();
         }},
    };
    line.more = "Script lines: MS down|up KEY, MS byte HH, MS shot FILE.png; # starts a comment.\n"
                "\n"
                "Exit status: the game's own (0 after Esc, or a failure's code); 64 bad usage or a\n"
                "malformed script line; 66 the script cannot be read; 73 a trace, shot or GIF file cannot\n"
                "be written; 124 still running 60 s of virtual time after the last event.\n";
    const std::string scriptPath = line.parse(argc, argv).front();
    if (gifScale && gifPath.empty()) {
        std::fprintf(stderr, "facetoface-replay: --scale is for --gif\n%s\n", line.usageLine().c_str());
        return 64;
    }

    std::ifstream scriptFile(scriptPath);
    if (!scriptFile) {
        std::fprintf(stderr, "facetoface-replay: cannot read %s: %s\n", scriptPath.c_str(),
                     std::strerror(errno));
        return 66;
    }
    replay::ParseResult script = replay::parseScript(scriptFile);
    // A script that opens but cannot be read (a directory, say) is not a malformed one.
    if (scriptFile.bad()) {
        std::fprintf(stderr, "facetoface-replay: cannot read %s\n", scriptPath.c_str());
        return 66;
    }
    if (script.errorLine) {
        std::fprintf(stderr, "facetoface-replay: %s:%d: %s\n", scriptPath.c_str(), script.errorLine,
                     script.error.c_str());
        return 64;
    }

    uint64_t lastEvent_us = 0;
    for (const auto& e : script.events)
        lastEvent_us = std::max(lastEvent_us, e.time_us);

    keptFiles = {{"a_sprita.pi1", "the sprite sheet a_sprita.pi1"},
                 {"a_ringen.pi1", "the playfield a_ringen.pi1"},
                 {scriptPath, "the script"}};
    const auto refuse = [](const char* kind, const std::string& path, const std::string& what) {
        std::fprintf(stderr, "facetoface-replay: cannot write %s %s: it is %s\n", kind, path.c_str(),
                     what.c_str());
        return 73;
    };
    if (!tracePath.empty())
        if (const std::string what = overwrites(tracePath); !what.empty())
            return refuse("trace", tracePath, what);
    // "-" is a file of that name here too: standard output is the game's.
    if (gifPath == "-") gifPath = "./-";
    if (!gifPath.empty())
        if (const std::string what = overwrites(gifPath); !what.empty()) return refuse("GIF", gifPath, what);
    for (const auto& e : script.events)
        if (e.kind == host::ScriptEvent::Shot)
            if (const std::string what = overwrites(e.path); !what.empty())
                return refuse("shot", e.path, what);
    // The GIF takes its name only as the run ends: a trace or shot of that name would be lost under it.
    const auto namesTheGif = [&gifPath](const std::string& path) {
        const std::string file = path == "-" ? std::string("./-") : path;
        return !gifPath.empty() && (file == gifPath || files::sameFile(file, gifPath));
    };
    if (namesTheGif(tracePath)) return refuse("trace", tracePath, "the GIF");
    for (const auto& e : script.events)
        if (e.kind == host::ScriptEvent::Shot && namesTheGif(e.path))
            return refuse("shot", e.path, "the GIF");

    // The GIF's place is taken at once, so that a place that cannot be written is known before the run.
    if (!gifPath.empty()) {
        std::string error;
        if (!gifFile.open(gifPath, error)) {
            std::fprintf(stderr, "facetoface-replay: cannot write GIF %s: %s\n", gifPath.c_str(),
                         error.c_str());
            return 73;
        }
        movie = std::make_unique<replay::GifMovie>(gifScale ? gifScale : 1,
                                                   [](const uint8_t* bytes, size_t size, std::string& why) {
                                                       return gifFile.write(bytes, size, why);
                                                   });
    }
    if (!tracePath.empty()) {
        std::string error;
        if (!traceFile.open(tracePath, false, error)) {
            std::fprintf(stderr, "facetoface-replay: cannot write trace %s: %s\n", tracePath.c_str(),
                         error.c_str());
            return 73;
        }
    }

    static host::ScriptHost host(std::move(script.events));
    if (!tracePath.empty()) keptFiles.push_back({tracePath, "the trace"});
    // Checked again as each shot is taken: a link may have been pointed elsewhere since.
    host.writeShot = [](const host::Display& display, const std::string& path, std::string& error) {
        if (const std::string what = overwrites(path); !what.empty()) {
            error = "it is " + what;
            return false;
        }
        return replay::writeShot(display, path, error);
    };
    host.onWaitBegins = [](uint64_t now_us, uint32_t wait_us) {
        if (traceFile.isOpen()) traceFile.waitBegins(now_us, wait_us);
        if (movie) movie->show(host.display(), now_us);
    };
    host.idleLimit_us = lastEvent_us + replay::idleAllowance_us;
    host.onIdleLimit = [] {
        std::fprintf(stderr, "facetoface-replay: still running 60 s of virtual time after the last event\n");
    };
    host.onFinish = [tracePath, gifPath](int status) {
        bool written = true;
        if (traceFile.isOpen() && !traceFile.close()) {
            std::fprintf(stderr, "facetoface-replay: cannot write trace %s\n", tracePath.c_str());
            written = false;
        }
        // An interrupted replay leaves no picture of itself.
        if (movie && status != 255) {
            std::string error;
            if (!movie->finish(host.display(), host.now_us(), error) || !gifFile.commit(error)) {
                std::fprintf(stderr, "facetoface-replay: cannot write GIF %s: %s\n", gifPath.c_str(),
                             error.c_str());
                written = false;
            }
        }
        gifFile.discard();
        if (!written) _exit(73);
    };
    startRunTime(host, heap_bytes);
    runGame();
}
