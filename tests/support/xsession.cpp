// A private X display for tests: Xvfb, openbox and the X tools, each started and stopped by process id.
// An X client (libxcb) tries a display's abstract socket name first (one name for every file system on the
// network namespace: chroots and containers share it) and goes on to the socket file in /tmp only where
// that name is not bound or refuses.
#include "xsession.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support.h"

namespace testing_support {

namespace {

// Gives the path of a new, empty file: mkstemp replaces the XXXXXX inside templ itself and creates
// the file, so the name is taken from then on. The descriptor is closed because a child opens the
// file again by name; removing the file is left to the caller.
std::string temporaryFile(const char* stem) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    const int fd = mkstemp(templ.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return templ;
}

// Takes the raw status waitpid gave for a process that has ended. An exit with 3 gives 3, and an
// end by SIGKILL (9) gives 128 + 9 = 137.
int statusOf(int raw) {
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Ends a process we started: SIGTERM, a second to go, then SIGKILL; always reaped.
void stop(pid_t pid) {
    // To kill, a pid of -1 means every process we may signal and 0 our own group. The pids of a
    // session start at -1, so this test also makes stop a harmless call for a window manager that
    // was not asked for.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // A hundred looks 10 ms apart make up the second; a process that ends sooner is reaped at the
    // next look.
    for (int i = 0; i < 100; ++i) {
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid) return;
        sleepSeconds(0.01);
    }
    // SIGKILL cannot be caught or ignored, so the wait after it may block.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Called in a forked child only. The pointers in args borrow the strings of argv, which outlive
// them because this function does not return. A program that cannot be started ends the child with
// 127, as in a shell, and _exit keeps the child from running the test runner's exit handlers or
// flushing its buffers a second time.
[[noreturn]] void execOrDie(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// Reads the bytes at to at + 3, which the caller has to know are there. Each goes through uint8_t
// first: where char is signed, a byte of 0x80 or more would otherwise spread its sign over the
// higher bits.
uint32_t bigEndian32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3]));
}

} // namespace

void sleepSeconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// --- Background -------------------------------------------------------------------------------------------

Background::Background(const std::vector<std::string>& argv, const std::string& cwd)
    : outPath_(temporaryFile("ftf-out")), errPath_(temporaryFile("ftf-err")) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // From here to the exec the child can report trouble only by its exit status: 126 when the
        // directory or one of the three files cannot be opened.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath_.c_str(), O_WRONLY | O_TRUNC);
        const int err = open(errPath_.c_str(), O_WRONLY | O_TRUNC);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        // Whatever the test runner ignores or blocks, the program starts as from a shell.
        for (const int number : {SIGINT, SIGTERM, SIGHUP})
            ::signal(number, SIG_DFL);
        // The set of blocked signals survives an exec, just as ignored signals do, so it has to be
        // emptied here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execOrDie(argv);
    }
}

Background::~Background() {
    // Without a stored status the child has not been reaped, so its pid still belongs to it, even
    // if it has already ended. Once it is reaped the system may give the number to another
    // process, which must not be killed here.
    if (!status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
}

// Does nothing once the end of the program has been noted, for the same reason as in the
// destructor: the pid may be someone else's by then.
void Background::signal(int number) const {
    if (!status_) kill(pid_, number);
}

// The status comes from running(), which stores it when it reaps the child. With a timeout of 0
// there is still one look.
std::optional<int> Background::wait(double timeout_s) {
    XSession::waitUntil(timeout_s, [this] { return !running(); });
    return status_;
}

// Reaps the child on the first call that finds it ended. The stored status has to be tested first:
// a second waitpid for a reaped child fails, which would read as still running.
bool Background::running() {
    if (status_) return false;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) != pid_) return true;
    status_ = statusOf(raw);
    return false;
}

// The file can be read at any time; while the program runs this is what it has written so far.
std::string Background::out() const {
    return readText(outPath_);
}
std::string Background::err() const {
    return readText(errPath_);
}

// --- XSession ----------------------------------------------------------------------------------------

