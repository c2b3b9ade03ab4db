// The files a run reads, which no output of a program may take the place of: the two pictures (by the
// game's own names for them, in the current directory), and whatever else a program adds (a script). A
// file is told by device and inode, whatever it is called.
#pragma once

#include <string>
#include <vector>

namespace guard {

struct KeptFile {
    std::string path;
    std::string what; // as a refusal names it: "the playfield a_ringen.pi1"
};

// The sprite sheet and the playfield.
std::vector<KeptFile> pictures();

// What an output at `path` would take the place of, or "" if nothing kept. Paths are compared as
// files::sameFile compares them ("-" is standard output).
std::string overwrites(const std::string& path, const std::vector<KeptFile>& kept);

} // namespace guard
