// facetoface-replay: the game on the script host, in the current directory, with the program's own
// standard output and exit status. The virtual clock starts at 0 and moves only in waits. An installed
// replay run in a folder without both pictures plays the pictures installed with it, as the facetoface
// launcher does: from a copy in a private folder (the game opens its pictures for reading and writing),
// its own files still named from the folder it was started in.
//   facetoface-replay [--trace FILE] [--heap BYTES] [--gif OUT.gif [--scale N]] SCRIPT   (and --help,
//   --version)
// Status 64: bad usage or a malformed script line; 66: the script cannot be read; 73: a trace, shot or
// GIF file cannot be written; 124: still running 60 s of virtual time after the last event.
//
// options.* reads the command line, script_source.* the script, and replay_run.* is the run: what it
// checks before, and what it is told of as it plays.
#include "output_file.h"
#include "replay_run.h"
#include "run_time.h"

int main(int argc, char** argv) {
    catchBreakSignals(files::removeUnfinished);
    holdClosedStandardHandles();
    static replay::Options options;
    replay::parseCommandLine(argc, argv, options);
    static replay::ReplayRun run(options);
    if (const int status = run.prepare(); status != 0) return status;
    run.play();
}
