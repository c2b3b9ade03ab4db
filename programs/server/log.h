// The server's log: one line at a time on standard error, each written whole, so that whoever reads them
// (a terminal, a test, a service manager's journal) never sees half a line.
#pragma once

#include <string>

namespace server {

// "facetoface-server: " and the line; one that cannot be written is lost, and the server goes on.
void logLine(const std::string& line);
// The time of day in UTC, as the log gives it: "2027-01-03T01:57:09Z".
std::string wallClock();

} // namespace server
