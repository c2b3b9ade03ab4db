// Shared helpers of the tests.
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <png.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

ScratchDir::ScratchDir() {
    // mkdtemp replaces the six X's in place, so templ holds the real directory name afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "ftf-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

// The error_code overloads report failures without throwing, which a destructor must not do. The
// top directory gets its permissions first because the walk has to open it.
ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Tests make files read-only or unreadable; give them back before removing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    // The iterator descends into a directory only when it advances, after the loop body has made
    // that directory accessible.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

// The caller gets the read ends of both pipes and a process that must be waited for;
// finishProcess() takes care of both.
Child startProcess(const std::vector<std::string>& argv, const std::string& cwd, bool closeStdout) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // _exit skips the exit handlers and the stdio buffers copied from the parent. Status 126
        // means the directory could not be entered, 127 that the program could not be executed.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // With closeStdout the child has no descriptor 1 at all, and its output pipe reads as
        // ended once both sides have closed their write ends.
        if (closeStdout)
            close(1);
        else
            dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // Descriptors 1 and 2 now carry the output. Spare write ends left open would keep the
        // pipes from ending when the child closes its streams.
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        // Ignored signals and the blocked mask survive execv, so both are reset; otherwise the
        // child's response to signals would depend on how the tests were started.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execv wants a null-terminated array of pointers and does not search PATH. A relative
        // argv[0] is resolved against cwd, since chdir has already happened.
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // While the parent held these write ends, reading the pipes would never reach their end.
    close(outPipe[1]);
    close(errPipe[1]);
    std::string command;
    for (const auto& a : argv)
        command += (command.empty() ? "" : " ") + a;
    return Child{pid, outPipe[0], errPipe[0], command};
}

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is not affected by changes to the system time. The cast turns fractional
// seconds into whole clock ticks.
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits for the child's end, killing it once the deadline has passed (or at once if it already has, as
// timedOut says); its status as ProcessResult counts it. Pipes closed is not the end: a child may close
// them and go on running.
int reap(int pid, Clock::time_point deadline, bool& timedOut) {
    int status = 0;
    for (;;) {
        // Polls without blocking until the deadline. After the kill it blocks, since SIGKILL
        // cannot be caught or ignored and the end is certain to be near.
        const pid_t done = waitpid(pid, &status, timedOut ? 0 : WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (done == 0 && Clock::now() >= deadline) {
            timedOut = true;
            kill(pid, SIGKILL);
        } else if (done == 0) {
            usleep(2000);
        }
    }
    // A death by signal is reported the shell's way: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void failStuck(double timeLimit_s, const std::string& command) {
    ADD_FAILURE() << "still running after " << timeLimit_s << " s, so killed: " << command;
}

} // namespace

// Reads nothing from the child's pipes, so a child that fills one with nobody reading blocks until
// it is killed at the limit.
int waitForChild(int pid, const std::string& command, double timeLimit_s) {
    bool timedOut = false;
    const int status = reap(pid, after(timeLimit_s), timedOut);
    if (timedOut) failStuck(timeLimit_s, command);
    return status;
}

ProcessResult finishProcess(Child& child, double timeLimit_s) {
    // Once a stuck child is killed, whatever it started may still hold its pipes: read on only briefly.
    constexpr auto afterKill = std::chrono::seconds(2);
    auto deadline = after(timeLimit_s);
    ProcessResult result;
    // Both pipes are watched together: reading one to its end first could deadlock with a child
    // blocked on the other, full one.
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        // Rounded up, so that a last fraction of a millisecond does not count as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            // The first expiry kills the child and grants the short extra time; the second gives
            // up on the pipes.
            if (result.timedOut) break;
            result.timedOut = true;
            kill(child.pid, SIGKILL);
            deadline = Clock::now() + afterKill;
            continue;
        }
        // Sleeps for at most a second, after which the time left is worked out again.
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up also leads to a read, which first yields the data still buffered and then
            // 0, the end. A closed pipe gets fd -1, which poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    for (const pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    // Both pipes can end while the child still runs, so it is given what remains of the deadline.
    // If it was already killed, reap() simply collects it.
    result.status = reap(child.pid, deadline, result.timedOut);
    if (result.timedOut) failStuck(timeLimit_s, child.command);
    // The descriptors are closed and the process is reaped, and the system may reuse their
    // numbers, so the caller's handle is cleared.
    child = Child{};
    return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd, bool closeStdout,
                         double timeLimit_s) {
    Child child = startProcess(argv, cwd, closeStdout);
    return finishProcess(child, timeLimit_s);
}

std::string toolOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        // An empty PATH entry means the current directory.
        const std::filesystem::path candidate = std::filesystem::path(d.empty() ? "." : d) / name;
        // Directories also pass the X_OK test, so they are ruled out separately.
        if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
            return candidate.string();
    }
    throw std::runtime_error("the test needs \"" + name + "\" on PATH (scripts/deps.sh installs it)");
}

