// What keeps the outputs of runs on one machine, or on machines sharing a folder, apart: a temporary
// file is named for its target and for the run that made it, ".NAME.PID-MARK.XXXXXX", where MARK tells
// this machine's boot and process namespace from every other (a folder may be shared over the network,
// or with a container), so that a later run can tell a leftover of a run that is gone from the file of
// one still writing (the mark is lent to other code through ownerMark); and a file being written is
// locked (flock) until it is closed.
#include "output_runs.h"

#include "output_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files::runs {
namespace {

// Whose pids these are: a hash of the machine, its boot and the pid namespace. Each piece read is left
// out where the system does not have it, which at worst marks leftovers as another machine's, and kept.
uint32_t runMark() {
    static const uint32_t mark = [] {
        std::string whose;
        // Read with the system's own calls: a file stream would bring the locales into every program
        // that writes an output, for two lines.
        for (const char* file : {"/etc/machine-id", "/proc/sys/kernel/random/boot_id"}) {
            char text[128] = "";
            const int fd = open(file, O_RDONLY | O_CLOEXEC);
            const ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
            if (fd >= 0) close(fd);
            const std::string line(text, got > 0 ? static_cast<size_t>(got) : 0);
            whose += line.substr(0, line.find('\n')) + "\n";
        }
        char namespaceName[64] = "";
        const ssize_t n = readlink("/proc/self/ns/pid", namespaceName, sizeof namespaceName - 1);
        if (n > 0) whose.append(namespaceName, static_cast<size_t>(n));
        char host[256] = "";
        if (gethostname(host, sizeof host - 1) == 0) whose += host;
        uint32_t hash = 2166136261u; // FNV-1a
        for (const char c : whose)
            hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
        return hash;
    }();
    return mark;
}

// The pid in a temporary's name that begins with `prefix` ("." NAME "."), when the rest is this machine's
// PID-MARK.XXXXXX; 0 otherwise.
long leftoverPid(const std::string& entry, const std::string& prefix) {
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return 0;
    const std::string rest = entry.substr(prefix.size());
    long pid = 0;
    unsigned mark = 0;
    char random[randomPart_bytes + 1] = "";
    if (std::sscanf(rest.c_str(), "%ld-%8x.%6[A-Za-z0-9]", &pid, &mark, random) != 3) return 0;
    // Read back as it was written, or it is no name of ours (a sign, leading zeros, more after).
    char expected[64];
    std::snprintf(expected, sizeof expected, "%ld-%08x.%s", pid, mark, random);
    if (rest != expected || std::strlen(random) != randomPart_bytes || mark != runMark() || pid <= 0)
        return 0;
    return pid;
}

} // namespace

std::string ownerPart() {
    char text[32];
    std::snprintf(text, sizeof text, ".%ld-%08x.", static_cast<long>(getpid()), runMark());
    return text;
}

// Removes the temporaries that runs now gone left for this name: only this machine's, of a process that
// no longer exists (a pid that lives again, in another program or not, keeps its file), each a regular
// file of this user's.
void removeLeftovers(const std::string& directory, const std::string& prefix) {
    DIR* folder = opendir(directory.c_str());
    if (!folder) return;
    const int fd = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        const long pid = leftoverPid(entry->d_name, prefix);
        if (pid == 0 || pid == getpid()) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat status {};
        if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != geteuid())
            continue;
        unlinkat(fd, entry->d_name, 0);
    }
    closedir(folder);
}

// True when another run is writing the file at `path` now: it holds the lock every output in place keeps
// until it is closed.
bool beingWritten(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

void holdWhileOpen(int fd) {
    flock(fd, LOCK_EX | LOCK_NB);
}

} // namespace files::runs

namespace files {

uint32_t ownerMark() {
    return runs::runMark();
}

} // namespace files
