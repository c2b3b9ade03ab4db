// The seats this user's windows took in rooms: see kept_seats.h.
#include "kept_seats.h"

#include <cerrno>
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

constexpr const char* folderName = "facetoface-seats";
// A room lives 10 minutes after its last game and a game at most a few hours: a seat kept a day ago
// is of a room long gone.
constexpr time_t staleAfter_s = 24 * 60 * 60;
constexpr size_t longestFile_bytes = 512;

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

// The folder, made if need be, or empty with the reason: it must be the user's own, and no one else's
// to read.
std::string folder(std::string& error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') {
        error = "XDG_RUNTIME_DIR, the user's private folder for such things, is not set";
        return {};
    }
    const std::string path = std::string(runtime) + "/" + folderName;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + path + ": " + std::strerror(errno);
        return {};
    }
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != getuid() ||
        (status.st_mode & 077) != 0) {
        error = path + " is not a folder of this user's alone";
        return {};
    }
    return path;
}

// The seat's file, open and locked by this process, or -1 (held by another window, or not a file of
// this user's).
int openLocked(const std::string& path, bool create) {
    if (auto it = held().find(path); it != held().end()) return it->second;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return -1;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != getuid() ||
        flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    held()[path] = fd;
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
        if (entry->d_name[0] == '.') continue;
        const std::string path = dir + "/" + entry->d_name;
        if (held().count(path)) continue;
        const int fd = openLocked(path, false);
        if (fd < 0) continue;
        if (stale(fd)) unlink(path.c_str());
        letGo(path);
    }
    closedir(listing);
}

} // namespace

std::optional<KeptSeat> takeKeptSeat(const std::string& server, const std::string& room) {
    std::string error;
    const std::string dir = folder(error);
    if (dir.empty() || !isCode(room)) return std::nullopt;
    // Two windows of one user in one room each come back to the seat they played in their folder, if
    // they can; to any seat no other window holds, if not.
    const std::string here = currentFolder();
    for (const bool sameFolder : {true, false})
        for (int seat = 1; seat <= 2; ++seat) {
            const std::string path = dir + "/" + room + "-" + std::to_string(seat);
            const bool ours = held().count(path) > 0;
            const int fd = openLocked(path, false);
            if (fd < 0) continue;
            const std::string text = contents(fd);
            const std::string token = line(text, "token");
            if (line(text, "server") == server && isCode(token) && !stale(fd) &&
                (!sameFolder || (!here.empty() && line(text, "folder") == here)))
                return KeptSeat{seat, token, path};
            if (!ours) letGo(path);
        }
    return std::nullopt;
}

bool keepSeat(const std::string& server, const std::string& room, int seat, const std::string& token,
              std::string& error) {
    const std::string dir = folder(error);
    if (dir.empty()) return false;
    if (!isCode(room) || !isCode(token) || (seat != 1 && seat != 2) ||
        server.find('\n') != std::string::npos) {
        error = "the server's room or token is not one to keep";
        return false;
    }
    removeStale(dir);
    const std::string path = dir + "/" + room + "-" + std::to_string(seat);
    const int fd = openLocked(path, true);
    if (fd < 0) {
        error = "another window of this user's holds " + path;
        return false;
    }
    const std::string folder = currentFolder();
    const std::string text =
        "server " + server + "\ntoken " + token + "\n" + (folder.empty() ? "" : "folder " + folder + "\n");
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(path.c_str());
        letGo(path);
        return false;
    }
    return true;
}

void forgetKeptSeat(const KeptSeat& kept) {
    unlink(kept.path.c_str());
    letGo(kept.path);
}

} // namespace online
