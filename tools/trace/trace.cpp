// The trace of a run.
#include "trace.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "game.h"

namespace trace {
namespace {

// A replay writes a line at every wait, 180,000 an hour of play: the digits are written by hand, since
// the formatted-output machinery would take most of the replay's time.
template <size_t N> char* put(char* out, const char (&text)[N]) {
    std::memcpy(out, text, N - 1);
    return out + N - 1;
}

char* putName(char* out, const char* name) {
    const size_t n = std::strlen(name);
    std::memcpy(out, name, n);
    return out + n;
}

char* putUnsigned(char* out, uint64_t v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *out++ = digits[--n];
    return out;
}

char* putSigned(char* out, int v) {
    if (v < 0) *out++ = '-';
    return putUnsigned(out, v < 0 ? uint64_t(-int64_t{v}) : uint64_t(v));
}

char* putFigure(char* out, const Figure& f) {
    out = putSigned(put(out, "{\"x\":"), f.x);
    out = putSigned(put(out, ",\"y\":"), f.y);
    return put(putName(put(out, ",\"facing\":\""), layout::facingName(f.facing)), "\"}");
}

// Room enough for the longest line: every number at its widest.
constexpr size_t longestLine = 192;

size_t format(char* text, uint64_t t_us, uint32_t wait_us) {
    char* out = putUnsigned(put(text, "{\"t\":"), t_us);
    out = putUnsigned(put(out, ",\"wait\":"), wait_us);
    out = putFigure(put(out, ",\"first\":"), firstFigure);
    out = putFigure(put(out, ",\"second\":"), secondFigure);
    out = putUnsigned(put(out, ",\"arrangement\":"), arrangement);
    return static_cast<size_t>(put(out, "}\n") - text);
}

} // namespace

std::string line(uint64_t t_us, uint32_t wait_us) {
    char text[longestLine];
    return std::string(text, format(text, t_us, wait_us));
}

TraceFile::~TraceFile() {
    close();
}

bool TraceFile::open(const std::string& path, bool flushEachLine, std::string& error) {
    // A file-size limit is a write that fails, as a full disk is, not the end of the run.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, nullptr);
    close();
    failed_ = false;
    flushEachLine_ = flushEachLine;
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
        error = std::strerror(errno);
        return false;
    }
    // An hour of play is 23 MB of trace: lines are made in place in a large buffer and handed to the
    // system a megabyte at a time.
    if (!flushEachLine) pending_.resize(1 << 20);
    used_ = 0;
    return true;
}

void TraceFile::waitBegins(uint64_t t_us, uint32_t wait_us) {
    if (!file_ || failed_) return;
    if (flushEachLine_) {
        char text[longestLine];
        const size_t length = format(text, t_us, wait_us);
        if (std::fwrite(text, 1, length, file_) != length || std::fflush(file_) != 0) failed_ = true;
        return;
    }
    if (pending_.size() - used_ < longestLine) writePending();
    used_ += format(pending_.data() + used_, t_us, wait_us);
}

void TraceFile::writePending() {
    if (used_ && std::fwrite(pending_.data(), 1, used_, file_) != used_) failed_ = true;
    used_ = 0;
}

bool TraceFile::close() {
    if (!file_) return !failed_;
    writePending();
    if (std::fflush(file_) != 0 || std::ferror(file_)) failed_ = true;
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    return !failed_;
}

} // namespace trace
