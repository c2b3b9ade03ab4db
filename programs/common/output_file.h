// Writing an output file whole or not at all. A regular file (or a new name) is written to a temporary
// file in the target's own directory, found after following symlinks, and renamed over the target only
// once everything is written, so a failure leaves neither a partial file nor a damaged older one, and
// nothing beside it. A target that is not a regular file (a character device, a fifo, a socket) is
// written directly, and "-" means standard output. The file-size limit is a failure like a full disk:
// SIGXFSZ is ignored from the first open on. A target that could take nothing at all (a full disk,
// /dev/full) is refused by open, before anything is made; so is a named pipe that no program reads,
// unless the caller would rather say so and wait for one.
//
// A program that writes as it goes (a recording, a live trace) places the file once what it holds is
// worth keeping, and appends to it whole pieces (lines) from then on. Such a file is locked (flock) while
// it is open, and another output of that name is refused, at its open or as it would take the place: two
// runs never write one file. Should another program put a file there all the same, or remove it, the
// commit says so, since what this run wrote since is lost.
//
// A regular file that standard output is open on, named another way (/dev/stdout), is written as "-" is.
// The temporary file's name says which run made it (".NAME.PID-MARK.XXXXXX", MARK telling this machine's
// boot and pid namespace apart) and fits the folder's limit on names; each open removes the temporaries
// of its name left by runs of this user's on this machine that no longer exist (a SIGKILL, a crash).
// In the web page, whose files are its module's own and go with it, there is no other run to lock out
// or to clean up after (output_runs.h).
//
//   files::OutputFile out;
//   if (!out.open(path, error) || !out.write(data, size, error) || !out.commit(error)) ... error
//
// An OutputFile destroyed (or opened anew) before commit throws its temporary file away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace files {

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False with a message (the system's words, such as "Is a directory") in `error`. For a named pipe
    // that no program reads yet, waitingForReader is called, and the open then waits for one; without
    // it the pipe is refused.
    bool open(const std::string& path, std::string& error,
              const std::function<void()>& waitingForReader = {});
    bool write(const void* data, size_t size, std::string& error);
    // Writes all of it or nothing: a write that fails part way is taken back where the file allows
    // (a regular file is cut back to its length before), and the file stays open, in place or not.
    bool append(const void* data, size_t size, std::string& error);
    // Puts the file in place now and keeps it open: what is written after goes straight to it, and
    // commit only closes it.
    bool place(std::string& error);
    // Puts the file in place; false, and nothing left behind, if that fails.
    bool commit(std::string& error);
    // Throws away what was written so far (a direct target keeps it).
    void discard();

  private:
    // The temporary file takes the target's name; on a failure nothing is left behind.
    bool renameIntoPlace(std::string& error);

    int fd_ = -1;
    int slot_ = -1;                        // where a signal handler finds the temporary file
    bool direct_ = false, placed_ = false; // placed_: renamed into place, and written there since
    std::string target_, temporary_;
};

// The whole of `bytes` to `path` through an OutputFile.
bool writeWholeFile(const std::string& path, const void* data, size_t size, std::string& error);
inline bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
    return writeWholeFile(path, bytes.data(), bytes.size(), error);
}

// Takes away the temporary file of every output not yet in place; async-signal-safe, for a signal
// handler that ends the process.
void removeUnfinished();

// For programs with no way of their own to end on SIGINT, SIGTERM or SIGHUP: those signals then take
// away the temporary files of outputs not yet in place before they end the process as they would have.
// A signal found ignored stays ignored.
void removeUnfinishedOnSignals();

// True when `path` names the same file (device and inode, after symlinks) as `other`; false when either
// does not exist. "-" is standard output.
bool sameFile(const std::string& path, const std::string& other);
// The same, or, for names not made yet, the same place once links and dots are followed.
bool sameTarget(const std::string& path, const std::string& other);

// Whose process ids this run's are: a hash of the machine, its boot and the pid namespace, which the
// temporaries' names carry beside the pid, so that a leftover is told from what a live run still holds.
uint32_t ownerMark();

} // namespace files
