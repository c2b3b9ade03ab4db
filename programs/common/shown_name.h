// Outside text as our programs' messages show it: a file name or a word from a script or a command line
// reaches the terminal with its control and non-ASCII bytes as \xHH, so that a name holding a newline or
// an escape sequence cannot fake a line of ours or move the cursor.
#pragma once

#include <string>

namespace text {

// A file name: control and non-ASCII bytes as \xHH, cut to 80 characters with "..." after.
std::string shownName(const std::string& name);

// Words from outside (a server's reason) inside a message of ours: control and non-ASCII bytes as \xHH,
// nothing cut.
std::string shownText(const std::string& words);

// A word a message quotes: in double quotes, escaped as a name is, with a backslash before a quote or a
// backslash, cut to 80 characters with "..." after the closing quote.
std::string quoted(const std::string& word);

} // namespace text
