// Which file of the page folder an HTTP request names, if any, and how it is sent. A request names a
// file only by a plain path below the folder: no "..", no "." or hidden names, no encoded slash,
// backslash or NUL, and a file reached through a symbolic link counts only if it lies in the folder too.
#pragma once

#include <string>
#include <string_view>

namespace server {

struct PagePath {
    enum class Outcome { File, BadRequest, NotFound } outcome = Outcome::NotFound;
    std::string relative; // for File: the path below the page folder, "/"-separated, never empty
};

// The request target (origin form: "/path?query") as a path below the page folder; a folder's own name
// ("/", "/sub/") stands for its index.html.
PagePath pagePath(std::string_view target);

// The Content-Type for a file of the page, by its name's ending.
std::string_view contentType(std::string_view relative);

// Opens the file for reading (a regular file, opened without blocking on a FIFO), or returns -1.
// pageRoot is the folder's real path (no symbolic link in it, no trailing slash); the file opened must
// lie below it, wherever links inside the folder lead.
int openPageFile(const std::string& pageRoot, const std::string& relative);

} // namespace server
