// facetoface-replay: the game on the script host, in the current directory, with the program's own
// standard output and exit status. The virtual clock starts at 0 and moves only in waits. An installed
// replay run in a folder without both pictures plays the pictures installed with it, as the facetoface
// launcher does: from a copy in a private folder (the game opens its pictures for reading and writing),
// its own files still named from the folder it was started in.
//   facetoface-replay [--trace FILE] [--heap BYTES] [--gif OUT.gif [--scale N]] SCRIPT   (and --help,
//   --version)
// Status 64: bad usage or a malformed script line; 66: the script cannot be read; 73: a trace, shot or
// GIF file cannot be written; 124: still running 60 s of virtual time after the last event.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "command_line.h"
#include "game.h"
#include "gif_movie.h"
#include "layout.h"
#include "output_file.h"
#include "pictures_guard.h"
#include "png_shot.h"
#include "run_time.h"
#include "script.h"
#include "shown_name.h"
#include "trace.h"

namespace {

constexpr uint64_t maxHeap_bytes = 1u << 30;
// A script from a pipe is held whole, and so is bounded: a million events, where an hour of play records
// some tens of thousands.
constexpr size_t maxPipedEvents = size_t{1} << 20;

trace::TraceFile traceFile;
files::OutputFile gifFile;
std::unique_ptr<replay::GifMovie> movie;

// The files a run reads, and its trace, must come through it whole: no trace or shot may take their place.
std::vector<guard::KeptFile> keptFiles;

// "-" is a file of that name to the replay, not standard output.
std::string asFile(const std::string& path) {
    return path == "-" ? std::string("./-") : path;
}

// What a trace or shot at `path` would overwrite, or "" if nothing of the run's own.
std::string overwrites(const std::string& path) {
    return guard::overwrites(asFile(path), keptFiles);
}

namespace fs = std::filesystem;

const char* const pictureNames[] = {layout::spriteSheetFile, layout::playfieldFile};

// The folder the replay was started in, when it runs the game in a private copy of the installed
// pictures instead; empty when it runs where it was started.
std::string startFolder;
std::string privateFolder;

// A file the player named, from the folder the replay was started in.
std::string fromStart(const std::string& path) {
    return startFolder.empty() || path.empty() || path[0] == '/' ? path : startFolder + "/" + path;
}

// The pictures installed beside this program: share/games/facetoface from a game's games/ folder,
// share/facetoface from bin/. Empty when there are none (a build tree, say).
std::string installedPictures() {
    std::error_code error;
    const fs::path prefix = fs::read_symlink("/proc/self/exe", error).parent_path().parent_path();
    if (error) return "";
    for (const char* folder : {"share/games/facetoface", "share/facetoface"}) {
        const fs::path pictures = prefix / folder;
        if (fs::is_regular_file(pictures / pictureNames[0], error) &&
            fs::is_regular_file(pictures / pictureNames[1], error))
            return pictures.string();
    }
    return "";
}

void removePrivateFolder() {
    if (privateFolder.empty()) return;
    for (const char* name : pictureNames)
        unlink((privateFolder + "/" + name).c_str());
    rmdir(privateFolder.c_str());
    privateFolder.clear();
}

// Copies the installed pictures into a fresh folder of this user's and makes it the current one.
bool enterPrivateCopy(const std::string& installed, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/facetoface-replay-XXXXXX";
    if (!mkdtemp(folder.data())) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    privateFolder = folder;
    std::error_code copyError;
    for (const char* name : pictureNames) {
        const fs::path copy = fs::path(folder) / name;
        if (!fs::copy_file(fs::path(installed) / name, copy, copyError)) break;
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, copyError);
        if (copyError) break;
    }
    if (copyError || chdir(folder.c_str()) != 0) {
        error = "cannot copy the pictures from " + installed + " into " + folder + ": " +
                (copyError ? copyError.message() : std::strerror(errno));
        removePrivateFolder();
        return false;
    }
    return true;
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
    line.about = "Runs Face to Face on a script of timed keyboard events, in virtual time, with\n"
                 "the pictures a_sprita.pi1 and a_ringen.pi1 of the current folder (installed,\n"
                 "with the pictures installed with it where the folder does not hold both), and\n"
                 "with the game's own standard output and exit status.\n";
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
                 return "--heap wants a number of bytes up to 1073741824, got " + text::quoted(value);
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
                 return "--scale wants 1, 2, 3 or 4, got " + text::quoted(value);
             gifScale = value[0] - '0';
             return std::string();
         }},
    };
    line.within = {{"--scale", "--gif"}};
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

    static std::ifstream scriptFile(scriptPath);
    static const std::string scriptName = replay::shownName(scriptPath);
    if (!scriptFile) {
        std::fprintf(stderr, "facetoface-replay: cannot read %s: %s\n", scriptName.c_str(),
                     std::strerror(errno));
        return 66;
    }
    struct stat scriptStatus {};
    const bool scriptStatted = stat(scriptPath.c_str(), &scriptStatus) == 0;
    if (scriptStatted && S_ISDIR(scriptStatus.st_mode)) {
        std::fprintf(stderr, "facetoface-replay: cannot read %s: it is a folder\n", scriptName.c_str());
        return 66;
    }

    std::string installed;
    std::error_code here;
    if (!fs::is_regular_file(pictureNames[0], here) || !fs::is_regular_file(pictureNames[1], here)) {
        installed = installedPictures();
        if (!installed.empty()) {
            std::error_code error;
            startFolder = fs::current_path(error).string();
            if (error) installed.clear();
        }
        // One picture of a player's own without the other is not played, and would go unnoticed.
        for (const char* name : pictureNames)
            if (!installed.empty() && fs::is_regular_file(name, here))
                std::fprintf(stderr,
                             "facetoface-replay: this folder holds %s but not the other picture: playing the "
                             "installed pictures\n",
                             name);
    }

    keptFiles = guard::pictures();
    keptFiles.push_back({asFile(scriptPath), "the script"});
    const auto refuse = [](const char* kind, const std::string& path, const std::string& what) {
        std::fprintf(stderr, "facetoface-replay: cannot write %s%s%s: it is %s\n", kind,
                     path.empty() ? "" : " ", replay::shownName(path).c_str(), what.c_str());
        return 73;
    };
    // The sign-off line would land on a picture, or the script, opened as standard output.
    for (const guard::KeptFile& kept : keptFiles)
        if (files::sameFile("-", kept.path)) return refuse("standard output", "", kept.what);
    if (!tracePath.empty())
        if (const std::string what = overwrites(tracePath); !what.empty())
            return refuse("trace", tracePath, what);
    // "-" is a file of that name here too: standard output is the game's.
    if (gifPath == "-") gifPath = "./-";
    if (!gifPath.empty())
        if (const std::string what = overwrites(gifPath); !what.empty()) return refuse("GIF", gifPath, what);
    // The GIF takes its name only as the run ends: a trace or shot of that name would be lost under it.
    static const auto namesTheGif = [gifPath](const std::string& path) {
        const std::string file = path == "-" ? std::string("./-") : path;
        return !gifPath.empty() && (file == gifPath || files::sameTarget(file, gifPath));
    };
    if (namesTheGif(tracePath)) return refuse("trace", tracePath, "the GIF");
    // What a shot would overwrite, or "".
    static const auto shotOverwrites = [](const std::string& path) {
        const std::string what = overwrites(path);
        return what.empty() && namesTheGif(path) ? std::string("the GIF") : what;
    };
    // The same, asked before the run, when the trace is not in its place yet (or an older one is, which
    // the run would replace): a shot of the trace's name is refused then, not once the trace is there.
    const auto shotRefused = [&tracePath](const std::string& path) {
        const std::string what = shotOverwrites(path);
        if (what.empty() && !tracePath.empty() && files::sameTarget(asFile(path), asFile(tracePath)))
            return std::string("the trace");
        return what;
    };

    // The script is read as it plays, an event at a time, so that its length costs no memory. One in a
    // file is read through once before, so that a malformed line or a shot over a kept file is refused
    // before anything runs; one from a pipe can be read only once, and is held whole, up to a bound.
    static uint64_t lastEvent_us = 0;
    const bool readThrough = scriptStatted && S_ISREG(scriptStatus.st_mode);
    if (readThrough) {
        replay::ScriptReader check(scriptFile);
        host::ScriptEvent e;
        while (check.next(e)) {
            lastEvent_us = std::max(lastEvent_us, e.time_us);
            if (e.kind == host::ScriptEvent::Shot)
                if (const std::string what = shotRefused(e.path); !what.empty())
                    return refuse("shot", e.path, what);
        }
        // A script that opens but cannot be read is not a malformed one.
        if (scriptFile.bad()) {
            std::fprintf(stderr, "facetoface-replay: cannot read %s\n", scriptName.c_str());
            return 66;
        }
        if (check.errorLine) {
            std::fprintf(stderr, "facetoface-replay: %s:%llu: %s\n", scriptName.c_str(),
                         static_cast<unsigned long long>(check.errorLine), check.error.c_str());
            return 64;
        }
        scriptFile.clear();
        scriptFile.seekg(0);
    }
    static replay::ScriptReader reader(scriptFile);
    static std::vector<host::ScriptEvent> piped;
    if (!readThrough) {
        host::ScriptEvent e;
        try {
            while (reader.next(e)) {
                if (piped.size() == maxPipedEvents) {
                    std::fprintf(
                        stderr,
                        "facetoface-replay: cannot read %s: a script from a pipe may hold %zu events at "
                        "most (give it as a file for more)\n",
                        scriptName.c_str(), maxPipedEvents);
                    return 66;
                }
                lastEvent_us = std::max(lastEvent_us, e.time_us);
                if (e.kind == host::ScriptEvent::Shot)
                    if (const std::string what = shotRefused(e.path); !what.empty())
                        return refuse("shot", e.path, what);
                piped.push_back(std::move(e));
            }
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "facetoface-replay: cannot read %s: not enough memory for its %zu events\n",
                         scriptName.c_str(), piped.size());
            return 66;
        }
        if (scriptFile.bad()) {
            std::fprintf(stderr, "facetoface-replay: cannot read %s\n", scriptName.c_str());
            return 66;
        }
        if (reader.errorLine) {
            std::fprintf(stderr, "facetoface-replay: %s:%llu: %s\n", scriptName.c_str(),
                         static_cast<unsigned long long>(reader.errorLine), reader.error.c_str());
            return 64;
        }
    }

    // A named pipe no program reads yet is waited on, as any writer to it would, but not in silence.
    const auto waitingFor = [](const char* kind, const std::string& path) {
        return [kind, path] {
            std::fprintf(stderr,
                         "facetoface-replay: the %s %s is a named pipe: waiting for a program to read it\n",
                         kind, replay::shownName(path).c_str());
        };
    };
    // The GIF's place is taken at once, so that a place that cannot be written is known before the run.
    if (!gifPath.empty()) {
        std::string error;
        if (!gifFile.open(fromStart(gifPath), error, waitingFor("GIF", gifPath))) {
            std::fprintf(stderr, "facetoface-replay: cannot write GIF %s: %s\n",
                         replay::shownName(gifPath).c_str(), error.c_str());
            return 73;
        }
        movie = std::make_unique<replay::GifMovie>(gifScale ? gifScale : 1,
                                                   [](const uint8_t* bytes, size_t size, std::string& why) {
                                                       return gifFile.write(bytes, size, why);
                                                   });
    }
    if (!tracePath.empty()) {
        std::string error;
        if (!traceFile.open(fromStart(tracePath), false, error, waitingFor("trace", tracePath))) {
            std::fprintf(stderr, "facetoface-replay: cannot write trace %s: %s\n",
                         replay::shownName(tracePath).c_str(), error.c_str());
            return 73;
        }
    }

    if (!installed.empty()) {
        std::string error;
        if (!enterPrivateCopy(installed, error)) {
            std::fprintf(stderr, "facetoface-replay: %s\n", error.c_str());
            return 1;
        }
        keptFiles[2].path = asFile(fromStart(scriptPath));
    }

    static host::ScriptHost host(std::move(piped));
    host.moreEvents = [](host::ScriptEvent& e) {
        if (reader.next(e)) {
            lastEvent_us = std::max(lastEvent_us, e.time_us);
            return true;
        }
        if (scriptFile.bad()) {
            std::fprintf(stderr, "facetoface-replay: cannot read %s\n", scriptName.c_str());
            host.display().endRun(66);
        }
        if (reader.errorLine) {
            std::fprintf(stderr, "facetoface-replay: %s:%llu: %s\n", scriptName.c_str(),
                         static_cast<unsigned long long>(reader.errorLine), reader.error.c_str());
            host.display().endRun(64);
        }
        host.idleLimit_us = lastEvent_us + replay::idleAllowance_us;
        return false;
    };
    if (!tracePath.empty()) keptFiles.push_back({asFile(fromStart(tracePath)), "the trace"});
    // Checked again as each shot is taken: a link may have been pointed elsewhere since.
    host.writeShot = [](const host::Display& display, const std::string& path, std::string& error) {
        if (const std::string what = shotOverwrites(fromStart(path)); !what.empty()) {
            error = "it is " + what;
            return false;
        }
        return replay::writeShot(display, fromStart(path), error);
    };
    host.shotName = replay::shownName;
    host.onWaitBegins = [](uint64_t now_us, uint32_t wait_us) {
        if (traceFile.isOpen()) traceFile.waitBegins(now_us, wait_us);
        if (movie) movie->show(host.display(), now_us);
    };
    host.idleLimit_us = lastEvent_us + replay::idleAllowance_us;
    host.onIdleLimit = [] {
        std::fprintf(stderr, "facetoface-replay: still running 60 s of virtual time after the last event\n");
    };
    host.onFinish = [tracePath, gifPath](int status) {
        removePrivateFolder();
        bool written = true;
        if (traceFile.isOpen() && !traceFile.close()) {
            std::fprintf(stderr, "facetoface-replay: cannot write trace %s: %s\n",
                         replay::shownName(tracePath).c_str(), traceFile.failure().c_str());
            written = false;
        }
        // An interrupted replay leaves no picture of itself.
        if (movie && status != 255) {
            std::string error;
            if (!movie->finish(host.display(), host.now_us(), error) || !gifFile.commit(error)) {
                std::fprintf(stderr, "facetoface-replay: cannot write GIF %s: %s\n",
                             replay::shownName(gifPath).c_str(), error.c_str());
                written = false;
            }
        }
        gifFile.discard();
        if (!written) _exit(73);
    };
    startRunTime(host, heap_bytes);
    runGame();
}
