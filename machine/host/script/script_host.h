// The script host: a virtual clock that starts at 0 and moves only in waits, by exactly the time asked,
// and a list of timed events given in advance: keyboard bytes, delivered at their own times in list
// order (the bytes of one time together, in one call), and shots, which hand the display as it stands
// then to the program's shot writer. An event whose time has passed when a wait begins is delivered as
// that wait begins. The list may go on in events asked for as they are reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host.h"

namespace host {

struct ScriptEvent {
    enum Kind { Byte, Shot };
    uint64_t time_us = 0;
    Kind kind = Byte;
    uint8_t byte = 0;
    std::string path; // for a shot
};

// What a program lends a scripted run, and is told of it. Every member does nothing by default (and a
// shot fails), so that a program says only what it needs.
class ScriptObserver {
  public:
    virtual ~ScriptObserver() = default;
    // As each wait begins, with the clock and the wait asked for.
    virtual void waitBegins(uint64_t now_us, uint32_t wait_us);
    // Once the clock would pass the host's idle limit, before the run ends with status 124.
    virtual void idleLimitReached();
    // As the run ends, with its status.
    virtual void finished(int status);
    // Keeps the display as it stands at a shot event, in the file named; false with a message on
    // failure, which ends the run with status 73.
    virtual bool writeShot(const Display& display, const std::string& path, std::string& error);
    // How a failed shot is named in that message.
    virtual std::string shotName(const std::string& path);
    // Events after those given in advance, asked for one at a time as the run reaches them (a script read
    // as it plays); false once there are no more.
    virtual bool moreEvents(ScriptEvent& event);
};

class ScriptHost : public Host {
  public:
    // The observer, when given, must outlive the run; without one the run is told nothing and keeps no shots.
    explicit ScriptHost(std::vector<ScriptEvent> events = {}, ScriptObserver* observer = nullptr);
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // Once the clock would pass this time the run is ended with status 124, after the observer is told.
    std::optional<uint64_t> idleLimit_us;

    void observe(ScriptObserver& observer) { observer_ = &observer; }

    void attach(const Display& display) override { display_ = display; }
    uint64_t now_us() override { return now_; }
    void waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) override;
    uint64_t waitBegins(uint32_t duration_us) override;
    void finish(int status) override;

    const Display& display() const { return display_; }
    void addEvent(const ScriptEvent& e) { events_.push_back(e); }

  private:
    // The next event to deliver, or null when there is none.
    const ScriptEvent* peek();
    void pop();

    std::vector<ScriptEvent> events_;
    size_t next_ = 0;
    std::optional<ScriptEvent> pulled_;
    uint64_t now_ = 0;
    Display display_;
    ScriptObserver* observer_;
    bool moreEvents_ = true; // until the observer has none
};

} // namespace host
