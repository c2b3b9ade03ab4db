// The page folder's files as an HTTP request may name them: see page_files.h.
#include "page_files.h"

#include <array>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {
namespace {

// Leads from a request target to an open file in two checks. pagePath() works on the text alone:
// it cuts the query, decodes percent escapes once and accepts only plain names. openPageFile()
// then asks the kernel where the opened file really lies, which the text cannot tell because of
// symbolic links. contentType() picks the header from the same relative path.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The outcome starts as NotFound, so a bare return of result means that; BadRequest is kept for a
// target without a leading slash or with a broken escape. "/a%20b?x" gives File with "a b".
PagePath pagePath(std::string_view target) {
    PagePath result;
    if (target.empty() || target.front() != '/') {
        result.outcome = PagePath::Outcome::BadRequest;
        return result;
    }
    target = target.substr(0, target.find_first_of("?#"));
    std::string path;
    for (size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == '%') {
            // Both digits must lie inside the target: "%4" at the end is a bad request.
            int high = i + 2 < target.size() ? hexDigit(target[i + 1]) : -1;
            int low = high >= 0 ? hexDigit(target[i + 2]) : -1;
            if (low < 0) {
                result.outcome = PagePath::Outcome::BadRequest;
                return result;
            }
            c = static_cast<char>(high * 16 + low);
            i += 2;
            // A slash or backslash that was encoded would split a name where the request did not.
            if (c == '/' || c == '\\') return result;
        }
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') return result;
        path += c;
    }
    // path is never empty here: its first character is the slash checked above.
    if (path.back() == '/') path += "index.html";
    // Every name between slashes must be a plain one.
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view name(path.data() + start, end - start);
        // Refuses "//", ".." and hidden names after decoding, so that "%2e%2e" is caught as well.
        if (name.empty() || name.front() == '.') return result;
        start = end + 1;
    }
    result.outcome = PagePath::Outcome::File;
    result.relative = path.substr(1);
    return result;
}

// The first ending that fits wins, and case counts: "A.PNG" gets the fallback type.
std::string_view contentType(std::string_view relative) {
    struct Type {
        std::string_view ending, type;
    };
    static constexpr std::array<Type, 16> types{{
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".gif", "image/gif"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".map", "application/json"},
    }};
    for (const Type& type : types)
        if (relative.ends_with(type.ending)) return type.type;
    return "application/octet-stream";
}

int openPageFile(const std::string& pageRoot, const std::string& relative) {
    int fd = open((pageRoot + "/" + relative).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat status {};
    char where[PATH_MAX];
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    // readlink() writes no terminating zero and may cut a long path, so a completely filled buffer
    // is refused below. The slash test there keeps a neighbour such as "page2" from passing for
    // "page".
    ssize_t length = readlink(self.c_str(), where, sizeof where);
    std::string_view real(where, length > 0 ? static_cast<size_t>(length) : 0);
    // What was opened, not what the name said on the way: a link swapped in between cannot lead out.
    bool inside = length > 0 && static_cast<size_t>(length) < sizeof where && real.size() > pageRoot.size() &&
                  real.starts_with(pageRoot) && real[pageRoot.size()] == '/';
    if (!inside || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return -1;
    }
    // The caller owns the descriptor and must close it.
    return fd;
}

} // namespace server
