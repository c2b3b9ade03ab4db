// The replay's command line: the script, and what the run keeps of itself (a trace, a GIF).
#pragma once

#include <cstdint>
#include <string>

namespace replay {

struct Options {
    std::string scriptPath, tracePath, gifPath;
    uint32_t heap_bytes = 0; // the run-time's default until given
    int gifScale = 0;        // 0: not given
};

// Reads the command line into `options`; ends the process on --help, --version and every mistake.
void parseCommandLine(int argc, const char* const* argv, Options& options);

} // namespace replay
