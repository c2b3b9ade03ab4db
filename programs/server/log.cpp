// The server's log: see log.h.
#include "log.h"

#include <cstdio>
#include <ctime>

namespace server {

void logLine(const std::string& line) {
    std::string text = "facetoface-server: " + line + "\n";
    // A line that cannot be written (its reader gone, a full disk) is passed over: the rooms matter more
    // than their log, and a reader that comes back gets the lines after it.
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0)
        std::clearerr(stderr);
}

std::string wallClock() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace server
