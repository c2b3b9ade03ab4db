// The trace of a run.
#include "trace.h"

#include <cerrno>
#include <cstring>

#include "game.h"

namespace trace {
std::string line(uint64_t t_us, uint32_t wait_us) {
    char text[256];
    const int n = std::snprintf(text, sizeof text,
                                "{\"t\":%llu,\"wait\":%u,\"first\":{\"x\":%d,\"y\":%d,\"facing\":\"%s\"},"
                                "\"second\":{\"x\":%d,\"y\":%d,\"facing\":\"%s\"},\"arrangement\":%u}\n",
                                static_cast<unsigned long long>(t_us), wait_us, firstFigure.x, firstFigure.y,
                                layout::facingName(firstFigure.facing), secondFigure.x, secondFigure.y,
                                layout::facingName(secondFigure.facing), unsigned{arrangement});
    return std::string(text, static_cast<size_t>(n));
}

TraceFile::~TraceFile() {
    close();
}

bool TraceFile::open(const std::string& path, bool flushEachLine, std::string& error) {
    close();
    failed_ = false;
    flushEachLine_ = flushEachLine;
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) error = std::strerror(errno);
    return file_ != nullptr;
}

void TraceFile::waitBegins(uint64_t t_us, uint32_t wait_us) {
    if (!file_ || failed_) return;
    const std::string text = line(t_us, wait_us);
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() ||
        (flushEachLine_ && std::fflush(file_) != 0))
        failed_ = true;
}

bool TraceFile::close() {
    if (!file_) return !failed_;
    if (std::fflush(file_) != 0 || std::ferror(file_)) failed_ = true;
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    return !failed_;
}

} // namespace trace
