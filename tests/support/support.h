// Shared helpers of the tests: scratch directories, child processes with a time limit, the tools of the
// system they call on, fixture pictures, what the programs print.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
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
    int status = -1;       // exit status, or 128 + signal number
    std::string out, err;  // standard output and standard error
    bool timedOut = false; // still running at its time limit, and killed then
};

// How long a child may run before it is taken for stuck: far beyond what any of ours needs, even under
// the sanitizers on a busy machine.
inline constexpr double childTimeLimit_s = 120;

// Runs argv[0] (a path) with the arguments, in directory cwd, standard input from /dev/null.
// closeStdout runs the child with standard output closed. A child still running after timeLimit_s is
// killed, and the test fails with a message naming the command.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         bool closeStdout = false, double timeLimit_s = childTimeLimit_s);

// A child started in the background, for tests that act on it while it runs; finish it with
// finishProcess. The child starts with SIGINT, SIGTERM and SIGHUP at their defaults, whatever the test
// runner ignores.
struct Child {
    int pid = -1;
    int out = -1, err = -1;
    std::string command; // as the failure of a stuck child names it
};
Child startProcess(const std::vector<std::string>& argv, const std::string& cwd, bool closeStdout = false);
// Collects the child's output until it closes both, then its status. A child still running timeLimit_s
// after this is called is killed, and the test fails with a message naming the command.
ProcessResult finishProcess(Child& child, double timeLimit_s = childTimeLimit_s);
// Waits for a child the test forked itself to end, as finishProcess does: killed at its time limit, the
// test failing with a message naming the command. Its status as ProcessResult counts it.
int waitForChild(int pid, const std::string& command, double timeLimit_s = childTimeLimit_s);
// Waits until the child has a handler of its own for the signal; false after ten seconds.
bool waitUntilCatching(const Child& child, int signal);

// The full path of a tool of the system, found on PATH as a shell finds it. One that is missing throws,
// naming the tool: ./test installs every package the tests use, so none is ever skipped.
std::string toolOnPath(const std::string& name);

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBytes(const std::string& path);
// The whole file as it stands; empty when it cannot be read.
std::string readText(const std::string& path);
// The names of the entries of a directory, sorted.
std::vector<std::string> namesIn(const std::string& dir);
// The picture in a .pi1 file; a file that does not decode fails the test.
pi1::Picture decodeFile(const std::string& path);

// A picture of random pixels and random palette words (ignored bits included), the same for the same seed.
pi1::Picture randomPicture(uint32_t seed);

// Writes a .pi1 file of the given picture.
void writePicture(const std::string& path, const pi1::Picture& picture);

// Reads a PNG of any kind as RGB triples; empty on failure.
std::vector<uint8_t> readRgbPng(const std::string& path, int* width = nullptr, int* height = nullptr);
// Two PNG files show the same picture, pixel for pixel: how their bytes are compressed does not count.
::testing::AssertionResult samePngPixels(const std::string& path, const std::string& expectedPath);

// A binary PPM (P6), as netpbm writes it.
struct Ppm {
    int width = 0, height = 0, maxval = 0;
    std::vector<uint8_t> samples; // width x height RGB triples, each 0..maxval
};
// False when the text is not a whole binary PPM with one byte a sample.
bool parsePpm(const std::string& text, Ppm& ppm);

// The pattern of the failure report with this code, exactly: "Runtime error NNN at SSSS:OOOO." and CR LF.
std::string failureReportPattern(int code);

// Names each case of a parameterised suite by its own `name`, so that test names stay readable and the
// same on every build: INSTANTIATE_TEST_SUITE_P(Prefix, Suite, values, testing_support::caseName).
inline constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };

// Where the build put a program of ours (FTF_BINARY_DIR/<relative>).
std::string builtProgram(const std::string& relative);

} // namespace testing_support
