// failures_child: a small program over the run-time, drawing and pictures, run by the tests as a child
// process so that failure reports and exit statuses can be seen as the user sees them. It starts the
// run-time on a script host, then obeys its arguments in order:
//
//   heap N              (first only) a heap of N bytes instead of the default
//   work                allocate the 64,000-byte work buffer and select it
//   display             select the display window
//   release             select the display window, then release the work buffer
//   mode13              switch to the 320x200 256-colour mode
//   pixels FILE         loadPicturePixels
//   palette FILE        loadPicturePalette
//   grab X1 Y1 X2 Y2    grabImage from the current surface
//   save                saveScreen
//   alloc N             allocate N bytes
//   files N             allow the process only N open files
//   interrupt           a Ctrl-C arrives
//   references          write a line naming the current surface and the placement target
//
// and at the end writes the line "done" and exits with status 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>

#include "drawing.h"
#include "pictures.h"
#include "run_time.h"
#include "script_host.h"

namespace {

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "failures_child: %s\n", why);
    std::exit(64);
}

long number(int argc, char** argv, int at) {
    if (at >= argc) usage("missing number");
    char* end = nullptr;
    const long n = std::strtol(argv[at], &end, 0);
    if (*end != '\0') usage("not a number");
    return n;
}

const char* text(int argc, char** argv, int at) {
    if (at >= argc) usage("missing file name");
    return argv[at];
}

int16_t coordinate(int argc, char** argv, int at) {
    return static_cast<int16_t>(number(argc, argv, at));
}

const char* surfaceName(Surface surface, Surface workBuffer) {
    if (surface == nullptr) return "none";
    if (surface == DisplayWindow) return "display";
    if (surface == workBuffer) return "work";
    return "other";
}

} // namespace

int main(int argc, char** argv) {
    int at = 1;
    uint32_t heap_bytes = defaultHeap_bytes;
    if (at < argc && std::strcmp(argv[at], "heap") == 0) {
        heap_bytes = static_cast<uint32_t>(number(argc, argv, at + 1));
        at += 2;
    }
    host::ScriptHost host;
    startRunTime(host, heap_bytes);

    Surface workBuffer = nullptr;
    Image* image = nullptr;
    while (at < argc) {
        const char* step = argv[at++];
        if (std::strcmp(step, "work") == 0) {
            workBuffer = static_cast<Surface>(memAllocate(64000));
            selectSurface(workBuffer);
        } else if (std::strcmp(step, "display") == 0) {
            selectSurface(DisplayWindow);
        } else if (std::strcmp(step, "release") == 0) {
            selectSurface(DisplayWindow);
            memRelease(workBuffer, 64000);
        } else if (std::strcmp(step, "mode13") == 0) {
            biosSetVideoMode(0x13);
        } else if (std::strcmp(step, "pixels") == 0) {
            loadPicturePixels(text(argc, argv, at++));
        } else if (std::strcmp(step, "palette") == 0) {
            loadPicturePalette(text(argc, argv, at++));
        } else if (std::strcmp(step, "grab") == 0) {
            grabImage(coordinate(argc, argv, at), coordinate(argc, argv, at + 1),
                      coordinate(argc, argv, at + 2), coordinate(argc, argv, at + 3), image);
            at += 4;
        } else if (std::strcmp(step, "save") == 0) {
            saveScreen(image);
        } else if (std::strcmp(step, "alloc") == 0) {
            memAllocate(static_cast<uint16_t>(number(argc, argv, at++)));
        } else if (std::strcmp(step, "files") == 0) {
            const auto limit = static_cast<rlim_t>(number(argc, argv, at++));
            const rlimit files{limit, limit};
            if (setrlimit(RLIMIT_NOFILE, &files) != 0) usage("cannot limit open files");
        } else if (std::strcmp(step, "interrupt") == 0) {
            std::raise(SIGINT);
        } else if (std::strcmp(step, "references") == 0) {
            const std::string line = std::string("current ") + surfaceName(currentSurface, workBuffer) +
                                     ", placement " + surfaceName(placementTarget, workBuffer);
            dosWriteLine(line.c_str());
        } else {
            usage("unknown step");
        }
    }
    dosWriteLine("done");
    terminate(0);
}
