// The seats this user's windows took in rooms: see kept_seats.h.
#include "kept_seats.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace online {
namespace {

// A room lives 10 minutes after its last game and a game at most a few hours: a seat kept a day ago
// is of a room long gone.
constexpr time_t staleAfter_s = 24 * 60 * 60;
constexpr size_t longestFile_bytes = 512;

// The file of the seat kept or taken last, named before anything is written, so that a signal handler
// can remove it.
char heldPath[PATH_MAX];

// The files of seats this process holds, each open and locked until it ends.
std::map<std::string, int>& held() {
    static std::map<std::string, int> files;
    return files;
}

bool isCode(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The folder of the user's own, made if need be, or empty with the reason: it must be the user's, and
// nobody else's to write.
std::string folder(bool make, std::string& error) {
    std::string base;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        base = runtime;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            error = "neither XDG_RUNTIME_DIR nor HOME names a folder";
            return {};
        }
        base = std::string(home) + "/.cache";
        if (make && mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make " + base + ": " + std::strerror(errno);
            return {};
        }
    }
    const std::string path = base + "/facetoface";
    if (make && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + path + ": " + std::strerror(errno);
        return {};
    }
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != getuid() ||
        (status.st_mode & 022) != 0) {
        error = path + " is not a folder of this user's alone";
        return {};
    }
    return path;
}

std::string seatFile(const std::string& dir, const std::string& room, int seat) {
    // A room code is letters and digits only (isCode).
    return dir + "/seat-" + room + "-" + std::to_string(seat);
}

void nameHeld(const std::string& path) {
    std::snprintf(heldPath, sizeof heldPath, "%s", path.c_str());
}

// Takes a file this process opened as the seat's, locked; false (and closed) when another window holds it
// or it is not a file of this user's alone.
bool lockAsHeld(const std::string& path, int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != getuid() ||
        (status.st_mode & 077) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    held()[path] = fd;
    return true;
}

// The seat's file, open and locked by this process, or -1.
int openLocked(const std::string& path) {
    if (auto it = held().find(path); it != held().end()) return it->second;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !lockAsHeld(path, fd)) return -1;
    return fd;
}

void letGo(const std::string& path) {
    if (auto it = held().find(path); it != held().end()) {
        ::close(it->second);
        held().erase(it);
    }
}

std::string contents(int fd) {
    char bytes[longestFile_bytes];
    const ssize_t n = pread(fd, bytes, sizeof bytes, 0);
    return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : std::string();
}

// The value of the line "NAME VALUE" in a seat's file.
std::string line(const std::string& text, const std::string& name) {
    const std::string head = name + " ";
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        if (text.compare(at, head.size(), head) == 0)
            return text.substr(at + head.size(), end - at - head.size());
        at = end + 1;
    }
    return {};
}

// The folder the window runs in, as a seat's file names it; empty when it cannot be named on one line.
std::string currentFolder() {
    char path[4096];
    if (!getcwd(path, sizeof path)) return {};
    const std::string folder(path);
    return folder.find('\n') == std::string::npos ? folder : std::string();
}

bool stale(int fd) {
    struct stat status {};
    return fstat(fd, &status) != 0 || std::time(nullptr) - status.st_mtime > staleAfter_s;
}

// Seats no running window holds, kept longer ago than any room lasts.
void removeStale(const std::string& dir) {
    DIR* listing = opendir(dir.c_str());
    if (!listing) return;
    while (const dirent* entry = readdir(listing)) {
        if (std::strncmp(entry->d_name, "seat-", 5) != 0) continue;
        const std::string path = dir + "/" + entry->d_name;
        if (held().count(path)) continue;
        const int fd = openLocked(path);
        if (fd < 0) continue;
        if (stale(fd)) unlink(path.c_str());
        letGo(path);
    }
    closedir(listing);
}

} // namespace

std::optional<KeptSeat> takeKeptSeat(const std::string& server, const std::string& room) {
    std::string error;
    const std::string dir = folder(false, error);
    if (dir.empty() || !isCode(room)) return std::nullopt;
    // Two windows of one user in one room each come back to the seat they played in their folder, if
    // they can; to any seat no other window holds, if not.
    const std::string here = currentFolder();
    for (const bool sameFolder : {true, false})
        for (int seat = 1; seat <= 2; ++seat) {
            const std::string path = seatFile(dir, room, seat);
            const bool ours = held().count(path) > 0;
            const int fd = openLocked(path);
            if (fd < 0) continue;
            const std::string text = contents(fd);
            const std::string token = line(text, "token");
            // A seat of another server's room of the same code is not this one's: its token stays unsent.
            if (text.starts_with("facetoface seat\n") && line(text, "server") == server &&
                line(text, "seat") == std::to_string(seat) && isCode(token) && !stale(fd) &&
                (!sameFolder || (!here.empty() && line(text, "folder") == here))) {
                nameHeld(path);
                return KeptSeat{seat, token, path};
            }
            if (!ours) letGo(path);
        }
    return std::nullopt;
}

bool keepSeat(const std::string& server, const std::string& room, int seat, const std::string& token,
              std::string& error) {
    const std::string dir = folder(true, error);
    if (dir.empty()) return false;
    if (!isCode(room) || !isCode(token) || (seat != 1 && seat != 2) ||
        server.find('\n') != std::string::npos) {
        error = "the server's room or token is not one to keep";
        return false;
    }
    removeStale(dir);
    const std::string path = seatFile(dir, room, seat);
    if (!held().count(path)) {
        // Another running window's seat is not overwritten.
        const int other = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (other >= 0) {
            const bool free = flock(other, LOCK_EX | LOCK_NB) == 0;
            ::close(other);
            if (!free) {
                error = "another window of this user's holds " + path;
                return false;
            }
        }
    }
    const std::string partial =
        dir + "/.seat-" + room + "-" + std::to_string(seat) + "." + std::to_string(getpid());
    unlink(partial.c_str());
    const int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string here = currentFolder();
    const std::string text = "facetoface seat\nserver " + server + "\nseat " + std::to_string(seat) + "\n" +
                             (here.empty() ? "" : "folder " + here + "\n") + "token " + token + "\n";
    nameHeld(path);
    const bool written = flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                         ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         fsync(fd) == 0;
    if (!written || rename(partial.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        unlink(partial.c_str());
        return false;
    }
    // The file in place is the one this process holds locked.
    letGo(path);
    held()[path] = fd;
    return true;
}

void forgetKeptSeat(const KeptSeat& kept) {
    unlink(kept.path.c_str());
    letGo(kept.path);
    if (kept.path == heldPath) heldPath[0] = 0;
}

void forgetHeldSeat() {
    if (heldPath[0]) unlink(heldPath);
}

} // namespace online
