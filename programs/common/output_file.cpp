// Writing an output file whole or not at all, through a temporary file and a rename.
#include "output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "output_runs.h"
#include "shown_name.h"

namespace files {
namespace {

// The temporary files of outputs not yet in place, for a signal handler to take away: fixed storage, so
// that the handler reads nothing that could be half made.
constexpr int maxUnfinished = 8;
char unfinished[maxUnfinished][PATH_MAX];
volatile sig_atomic_t unfinishedUsed[maxUnfinished];

int keepUnfinished(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < maxUnfinished; ++i)
        if (!unfinishedUsed[i]) {
            std::memcpy(unfinished[i], path.c_str(), path.size() + 1);
            unfinishedUsed[i] = 1;
            return i;
        }
    return -1;
}

void forgetUnfinished(int slot) {
    if (slot >= 0) unfinishedUsed[slot] = 0;
}

void onEndingSignal(int signal) {
    removeUnfinished();
    // Then the signal ends the process as it would have.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name that does not exist yet, with its last component's symlinks followed as open() would follow
// them: a dangling link gives the name it points at, which is where the file would be made.
bool followLinks(std::string& path, std::string& error) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return true;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        const std::string link(target, static_cast<size_t>(n));
        path = link[0] == '/' ? link : directoryOf(path) + "/" + link;
    }
    error = std::strerror(ELOOP);
    return false;
}

bool fail(std::string& error, int code) {
    error = std::strerror(code);
    return false;
}

// A target that can take nothing at all is found before anything is written: a write of nothing fails
// on a device that fails every write (/dev/full), and a regular file is given room for a first byte.
// 0, or the error.
int roomToWrite(int fd, bool regular) {
    if (::write(fd, "", 0) < 0) return errno;
    if (!regular) return 0;
    const int r = posix_fallocate(fd, 0, 1);
    if (r == ENOSPC || r == EDQUOT || r == EFBIG) return r;
    return ftruncate(fd, 0) == 0 ? 0 : errno;
}

// A temporary file is named for its target and for the run that made it, ".NAME.PID-MARK.XXXXXX"
// (output_runs.h). A name that would pass the folder's limit on names keeps as much of the target's name
// as fits, cut between characters.

// The longest name the folder takes.
size_t nameMax(const std::string& directory) {
    const long limit = pathconf(directory.c_str(), _PC_NAME_MAX);
    return limit > 0 && limit < NAME_MAX ? static_cast<size_t>(limit) : size_t{NAME_MAX};
}