namespace {

// Binds the abstract socket name of display `number` without listening: while it is held, no X server on
// this machine (a chroot or a container sharing its network included) can take the number, and a client
// asking for the display is refused there and goes on to the socket file in this machine's own /tmp.
// -1 when another process holds the name.
int holdDisplayNumber(int number) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    const int error = errno;
    close(fd);
    if (error != EADDRINUSE) throw std::runtime_error(std::string("bind failed: ") + std::strerror(error));
    return -1;
}

} // namespace

XSession::XSession(bool windowManager, int width, int height) {
    // The display listens on its socket file only (-nolisten local: no abstract name), under the abstract
    // name this session holds. Another machine's programs on the same network (whose DISPLAY names a
    // number they lost or never had) then cannot reach it, nor can ours reach another machine's server.
    constexpr int firstNumber = 1, lastNumber = 999, mostRefusals = 8;
    int refusals = 0;
    for (int number = firstNumber; number <= lastNumber && server_ < 0; ++number) {
        const int held = holdDisplayNumber(number);
        if (held < 0) continue;
        bool started = false;
        try {
            started = startServer(number, width, height);
        } catch (...) {
            close(held);
            throw;
        }
        if (started) {
            heldNumber_ = held;
            break;
        }
        close(held);
        if (++refusals == mostRefusals)
            throw std::runtime_error("Xvfb ended at once on " + std::to_string(refusals) +
                                     " free display numbers up to :" + std::to_string(number));
    }
    if (server_ < 0)
        throw std::runtime_error("no X display number from " + std::to_string(firstNumber) + " to " +
                                 std::to_string(lastNumber) + " is free");

    if (const char* d = std::getenv("DISPLAY")) hadDisplay_ = true, previousDisplay_ = d;
    if (const char* w = std::getenv("WAYLAND_DISPLAY")) hadWayland_ = true, previousWayland_ = w;
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");

    if (!windowManager) return;
    // openbox names itself the window manager (what wmctrl -m asks) before it loads its theme, and a
    // window mapped while it loads is never managed, so never shown: its map request is lost. Loading the
    // theme is slow where fontconfig has to read a font folder again (on a new system, the first time).
    // The command given to --startup runs once openbox manages every window and waits for events.
    constexpr const char* ready = "FTF_WINDOW_MANAGER_READY";
    manager_ = fork();
    if (manager_ < 0) throw std::runtime_error("fork failed");
    if (manager_ == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execOrDie({"openbox", "--sm-disable", "--startup",
                   std::string("xprop -root -f ") + ready + " 8s -set " + ready + " yes"});
    }
    if (!waitUntil(20, [&] {
            return run({"xprop", "-root", ready}).out.find(" = \"yes\"") != std::string::npos;
        })) {
        stop(manager_);
        stop(server_);
        close(heldNumber_);
        throw std::runtime_error("openbox did not start on " + display_ + " (is it installed, and xprop?)");
    }
}

bool XSession::startServer(int number, int width, int height) {
    // Xvfb writes the display's number to this pipe once it is ready for clients; it ends without a word
    // where this machine's /tmp has the number taken (a lock file of a live process).
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t server = fork();
    if (server < 0) throw std::runtime_error("fork failed");
    if (server == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // Only the write end crosses exec, at a number of its own.
        if (dup2(ready[1], 3) < 0 || fcntl(3, F_SETFD, 0) != 0) _exit(126);
        execOrDie({"Xvfb", ":" + std::to_string(number), "-displayfd", "3", "-screen", "0",
                   std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                   "-nolisten", "local", "-noreset"});
    }
    close(ready[1]);
    std::string said;
    pollfd p{ready[0], POLLIN, 0};
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until;) {
        if (poll(&p, 1, 100) <= 0) continue;
        char c[16];
        const ssize_t n = read(ready[0], c, sizeof c);
        if (n <= 0) {
            ended = true;
            break;
        }
        said.append(c, static_cast<size_t>(n));
    }
    close(ready[0]);
    if (said == std::to_string(number) + "\n") {
        server_ = server;
        display_ = ":" + std::to_string(number);
        return true;
    }
    if (ended && said.empty()) {
        // It has closed the pipe, so it is ending: its status tells a taken number from a missing Xvfb.
        int raw = 0;
        if (waitpid(server, &raw, 0) == server && statusOf(raw) != 127) return false;
        throw std::runtime_error("Xvfb could not be run (is it installed?)");
    }
    stop(server);
    throw std::runtime_error("Xvfb did not start on :" + std::to_string(number) + " within 20 s");
}

