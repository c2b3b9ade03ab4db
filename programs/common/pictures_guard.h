// The files a run reads, which no output of a program may take the place of: the two pictures (by the
// game's own names for them, in the current directory, and those installed with the program, which an
// installed game plays, or plays a copy of, wherever it is started), and whatever else a program adds (a
// script). A file is told by device and inode, whatever it is called.
#pragma once

#include <string>
#include <vector>

namespace guard {

struct KeptFile {
    std::string path;
    std::string what; // as a refusal names it: "the playfield a_ringen.pi1"
};

// The folder of the pictures installed with this program: share/games/facetoface or share/facetoface
// of the prefix it lies in (in bin/ or games/, or libexec/facetoface/ for the window's program). Empty
// when the program is not installed (a build tree, say) or the folder lacks either picture.
std::string installedPictures();

// The sprite sheet and the playfield, of the current folder and of the installed pictures.
std::vector<KeptFile> pictures();

// What an output at `path` would take the place of, or "" if nothing kept. Paths are compared as
// files::sameFile compares them ("-" is standard output).
std::string overwrites(const std::string& path, const std::vector<KeptFile>& kept);

} // namespace guard