// As much of `name` as fits in `room` bytes, never cutting a UTF-8 character in two.
std::string cutName(const std::string& name, size_t room) {
    if (name.size() <= room) return name;
    size_t end = room;
    while (end > 0 && (static_cast<uint8_t>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

const char* const beingWrittenReason = "another program is writing it now";

bool statOf(const std::string& path, struct stat& status) {
    if (path == "-") return fstat(STDOUT_FILENO, &status) == 0;
    return stat(path.c_str(), &status) == 0;
}

} // namespace

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::open(const std::string& path, std::string& error,
                      const std::function<void()>& waitingForReader) {
    discard();
    // A write past the file-size limit then fails with EFBIG instead of killing the process mid-file.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, nullptr);
    if (path.empty()) return fail(error, ENOENT);
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        direct_ = true;
        return true;
    }
    struct stat status {};
    const bool exists = stat(path.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) return fail(error, errno);
    if (exists && S_ISDIR(status.st_mode)) return fail(error, EISDIR);
    // The file standard output is open on, by another of its names (/dev/stdout, /proc/self/fd/1), is
    // written through standard output, as "-" is: put in its place, the output would take away what
    // standard output held before and what it is still to take.
    struct stat out {};
    if (exists && S_ISREG(status.st_mode) && fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == status.st_dev &&
        out.st_ino == status.st_ino) {
        fd_ = STDOUT_FILENO;
        direct_ = true;
        return true;
    }
    if (exists && !S_ISREG(status.st_mode)) {
        // Opened for writing, a named pipe waits for a reader for ever: one with none is refused.
        const bool pipe = S_ISFIFO(status.st_mode);
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (pipe ? O_NONBLOCK : 0));
        if (fd_ < 0 && pipe && errno == ENXIO) {
            if (!waitingForReader) {
                error = "no program reads this named pipe";
                return false;
            }
            waitingForReader();
            do
                fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            while (fd_ < 0 && errno == EINTR);
        }
        if (fd_ < 0) return fail(error, errno);
        direct_ = true;
        const int code = pipe && fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0
                             ? errno
                             : roomToWrite(fd_, false);
        if (code != 0) {
            discard();
            return fail(error, code);
        }
        return true;
    }
    if (exists) {
        // realpath sees through every link, /dev/stdout's kind included, to the file's own name.
        char* real = realpath(path.c_str(), nullptr);
        if (!real) return fail(error, errno);
        target_ = real;
        std::free(real);
    } else {
        target_ = path;
        if (!followLinks(target_, error)) return false;
    }
    // A file the user may not write stays as it is, as it would for a plain write.
    if (exists && access(target_.c_str(), W_OK) != 0) return fail(error, errno);
    if (exists && runs::beingWritten(target_)) {
        error = beingWrittenReason;
        return false;
    }
    const std::string directory = directoryOf(target_);
    const std::string name =
        target_.substr(target_.rfind('/') == std::string::npos ? 0 : target_.rfind('/') + 1);
    const std::string owner = runs::ownerPart();
    // The dot before, the owner's part and the random part are never cut; a folder whose limit leaves no
    // room for them refuses the name as too long, as it would refuse any such name.
    const size_t fixed = 1 + owner.size() + runs::randomPart_bytes, limit = nameMax(directory);
    const size_t room = limit > fixed ? limit - fixed : 1;
    // Appended rather than added to a literal, which GCC 12 at -O3 takes for an overlapping copy.
    const std::string prefix = std::string(".").append(cutName(name, room)).append(".");
    temporary_ = directory + "/" + prefix + owner.substr(1) + std::string(runs::randomPart_bytes, 'X');
    // A break between making the temporary file and noting it for the signal handler would leave the file
    // behind: the ending signals wait until both are done.
    sigset_t ending, previous;
    sigemptyset(&ending);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    fd_ = mkostemp(temporary_.data(), O_CLOEXEC);
    const int code = errno;
    if (fd_ >= 0) slot_ = keepUnfinished(temporary_);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd_ < 0) {
        temporary_.clear();
        // The file itself may be writable: what cannot be written is the folder its new version goes to.
        if (code == EACCES || code == EPERM || code == EROFS) {
            error =
                "its folder " + text::shownName(directory) + " is not writable (" + std::strerror(code) + ")";
            return false;
        }
        return fail(error, code);
    }
    // mkstemp makes the file private; the output gets the older file's mode, or the one the user's umask
    // gives any new file.
    mode_t mode = status.st_mode & 07777;
    if (!exists) {
#ifdef __EMSCRIPTEN__
        // The browser's file system reports a umask of 0777 that its own open() never applies: taken at its
        // word it would make the file one nobody may truncate or read back.
        mode = 0666;
#else
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
#endif
    }
    const int failure = fchmod(fd_, mode) != 0 ? errno : roomToWrite(fd_, true);
    if (failure != 0) {
        discard();
        return fail(error, failure);
    }
    // Held for as long as the file is open, in place or not, so that another run finds it taken.
    runs::holdWhileOpen(fd_);
    runs::removeLeftovers(directory, prefix);
    return true;
}