void XSession::stopServer() {
    // The display's name stays held until the session ends, so that a program still on its way to the
    // lost display cannot find another test's new X server there instead.
    stop(manager_);
    stop(server_);
    manager_ = server_ = -1;
}

XSession::~XSession() {
    stop(manager_);
    stop(server_);
    close(heldNumber_);
    if (hadDisplay_)
        setenv("DISPLAY", previousDisplay_.c_str(), 1);
    else
        unsetenv("DISPLAY");
    if (hadWayland_) setenv("WAYLAND_DISPLAY", previousWayland_.c_str(), 1);
}

// A command that runs out of time gives -1, which no exit status can be, and keeps what it had
// written; child then kills it on the way out. A tool that is not installed shows as 127.
XSession::Result XSession::run(const std::vector<std::string>& argv, double timeout_s) const {
    Background child(argv, ".");
    Result result;
    const std::optional<int> status = child.wait(timeout_s);
    result.status = status ? *status : -1;
    result.out = child.out();
    result.err = child.err();
    if (!status) result.err += "\n(ended after " + std::to_string(timeout_s) + " s)";
    return result;
}

namespace {
// xdotool prints one id a line and strtoul stops at the first newline, so the first match wins. No
// window has the id 0, which therefore serves as "none yet" and keeps the search going.
unsigned long searchWindow(const XSession& x, const std::vector<std::string>& how, double timeout_s) {
    unsigned long found = 0;
    std::vector<std::string> argv{"xdotool", "search", "--onlyvisible"};
    argv.insert(argv.end(), how.begin(), how.end());
    XSession::waitUntil(timeout_s, [&] {
        const XSession::Result r = x.run(argv);
        found = r.status == 0 ? std::strtoul(r.out.c_str(), nullptr, 10) : 0;
        return found != 0;
    });
    return found;
}
} // namespace

unsigned long XSession::waitForWindow(pid_t pid, double timeout_s) const {
    return searchWindow(*this, {"--pid", std::to_string(pid)}, timeout_s);
}

// xdotool takes the name as a regular expression. The anchors rule out longer titles, but
// characters such as "." or "(" in the name keep their special meaning.
unsigned long XSession::waitForWindowNamed(const std::string& name, double timeout_s) const {
    return searchWindow(*this, {"--name", "^" + name + "$"}, timeout_s);
}

// The answer comes from asking for the active window afterwards, not from the status of the
// command; the 5 seconds bound a --sync that would wait on.
bool XSession::activate(unsigned long window) const {
    run({"xdotool", "windowactivate", "--sync", std::to_string(window)}, 5);
    return waitUntil(5, [&] { return activeWindow() == window; });
}

unsigned long XSession::activeWindow() const {
    const Result r = run({"xdotool", "getactivewindow"});
    return r.status == 0 ? std::strtoul(r.out.c_str(), nullptr, 10) : 0;
}

// With --shell xdotool prints lines such as WIDTH=1280. Other names are passed over, and a command
// that fails leaves the fields without a line at 0.
XSession::Geometry XSession::geometry(unsigned long window) const {
    Geometry g;
    const Result r = run({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (name == "X") g.x = value;
        if (name == "Y") g.y = value;
        if (name == "WIDTH") g.width = value;
        if (name == "HEIGHT") g.height = value;
    }
    return g;
}

Capture XSession::capture(unsigned long window) const {
    return parseXwd(run({"xwd", "-silent", "-id", std::to_string(window)}).out);
}

// A window that keeps changing gives the last read at the time limit. Failed reads are empty and
// agree with each other, so the result can be empty too.
Capture XSession::captureSettled(unsigned long window, double timeout_s) const {
    Capture last = capture(window), now;
    waitUntil(timeout_s, [&] {
        sleepSeconds(0.15);
        now = capture(window);
        const bool same = now.rgb == last.rgb;
        last = now;
        return same;
    });
    return now;
}

// Fits the largest 4:3 area into the window, by width first and by height if that is too tall.
// 1280x1024 gives 1280x960 with 32 rows above; 1600x900 would need 1200 rows, so it becomes
// 1200x900 with 200 columns to the left.
std::vector<uint8_t> frameOf(const Capture& c) {
    if (c.rgb.empty()) return {};
    int w = c.width, h = c.width * 3 / 4;
    if (h > c.height) h = c.height, w = c.height * 4 / 3;
    const int left = (c.width - w) / 2, top = (c.height - h) / 2;
    std::vector<uint8_t> rgb(320 * 200 * 3);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x) {
            // (2x + 1) / 640 is the middle of column x as a share of the width. In an area 1280
            // wide, column 0 covers screen pixels 0 to 3 and is read at 2, and column 319 at 1278.
            const int sx = left + (2 * x + 1) * w / 640, sy = top + (2 * y + 1) * h / 400;
            for (int k = 0; k < 3; ++k)
                rgb[static_cast<size_t>((y * 320 + x) * 3 + k)] =
                    c.rgb[static_cast<size_t>((sy * c.width + sx) * 3 + k)];
        }
    return rgb;
}

