// The installed pictures, and their private copy.
#include "installed_pictures.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "layout.h"

namespace pictures {

namespace fs = std::filesystem;

namespace {
// Finds the two pictures to play and can put them in a temporary folder of the run's own.
// installedToPlay prefers a current folder holding both, and otherwise takes what installedFolder
// finds from the program's own location. PrivateCopy::enter copies a given folder's pictures and
// makes the copy the current folder; remove deletes it. The pictures count only as a pair.
const char* const pictureNames[] = {layout::spriteSheetFile, layout::playfieldFile};
}

std::string installedFolder() {
    std::error_code error;
    const fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path();
    if (error) return "";
    // The prefix is above bin/ or games/, or above libexec/facetoface/.
    for (const fs::path& prefix : {folder.parent_path(), folder.parent_path().parent_path()})
        for (const char* share : {"share/games/facetoface", "share/facetoface"}) {
            // From /usr/bin the prefixes tried are /usr and then /; from /usr/libexec/facetoface
            // they are /usr/libexec and then /usr.
            const fs::path pictures = prefix / share;
            if (fs::is_regular_file(pictures / pictureNames[0], error) &&
                fs::is_regular_file(pictures / pictureNames[1], error))
                return pictures.string();
        }
    return "";
}

std::string installedToPlay(const char* program, std::string& startFolder) {
    std::error_code here;
    if (fs::is_regular_file(pictureNames[0], here) && fs::is_regular_file(pictureNames[1], here)) return "";
    std::string installed = installedFolder();
    if (!installed.empty()) {
        std::error_code error;
        startFolder = fs::current_path(error).string();
        // A folder is returned only together with a known startFolder; without one the result is
        // empty, as when nothing is installed.
        if (error) installed.clear();
    }
    // One picture of a player's own without the other is not played, and would go unnoticed.
    for (const char* name : pictureNames)
        if (!installed.empty() && fs::is_regular_file(name, here))
            std::fprintf(
                stderr,
                "%s: this folder holds %s but not the other picture: playing the installed pictures\n",
                program, name);
    return installed;
}

bool PrivateCopy::enter(const std::string& installed, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/facetoface-replay-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so folder holds the real path from here on.
    if (!mkdtemp(folder.data())) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    // Kept before the copying starts, so that remove can clear away a half-filled folder.
    folder_ = folder;
    std::error_code copyError;
    for (const char* name : pictureNames) {
        const fs::path copy = fs::path(folder) / name;
        if (!fs::copy_file(fs::path(installed) / name, copy, copyError)) break;
        // The copy takes over the source's mode, which may be read-only; this makes it writable by
        // its owner.
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, copyError);
        if (copyError) break;
    }
    if (copyError || chdir(folder.c_str()) != 0) {
        // The message is built before remove, whose own calls could change errno.
        error = "cannot copy the pictures from " + installed + " into " + folder + ": " +
                (copyError ? copyError.message() : std::strerror(errno));
        remove();
        return false;
    }
    return true;
}

void PrivateCopy::remove() {
    // Does nothing when no folder was made or it was already removed, so a second call is
    // harmless.
    if (folder_.empty()) return;
    for (const char* name : pictureNames)
        unlink((folder_ + "/" + name).c_str());
    // rmdir takes only an empty folder, hence the files go first.
    rmdir(folder_.c_str());
    folder_.clear();
}

} // namespace pictures