bool OutputFile::write(const void* data, size_t size, std::string& error) {
    if (fd_ < 0) return fail(error, EBADF);
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : ENOSPC;
            discard();
            return fail(error, code);
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool OutputFile::append(const void* data, size_t size, std::string& error) {
    if (fd_ < 0) return fail(error, EBADF);
    const off_t before = lseek(fd_, 0, SEEK_CUR); // -1 where there is no taking back (a pipe)
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : ENOSPC;
            if (before >= 0 && ftruncate(fd_, before) == 0) lseek(fd_, before, SEEK_SET);
            return fail(error, code);
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool OutputFile::place(std::string& error) {
    if (fd_ < 0) return fail(error, EBADF);
    if (direct_) return true;
    if (!renameIntoPlace(error)) return false;
    direct_ = placed_ = true;
    return true;
}

bool OutputFile::commit(std::string& error) {
    if (fd_ < 0) return fail(error, EBADF);
    if (direct_) {
        // What was written since the file took its place is lost if another file has taken it since.
        // A file moved elsewhere keeps it, and is no failure.
        const char* lost = nullptr;
        struct stat mine {
        }, there{};
        if (placed_ && fstat(fd_, &mine) == 0) {
            if (stat(target_.c_str(), &there) == 0 &&
                (mine.st_dev != there.st_dev || mine.st_ino != there.st_ino))
                lost = "another file took its place while this run was writing it";
            else if (mine.st_nlink == 0)
                lost = "it was removed while this run was writing it";
        }
        const int fd = fd_;
        fd_ = -1;
        direct_ = placed_ = false;
        if (fd == STDOUT_FILENO) return true;
        if (::close(fd) != 0 && errno != EINTR) return fail(error, errno);
        if (lost) {
            error = lost;
            return false;
        }
        return true;
    }
    // Only a file that has reached the disk may take the older one's place.
    if (fsync(fd_) != 0 && errno != EINVAL) {
        const int code = errno;
        discard();
        return fail(error, code);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        const int code = errno;
        discard();
        return fail(error, code);
    }
    return renameIntoPlace(error);
}

bool OutputFile::renameIntoPlace(std::string& error) {
    if (runs::beingWritten(target_)) {
        discard();
        error = beingWrittenReason;
        return false;
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int code = errno;
        discard();
        return fail(error, code);
    }
    forgetUnfinished(slot_);
    slot_ = -1;
    temporary_.clear();
    return true;
}

void OutputFile::discard() {
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    forgetUnfinished(slot_);
    slot_ = -1;
    temporary_.clear();
    direct_ = placed_ = false;
}

void removeUnfinished() {
    for (int i = 0; i < maxUnfinished; ++i)
        if (unfinishedUsed[i]) unlink(unfinished[i]);
}

void removeUnfinishedOnSignals() {
    struct sigaction cleanUp {};
    cleanUp.sa_handler = onEndingSignal;
    sigfillset(&cleanUp.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction found {};
        sigaction(signal, nullptr, &found);
        if (found.sa_handler == SIG_IGN) continue;
        sigaction(signal, &cleanUp, nullptr);
    }
}

bool writeWholeFile(const std::string& path, const void* data, size_t size, std::string& error) {
    OutputFile out;
    return out.open(path, error) && out.write(data, size, error) && out.commit(error);
}

bool sameFile(const std::string& path, const std::string& other) {
    struct stat a {
    }, b{};
    return statOf(path, a) && statOf(other, b) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameTarget(const std::string& path, const std::string& other) {
    if (sameFile(path, other)) return true;
    // A dangling link is where its file will be made: two names of one place, one of them such a link,
    // would otherwise pass for two files, and the output put in place last would take the other's.
    std::string a = path, b = other, error;
    if (!followLinks(a, error) || !followLinks(b, error)) return false;
    // Made absolute first: of a relative name none of whose parts exist yet, weakly_canonical gives
    // the name back as it was, and "x" and "./x" would differ.
    std::error_code ec, otherEc;
    const auto canonicalA = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ec), ec);
    const auto canonicalB = std::filesystem::weakly_canonical(std::filesystem::absolute(b, otherEc), otherEc);
    return !ec && !otherEc && canonicalA == canonicalB;
}

} // namespace files
