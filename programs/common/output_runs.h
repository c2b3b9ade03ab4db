// What keeps the outputs of two runs apart, for the output files (output_file.cpp) alone. On a desktop
// many runs, of this user's and of others', on this machine and others, may write into one folder: a
// temporary file's name says which run made it, the next run writing that name removes those of runs
// that are gone, and a file stays locked (flock) while it is written, so that a second run finds it
// taken. In the web page the module is the only run there is, and its files are in its own memory,
// seen by nothing else and gone with the page: none of this has anything to do there, and the page
// links output_runs_page.cpp, which does nothing, in the place of output_runs.cpp.
#pragma once

#include <cstddef>
#include <string>

namespace files::runs {

// The random part of a temporary's name: ".NAME.PID-MARK.XXXXXX".
constexpr size_t randomPart_bytes = 6;

// ".PID-MARK.": the run's own part of its temporaries' names.
std::string ownerPart();

// Removes the temporaries beginning with `prefix` ("." NAME ".") in `directory` that runs now gone left.
void removeLeftovers(const std::string& directory, const std::string& prefix);

// True when another run is writing the file at `path` now.
bool beingWritten(const std::string& path);

// Marks the file open on `fd` as being written by this run, for as long as it is open.
void holdWhileOpen(int fd);

} // namespace files::runs
