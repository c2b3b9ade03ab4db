// Shared helpers of the tests: scratch directories, child processes, fixture pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pi1_codec.h"

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with everything in it at the end.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct ProcessResult {
    int status = -1;      // exit status, or 128 + signal number
    std::string out, err; // standard output and standard error
};

// Runs argv[0] (a path) with the arguments, in directory cwd, standard input from /dev/null.
// closeStdout runs the child with standard output closed.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         bool closeStdout = false);

// A child started in the background, for tests that act on it while it runs; finish it with
// finishProcess. The child starts with SIGINT, SIGTERM and SIGHUP at their defaults, whatever the test
// runner ignores.
struct Child {
    int pid = -1;
    int out = -1, err = -1;
};
Child startProcess(const std::vector<std::string>& argv, const std::string& cwd, bool closeStdout = false);
// Collects the child's output until it closes both, then its status.
ProcessResult finishProcess(Child& child);
// Waits until the child has a handler of its own for the signal; false after ten seconds.
bool waitUntilCatching(const Child& child, int signal);

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBytes(const std::string& path);

// A picture of random pixels and random palette words (ignored bits included), the same for the same seed.
pi1::Picture randomPicture(uint32_t seed);

// Writes a .pi1 file of the given picture.
void writePicture(const std::string& path, const pi1::Picture& picture);

// Reads a PNG written by the machine's shots as 320x200 RGB triples; empty on failure.
std::vector<uint8_t> readRgbPng(const std::string& path, int* width = nullptr, int* height = nullptr);

// Where the build put a program of ours (FTF_BINARY_DIR/<relative>).
std::string builtProgram(const std::string& relative);

} // namespace testing_support
