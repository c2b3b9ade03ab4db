// The trace of a run: one JSON object a line as each wait begins, with the clock, the wait asked for, both
// figures and the arrangement as they stand. Both the replay tool and the window write it, so that a live
// game and its replay can be compared line for line.
//   {"t":40000,"wait":20000,"first":{"x":20,"y":10,"facing":"Right"},"second":{...},"arrangement":0}
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "output_file.h"

namespace trace {

// The line of a wait of wait_us beginning at t_us, newline included.
std::string line(uint64_t t_us, uint32_t wait_us);

class TraceFile {
  public:
    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Starts the trace for path, to replace what is there as the first wait begins (a run that never
    // starts leaves an older file as it was); false with the reason when it cannot be written. With
    // flushEachLine every line is handed to the system as it is written, so that a run ended by a
    // signal or a crash keeps its trace. Lines are written whole or not at all.
    bool open(const std::string& path, bool flushEachLine, std::string& error,
              const std::function<void()>& waitingForReader = {});
    bool isOpen() const { return open_; }
    void waitBegins(uint64_t t_us, uint32_t wait_us);
    // A line made earlier by line(), written as waitBegins would have written it then.
    void add(const std::string& line);
    // False when any write failed; failure() then says why.
    bool close();
    const std::string& failure() const { return failure_; }

  private:
    bool placed();
    void writePending();
    void write(const char* text, size_t length);

    files::OutputFile file_;
    bool open_ = false, placed_ = false, flushEachLine_ = false, failed_ = false;
    std::string failure_;
    std::vector<char> pending_; // lines not yet handed to the system
    size_t used_ = 0;
};

} // namespace trace
