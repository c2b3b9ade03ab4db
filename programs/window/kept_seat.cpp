// The window's seat in a game, kept for a run after it: see kept_seat.h.
#include "kept_seat.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace online {
namespace {

constexpr size_t mostFile_bytes = 512;

// The seat's file, named before anything is written, so that a signal handler can remove it.
char seatPath[PATH_MAX];

// The folder of the user's own, opened (its path in dir), or -1 with the reason.
int ownFolder(bool make, std::string& dir, std::string& error) {
    std::string base;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        base = runtime;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            error = "neither XDG_RUNTIME_DIR nor HOME names a folder";
            return -1;
        }
        base = std::string(home) + "/.cache";
        if (make && mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make " + base + ": " + std::strerror(errno);
            return -1;
        }
    }
    dir = base + "/facetoface";
    if (make && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + dir + ": " + std::strerror(errno);
        return -1;
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = dir + ": " + std::strerror(errno);
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_uid != getuid() || (status.st_mode & 022) != 0) {
        ::close(fd);
        error = dir + " is not a folder of this user's alone";
        return -1;
    }
    return fd;
}

std::string fileName(const ServerAddress& address, int seat) {
    // A room code is letters and digits only (the address's check).
    return "seat-" + address.room + "-" + std::to_string(seat);
}

void nameSeatFile(const std::string& dir, const ServerAddress& address, int seat) {
    std::snprintf(seatPath, sizeof seatPath, "%s/%s", dir.c_str(), fileName(address, seat).c_str());
}

std::string lineValue(const std::string& text, const std::string& name) {
    const std::string key = "\n" + name + " ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return text.substr(from, text.find('\n', from) - from);
}

bool isCode(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The seat kept in one of the room's files, if it is whole and of this server.
std::optional<KeptSeat> readSeat(int folder, const ServerAddress& address, int seat, pid_t& player) {
    const int fd = openat(folder, fileName(address, seat).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::string text;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == getuid() &&
        (status.st_mode & 077) == 0 && status.st_size < static_cast<off_t>(mostFile_bytes)) {
        char bytes[mostFile_bytes];
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n > 0) text.assign(bytes, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!text.starts_with("facetoface seat\n")) return std::nullopt;
    KeptSeat kept;
    kept.seat = lineValue(text, "seat") == std::to_string(seat) ? seat : 0;
    kept.token = lineValue(text, "token");
    const std::string pid = lineValue(text, "pid");
    player = pid.size() < 10 && !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos
                 ? static_cast<pid_t>(std::stol(pid))
                 : 0;
    // A seat of another server's room of the same code is not this one's: its token stays unsent.
    if (lineValue(text, "server") != hostAndPort(address) || kept.seat == 0 || !isCode(kept.token))
        return std::nullopt;
    return kept;
}

} // namespace

std::optional<KeptSeat> keptSeat(const ServerAddress& address) {
    if (address.room.empty()) return std::nullopt;
    std::string dir, error;
    const int folder = ownFolder(false, dir, error);
    if (folder < 0) return std::nullopt;
    // Both seats of a room may be this user's (two windows on one machine): the one taken back is the one
    // whose window is gone.
    std::optional<KeptSeat> found;
    for (int seat = 1; seat <= 2 && !found; ++seat) {
        pid_t player = 0;
        found = readSeat(folder, address, seat, player);
        if (found && player > 0 && player != getpid() && kill(player, 0) == 0) found.reset();
    }
    ::close(folder);
    if (found) nameSeatFile(dir, address, found->seat);
    return found;
}

bool keepSeat(const ServerAddress& address, const KeptSeat& seat, std::string& error) {
    std::string dir;
    const int folder = ownFolder(true, dir, error);
    if (folder < 0) return false;
    nameSeatFile(dir, address, seat.seat);
    const std::string name = fileName(address, seat.seat),
                      partial = "." + name + "." + std::to_string(getpid());
    unlinkat(folder, partial.c_str(), 0);
    const int fd =
        openat(folder, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::string("cannot write the seat's file: ") + std::strerror(errno);
        ::close(folder);
        return false;
    }
    const std::string text = "facetoface seat\nserver " + hostAndPort(address) + "\nseat " +
                             std::to_string(seat.seat) + "\npid " + std::to_string(getpid()) + "\ntoken " +
                             seat.token + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || renameat(folder, partial.c_str(), folder, name.c_str()) != 0) {
        error = std::string("cannot write the seat's file: ") + std::strerror(errno);
        unlinkat(folder, partial.c_str(), 0);
        ::close(folder);
        return false;
    }
    ::close(folder);
    return true;
}

void forgetKeptSeat() {
    if (seatPath[0]) unlink(seatPath);
}

} // namespace online
