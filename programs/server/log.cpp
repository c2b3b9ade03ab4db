// The server's log: see log.h.
#include "log.h"

#include <cstdio>
#include <ctime>

namespace server {

void logLine(const std::string& line) {
    std::string text = "facetoface-server: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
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
