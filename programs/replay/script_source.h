// The script a replay plays. It is read as it plays, an event at a time, so that its length costs no
// memory. One in a file is read through once before, so that a malformed line or a shot over a kept
// file is refused before anything runs; one from a pipe can be read only once, and is held whole, up to
// a bound.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "script.h"
#include "script_host.h"

namespace replay {

class ScriptSource {
  public:
    ScriptSource() = default;
    ScriptSource(const ScriptSource&) = delete;
    ScriptSource& operator=(const ScriptSource&) = delete;

    // 0, or 66 once a message has said why the script cannot be read.
    int open(const std::string& path);
    // Reads the script through before the run, each shot's name handed to `shotRefused`, which returns
    // 0 or the status of its own refusal. 0, or the status once a message has said why: 64 a malformed
    // line, 66 a script that cannot be read (or a pipe's past the bound), or the shot's.
    int readThrough(const std::function<int(const std::string& path)>& shotRefused);
    // The events of a script from a pipe, held whole; none for a file.
    std::vector<host::ScriptEvent> takeHeld() { return std::move(held_); }
    // The next event as the run reaches it; false at the end. A script that fails now ends the run
    // through `display`, as the failures above would have ended it before.
    bool next(host::ScriptEvent& event, const host::Display& display);
    uint64_t lastEvent_us() const { return lastEvent_us_; }

  private:
    std::string name_; // as messages show it
    std::ifstream file_;
    bool regular_ = false;
    ScriptReader reader_{file_};
    std::vector<host::ScriptEvent> held_;
    uint64_t lastEvent_us_ = 0;
};

} // namespace replay
