// The command lines of our programs: one parser, so that every program answers --help, --version and
// a mistake the same way.
#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shown_name.h"

namespace cli {

namespace {

// Reads a program's arguments against its own list of options, and writes the usage and help from
// that same list. read walks the arguments and reports a Reading without ending the process; parse
// acts on it, returning the operands or leaving through answer or refuse. Option takers run during
// the walk, so those before a mistake have already been called when it is found. refuse can also
// be called after parse, and ends with this status.
constexpr int usageStatus = 64;

const std::string helpName = "--help", versionName = "--version";

// Writes to standard output and exits 0, or says why on standard error and exits 74 when the text cannot
// be written (a full disk, a closed pipe): a help that never arrived is not a success.
[[noreturn]] void answer(const std::string& program, const char* what, const std::string& text) {
    // Cleared so that a failure which sets no errno is not reported with a stale reason.
    errno = 0;
    // The flush matters: fputs may only fill the buffer, and a full disk would then show up too
    // late to change the status.
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) std::exit(0);
    const int code = errno;
    std::fprintf(stderr, "%s: cannot write the %s to standard output: %s\n", program.c_str(), what,
                 code ? std::strerror(code) : "the write failed");
    std::exit(74);
}

// The help's words in lines of at most helpColumns, every line after the first indented to the column the
// first began in, so that a long option's help stays in its column on a terminal of 80.
constexpr size_t helpColumns = 80;

// Gathers letters into a word and places it at each space or newline, so runs of blanks become one
// space. A word at length 75 with 5 letters would need 81 columns and starts a new line. A word
// too long for any line is written whole on its own, since a line still at its first column is
// never broken.
std::string wrapped(const std::string& words, size_t column) {
    std::string text, word;
    size_t lineLength = column;
    const auto place = [&] {
        if (word.empty()) return;
        if (lineLength > column && lineLength + 1 + word.size() > helpColumns) {
            text += "\n" + std::string(column, ' ');
            lineLength = column;
        }
        if (lineLength > column) {
            text += ' ';
            ++lineLength;
        }
        text += word;
        lineLength += word.size();
        word.clear();
    };
    for (const char c : words) {
        if (c == ' ' || c == '\n')
            place();
        else
            word += c;
    }
    // The last word has no blank after it, so it is placed here.
    place();
    return text;
}

} // namespace

const char* version() {
    return FTF_VERSION;
}

void CommandLine::refuse(const std::string& why) const {
    // The whole help would push the reason off the screen: the usage line, and where the rest is.
    std::fprintf(stderr, "%s: %s\n%ssee %s --help\n", program.c_str(), why.c_str(), usageLine().c_str(),
                 program.c_str());
    std::exit(usageStatus);
}

std::string CommandLine::usageLine() const {
    if (!forms.empty()) {
        std::string text;
        for (size_t i = 0; i < forms.size(); ++i)
            text += (i == 0 ? "usage: " : "       ") + program + " " + forms[i] + "\n";
        return text;
    }
    const auto written = [](const Option& o) { return o.name + (o.value.empty() ? "" : " " + o.value); };
    const auto goesWith = [this](const Option& o) {
        for (const auto& [inner, outer] : within)
            if (inner == o.name) return outer;
        return std::string();
    };
    std::string text = "usage: " + program;
    // An option named first in a pair of within is skipped here and written inside its partner's
    // brackets, as in [--gif F [--scale N]]. The partner must itself stand at the top level, or
    // neither is written.
    for (const Option& o : options) {
        if (!goesWith(o).empty()) continue;
        text += " [" + written(o);
        for (const Option& inner : options)
            if (goesWith(inner) == o.name) text += " [" + written(inner) + "]";
        text += "]";
    }
    if (!operands.empty()) text += " " + operands;
    return text + "\n";
}

std::string CommandLine::usage() const {
    std::string text = usageLine();
    if (!help.empty()) return text + help;
    if (!about.empty()) text += "\n" + about;
    struct Row {
        std::string left, help;
    };
    std::vector<Row> rows;
    for (const Option& o : options)
        rows.push_back({o.name + (o.value.empty() ? "" : " " + o.value), o.help});
    rows.push_back({helpName, "print this help and exit"});
    rows.push_back({versionName, "print the version and exit"});
    size_t width = 0;
    for (const Row& r : rows)
        width = std::max(width, r.left.size());
    text += "\nOptions:\n";
    // Two spaces, the left part padded to width + 3, then the help: with --version the longest at
    // 9 letters, every help begins in column 14, which is the width + 5 given to wrapped.
    for (const Row& r : rows)
        text +=
            "  " + r.left + std::string(width + 3 - r.left.size(), ' ') + wrapped(r.help, width + 5) + "\n";
    if (!more.empty()) text += "\n" + more;
    return text;
}

CommandLine::Reading CommandLine::read(int argc, const char* const* argv) const {
    Reading reading;
    std::vector<std::string>& found = reading.operands;
    const auto refused = [&](std::string why) {
        reading.outcome = Reading::Outcome::Refused;
        reading.why = std::move(why);
        return reading;
    };
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" is an operand, and so is everything after "--".
        const bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
        if (!isOption) {
            // Checked before the operand is kept, so a program with maxOperands 0 refuses its
            // first one.
            if (found.size() == maxOperands)
                return refused(maxOperands == 1 ? "only one " + operands
                                                : "unexpected argument " + text::quoted(arg));
            found.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Only the first "=" splits, so a value may hold others. Without one, find gives npos and
        // substr keeps the whole argument as the name.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        // Answered at once: a mistake further along goes unseen, while one earlier has already
        // been refused. Being tested before the table, these names cannot be redefined by an
        // option.
        if (name == helpName || name == versionName) {
            if (equals != std::string::npos) return refused(name + " takes no value");
            reading.outcome = name == helpName ? Reading::Outcome::Help : Reading::Outcome::Version;
            return reading;
        }
        const auto option =
            std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
        if (option == options.end()) return refused("unknown option " + text::shownName(name));
        std::string value;
        if (option->value.empty()) {
            if (equals != std::string::npos) return refused(name + " takes no value");
        } else if (equals != std::string::npos) {
            // "--scale=" arrives here as an empty value, and the taker decides whether that will
            // do.
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it looks like, even "--" or another option's
            // name; moving i on keeps the loop from reading it again.
            value = argv[++i];
        } else {
            return refused(name + " needs a value");
        }
        const std::string why = option->take(value);
        if (!why.empty()) return refused(why);
    }
    // Too few operands can only be known once every argument is read, so an unknown option is
    // reported before a missing operand.
    if (found.size() < minOperands)
        return refused(found.empty() ? "no " + operands + " given"
                                     : operands + " wanted, " + std::to_string(found.size()) + " given");
    return reading;
}

std::vector<std::string> CommandLine::parse(int argc, const char* const* argv) const {
    Reading reading = read(argc, argv);
    // answer and refuse never return, so these cases need no break.
    switch (reading.outcome) {
    case Reading::Outcome::Help:
        answer(program, "help", usage());
    case Reading::Outcome::Version:
        answer(program, "version", program + " " + std::string(version()) + "\n");
    case Reading::Outcome::Refused:
        refuse(reading.why);
    case Reading::Outcome::Run:
        break;
    }
    // A member of a local is not moved by a plain return, so without the move the operands would
    // be copied.
    return std::move(reading.operands);
}

} // namespace cli
