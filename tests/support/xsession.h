// A private X display for tests that need a real window: Xvfb on a display number free on the whole
// machine, reached through this machine's /tmp only (so that the X servers and clients of a chroot or a
// container beside it can neither take its number nor reach it, nor it theirs), a small window manager
// (openbox) where focus or fullscreen matter, and the tools that drive and look at windows (xdotool, wmctrl,
// xprop, xwd). Nothing here relies on a display being there, and everything started is stopped by its
// process id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// A program started in the background, standard input from /dev/null, its standard output and standard
// error gathered in files. Ended with SIGKILL, if it still runs, when the object goes.
class Background {
  public:
    Background(const std::vector<std::string>& argv, const std::string& cwd);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // The exit status (128 + signal number for a signal) once the program has ended, waiting up to
    // timeout_s; nothing if it still runs then.
    std::optional<int> wait(double timeout_s);
    bool running();
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outPath_, errPath_;
};

struct Capture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb; // width x height RGB triples
};

class XSession {
  public:
    // Starts Xvfb with one screen of the given size and, if asked, openbox on it, and points DISPLAY in
    // this process (so in every child it starts) at it. Throws when either cannot be started.
    explicit XSession(bool windowManager = true, int width = 1280, int height = 1024);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::string& display() const { return display_; }
    // Ends the X server (and the window manager) now, as a display lost under its programs. The display's
    // number stays held until the session ends, so that a program still on its way to the lost display
    // cannot find another test's new X server there instead.
    void stopServer();

    // Runs a command to its end (at most timeout_s), returning its status and output.
    struct Result {
        int status = -1;
        std::string out, err;
    };
    Result run(const std::vector<std::string>& argv, double timeout_s = 10) const;

    // The id of a mapped window of the process, waiting up to timeout_s; 0 if none shows.
    unsigned long waitForWindow(pid_t pid, double timeout_s = 10) const;
    // The same for a window of this name, for programs that do not tell the window manager their pid.
    unsigned long waitForWindowNamed(const std::string& name, double timeout_s = 10) const;
    // Raises the window and gives it the keyboard focus, through the window manager.
    bool activate(unsigned long window) const;
    unsigned long activeWindow() const;
    // The window's size and place on the screen (its inside, without the manager's frame).
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Geometry geometry(unsigned long window) const;
    // What the window shows, read back from the server.
    Capture capture(unsigned long window) const;
    // The same once two reads 150 ms apart agree (at most timeout_s): the picture has stopped changing.
    Capture captureSettled(unsigned long window, double timeout_s = 5) const;
    // Holds a key down or lets it go, by its X keysym name ("d", "Right", "F11"), as a real keyboard
    // would: to the window that has the focus.
    bool key(const std::string& action, const std::string& keysym) const;
    // Several keys at once, in one go ("keydown", {"d", "Left"}).
    bool keys(const std::string& action, const std::vector<std::string>& keysyms) const;
    // Calls f every 50 ms until it returns true or timeout_s passes; returns its last answer.
    template <class F> static bool waitUntil(double timeout_s, F f);

  private:
    std::string display_;
    std::string previousDisplay_, previousWayland_;
    bool hadDisplay_ = false, hadWayland_ = false;
    pid_t server_ = -1, manager_ = -1;
    int heldNumber_ = -1; // a socket bound to the display's abstract name, for the session's life

    // Starts Xvfb on this number; false if it ends at once (the number is taken in this /tmp).
    bool startServer(int number, int width, int height);
};

// The 320x200 frame a capture of the game's window shows: each frame pixel read at the middle of the
// screen pixels it covers, in the 4:3 area at the middle of the window (the rest is bars).
std::vector<uint8_t> frameOf(const Capture& capture);

// Parses an X window dump (xwd's format, TrueColor ZPixmap) into RGB; empty on anything else.
Capture parseXwd(const std::string& bytes);

void sleepSeconds(double s);

template <class F> bool XSession::waitUntil(double timeout_s, F f) {
    for (double waited = 0;; waited += 0.05) {
        if (f()) return true;
        if (waited >= timeout_s) return false;
        sleepSeconds(0.05);
    }
}

} // namespace testing_support
