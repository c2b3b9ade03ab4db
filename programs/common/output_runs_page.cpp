// What keeps the outputs of two runs apart, in the web page: nothing. The module is the only run that
// ever sees its files, which live in its own memory and go with the page, so there is no other run's
// temporary to leave alone or to take away, and no other writer to lock out (the browser's flock
// locks nothing anyway). The page links this in the place of output_runs.cpp, whose sweep of a folder,
// names read back and machine's mark would cost the page's module a fifth of its size for nothing.
#include <unistd.h>

#include "output_file.h"
#include "output_runs.h"

namespace files::runs {

// The module's pid, with a mark of no machine: the temporaries keep the shape of every other run's.
std::string ownerPart() {
    return "." + std::to_string(getpid()) + "-00000000.";
}

void removeLeftovers(const std::string&, const std::string&) {}

bool beingWritten(const std::string&) {
    return false;
}

void holdWhileOpen(int) {}

} // namespace files::runs

namespace files {

// No machine's, as in the temporaries' names.
uint32_t ownerMark() {
    return 0;
}

} // namespace files
