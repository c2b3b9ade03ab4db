// The pictures installed with the game, and playing them from a private copy. A run plays the pictures
// of the folder it is started in when that folder holds both; anywhere else an installed program plays
// the installed ones, and, since the game opens its pictures for reading and writing as it did on DOS,
// from a copy in a fresh folder of this user's.
#pragma once

#include <string>

namespace pictures {

// The folder of the pictures installed with this program: share/games/facetoface or share/facetoface
// of the prefix it lies in (in bin/ or games/, or libexec/facetoface/ for the window's program). Empty
// when the program is not installed (a build tree, say) or the folder lacks either picture.
std::string installedFolder();

// The installed folder to play, or "" to play the current folder's: a folder holding both pictures
// plays them, and so does an uninstalled program. Where the folder holds one picture and not the other,
// a line on standard error says that the installed ones are played (as `program`); `startFolder` is then
// the folder the run was started in.
std::string installedToPlay(const char* program, std::string& startFolder);

// A fresh folder under $TMPDIR (or /tmp) holding a copy of the installed pictures, made the current
// folder, and removed with them by remove().
class PrivateCopy {
  public:
    // False with the reason (naming the folders) when the copy cannot be made; nothing is left then.
    bool enter(const std::string& installed, std::string& error);
    // Removes the copy and its folder, if made; safe to call more than once.
    void remove();

  private:
    std::string folder_;
};

} // namespace pictures