// startProcess() restores default handling, so a signal sent before the child installs its handler
// could end it. Waiting here first avoids that race; it gives up after 2000 tries 5 ms apart,
// about 10 s.
bool waitUntilCatching(const Child& child, int signal) {
    const std::string statusFile = "/proc/" + std::to_string(child.pid) + "/status";
    for (int tries = 0; tries < 2000; ++tries) {
        std::ifstream in(statusFile);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("SigCgt:", 0) == 0) {
                // SigCgt is a hexadecimal mask in which signal n has bit n - 1: SIGTERM, 15, is
                // bit 14, or 0x4000. The file is reopened on each try to get the current mask.
                const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                if (caught >> (signal - 1) & 1) return true;
            }
        usleep(5000);
    }
    return false;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(path + ": " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only at that point still shows in the
    // check below.
    out.close();
    if (!out) throw std::runtime_error(path + ": write error");
}

// Throws if the file cannot be opened, whereas readText() returns an empty string.
std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error(path + ": read error");
    return bytes;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The C++ standard fixes the mt19937 sequence, so a seed gives the same picture everywhere, as
// long as the palette is drawn before the pixels. Palette words take any 16-bit value, pixels
// 0..15.
pi1::Picture randomPicture(uint32_t seed) {
    std::mt19937 random(seed);
    pi1::Picture picture;
    for (auto& word : picture.palette)
        word = static_cast<uint16_t>(random());
    for (auto& pixel : picture.pixels)
        pixel = static_cast<uint8_t>(random() & 15);
    return picture;
}

void writePicture(const std::string& path, const pi1::Picture& picture) {
    writeBytes(path, pi1::encode(picture));
}

// An empty result means failure, and width and height are then left untouched. Either pointer may
// be null.
std::vector<uint8_t> readRgbPng(const std::string& path, int* width, int* height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    // The format must be set before PNG_IMAGE_SIZE, which depends on it. libpng converts the
    // file's own format to three bytes per pixel.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
    if (width) *width = static_cast<int>(image.width);
    if (height) *height = static_cast<int>(image.height);
    return rgb;
}

::testing::AssertionResult samePngPixels(const std::string& path, const std::string& expectedPath) {
    int width = 0, height = 0, expectedWidth = 0, expectedHeight = 0;
    const std::vector<uint8_t> rgb = readRgbPng(path, &width, &height);
    const std::vector<uint8_t> expected = readRgbPng(expectedPath, &expectedWidth, &expectedHeight);
    if (rgb.empty() || expected.empty())
        return ::testing::AssertionFailure()
               << (rgb.empty() ? path : expectedPath) << " cannot be read as a PNG";
    // Equal sizes are also what std::mismatch needs below, as it is given no end for the second
    // range.
    if (width != expectedWidth || height != expectedHeight)
        return ::testing::AssertionFailure() << path << " is " << width << "x" << height << ", "
                                             << expectedPath << " " << expectedWidth << "x" << expectedHeight;
    const auto differ = std::mismatch(rgb.begin(), rgb.end(), expected.begin());
    if (differ.first == rgb.end()) return ::testing::AssertionSuccess();
    // Three bytes make a pixel: byte 1000 is pixel 333, which at width 320 is (13, 1).
    const auto pixel = static_cast<int>((differ.first - rgb.begin()) / 3);
    return ::testing::AssertionFailure() << path << " and " << expectedPath << " differ first at pixel ("
                                         << pixel % width << ", " << pixel / width << ")";
}

bool parsePpm(const std::string& text, Ppm& ppm) {
    std::istringstream in(text);
    std::string magic;
    if (!(in >> magic >> ppm.width >> ppm.height >> ppm.maxval) || magic != "P6") return false;
    // A maxval of at most 255 means one byte per sample, which the size computed below relies on.
    if (ppm.width <= 0 || ppm.height <= 0 || ppm.maxval <= 0 || ppm.maxval > 255) return false;
    // Exactly one whitespace character ends the header. Skipping more could swallow samples whose
    // values happen to be whitespace codes.
    in.get();
    const size_t count = static_cast<size_t>(ppm.width) * static_cast<size_t>(ppm.height) * 3;
    ppm.samples.resize(count);
    in.read(reinterpret_cast<char*>(ppm.samples.data()), static_cast<std::streamsize>(count));
    // Too few samples fail; bytes after the last one are not looked at.
    return static_cast<size_t>(in.gcount()) == count;
}

// Codes are padded to three digits, so 7 becomes 007, and the buffer has room for no more than
// three. The doubled backslashes leave regex escapes for the full stop and the line end.
std::string failureReportPattern(int code) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03d", code);
    return std::string("Runtime error ") + digits + " at [0-9A-F]{4}:[0-9A-F]{4}\\.\\r\\n";
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

pi1::Picture decodeFile(const std::string& path) {
    pi1::Picture picture;
    // The expectation does not stop the test, so after a failed decode the picture is returned as
    // decode left it. A file that cannot be opened throws from readBytes() instead.
    EXPECT_TRUE(pi1::decode(readBytes(path), picture)) << path;
    return picture;
}

std::string builtProgram(const std::string& relative) {
    return std::string(FTF_BINARY_DIR) + "/" + relative;
}

} // namespace testing_support
