// The trace of a run.
#include "trace.h"

#include <array>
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

// The four facings' names (layout's own) and their lengths, found once.
struct FacingName {
    const char* text;
    size_t length;
};
const std::array<FacingName, 4> facingNames = [] {
    std::array<FacingName, 4> names{};
    for (uint8_t f = 0; f < 4; ++f) {
        const char* text = layout::facingName(static_cast<Facing>(f));
        names[f] = {text, std::strlen(text)};
    }
    return names;
}();

char* putFacing(char* out, Facing f) {
    const FacingName& name = facingNames[static_cast<uint8_t>(f) & 3];
    std::memcpy(out, name.text, name.length);
    return out + name.length;
}

// Two digits at a time, from the right.
constexpr char digitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* putUnsigned(char* out, uint64_t v) {
    char digits[20];
    int n = 20;
    while (v >= 100) {
        const auto pair = static_cast<size_t>(v % 100) * 2;
        v /= 100;
        digits[--n] = digitPairs[pair + 1];
        digits[--n] = digitPairs[pair];
    }
    if (v >= 10) {
        digits[--n] = digitPairs[v * 2 + 1];
        digits[--n] = digitPairs[v * 2];
    } else {
        digits[--n] = static_cast<char>('0' + v);
    }
    std::memcpy(out, digits + n, static_cast<size_t>(20 - n));
    return out + (20 - n);
}

char* putSigned(char* out, int v) {
    if (v < 0) *out++ = '-';
    return putUnsigned(out, v < 0 ? uint64_t(-int64_t{v}) : uint64_t(v));
}

char* putFigure(char* out, const Figure& f) {
    out = putSigned(put(out, "{\"x\":"), f.x);
    out = putSigned(put(out, ",\"y\":"), f.y);
    return put(putFacing(put(out, ",\"facing\":\""), f.facing), "\"}");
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
