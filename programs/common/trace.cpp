// The trace of a run.
#include "trace.h"

#include <array>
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

bool TraceFile::open(const std::string& path, bool flushEachLine, std::string& error,
                     const std::function<void()>& waitingForReader) {
    close();
    failed_ = placed_ = false;
    failure_.clear();
    flushEachLine_ = flushEachLine;
    // "-" is a file of that name, as it always was for a trace.
    open_ = file_.open(path == "-" ? "./-" : path, error, waitingForReader);
    if (!open_) return false;
    // An hour of play is 23 MB of trace: lines are made in place in a large buffer and handed to the
    // system a megabyte at a time.
    if (!flushEachLine) pending_.resize(1 << 20);
    used_ = 0;
    return true;
}

bool TraceFile::placed() {
    if (!open_ || failed_) return false;
    if (!placed_) {
        placed_ = true;
        std::string error;
        if (!file_.place(error)) {
            failed_ = true;
            failure_ = error;
            return false;
        }
    }
    return true;
}

void TraceFile::add(const std::string& line) {
    if (!placed()) return;
    if (flushEachLine_) {
        write(line.data(), line.size());
        return;
    }
    if (pending_.size() - used_ < line.size()) writePending();
    if (pending_.size() - used_ < line.size()) return write(line.data(), line.size());
    std::memcpy(pending_.data() + used_, line.data(), line.size());
    used_ += line.size();
}

void TraceFile::waitBegins(uint64_t t_us, uint32_t wait_us) {
    if (!placed()) return;
    if (flushEachLine_) {
        char text[longestLine];
        write(text, format(text, t_us, wait_us));
        return;
    }
    if (pending_.size() - used_ < longestLine) writePending();
    used_ += format(pending_.data() + used_, t_us, wait_us);
}

void TraceFile::write(const char* text, size_t length) {
    std::string error;
    if (!failed_ && !file_.append(text, length, error)) {
        failed_ = true;
        failure_ = error;
    }
}

void TraceFile::writePending() {
    if (used_) write(pending_.data(), used_);
    used_ = 0;
}

bool TraceFile::close() {
    if (!open_) return !failed_;
    open_ = false;
    // Never put in place, the trace of a run that never started goes.
    if (!placed_) {
        file_.discard();
        return true;
    }
    writePending();
    std::string error;
    if (!file_.commit(error) && !failed_) {
        failed_ = true;
        failure_ = error;
    }
    return !failed_;
}

} // namespace trace