bool XSession::key(const std::string& action, const std::string& keysym) const {
    return keys(action, {keysym});
}

// One xdotool process sends all the keys, so they follow closely on each other. The result says
// only that xdotool succeeded, not that a program took the keys.
bool XSession::keys(const std::string& action, const std::vector<std::string>& keysyms) const {
    std::vector<std::string> argv{"xdotool", action};
    argv.insert(argv.end(), keysyms.begin(), keysyms.end());
    return run(argv).status == 0;
}

// The dump: a header of big-endian 32-bit fields (its own size first), the window's name, the colour
// map (12 bytes an entry), then the pixels in rows of bytes_per_line.
Capture parseXwd(const std::string& b) {
    // 100 bytes hold 25 fields. The highest one read below is 19, which ends at byte 80, so no
    // field read can pass the end.
    if (b.size() < 100) return {};
    const auto field = [&](int n) { return bigEndian32(b, static_cast<size_t>(n) * 4); };
    const uint32_t headerSize = field(0), version = field(1), format = field(2), width = field(4),
                   height = field(5), byteOrder = field(7), bitsPerPixel = field(11),
                   bytesPerLine = field(12), redMask = field(14), greenMask = field(15), blueMask = field(16),
                   colours = field(19);
    const bool trueColour = field(13) == 4 || field(13) == 5; // TrueColor or DirectColor
    if (version != 7 || format != 2 || bitsPerPixel != 32 || !trueColour || width == 0 || height == 0)
        return {};
    // The header's own size includes the window's name, so only the colour map is left to skip. A
    // size of 107 with 256 colours puts the first pixel at 107 + 3072 = 3179.
    const size_t start = headerSize + static_cast<size_t>(colours) * 12;
    if (b.size() < start + static_cast<size_t>(bytesPerLine) * height) return {};
    // Moves the masked bits down to bit 0: with mask 0xff0000 the shift is 16, and pixel 0x336699
    // gives 0x33. A mask of 0 has no lowest bit to find, hence the test before the loop.
    const auto channel = [](uint32_t pixel, uint32_t mask) {
        if (mask == 0) return uint8_t{0};
        int shift = 0;
        while (!(mask >> shift & 1))
            ++shift;
        return static_cast<uint8_t>((pixel & mask) >> shift);
    };
    Capture c;
    c.width = static_cast<int>(width);
    c.height = static_cast<int>(height);
    c.rgb.resize(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // Rows are stepped by bytesPerLine, not width * 4, as a row may be padded at its end.
            const size_t at = start + static_cast<size_t>(y) * bytesPerLine + x * 4;
            uint32_t pixel = 0;
            for (int i = 0; i < 4; ++i) {
                const auto byte = static_cast<uint32_t>(static_cast<uint8_t>(b[at + static_cast<size_t>(i)]));
                // The bytes 99 66 33 00 give 0x00336699 when the lowest comes first; in the other
                // order the same pixel is stored as 00 33 66 99.
                pixel |= byteOrder == 0 ? byte << (8 * i) : byte << (8 * (3 - i)); // 0: LSBFirst
            }
            uint8_t* out = &c.rgb[(static_cast<size_t>(y) * width + x) * 3];
            out[0] = channel(pixel, redMask);
            out[1] = channel(pixel, greenMask);
            out[2] = channel(pixel, blueMask);
        }
    return c;
}

} // namespace testing_support
