// The command lines of our programs. Options belong to the host, as an emulator's options are its own:
// none of them ever reaches the game, which reads no command line.
//
// Every program takes --help (the usage on standard output, status 0) and --version (its own name and
// the version, "facetoface-replay 1.0.0", status 0). An unknown option, a missing or refused value, or a
// stray argument prints the reason, the usage line and "see PROGRAM --help" on standard error and ends with
// status 64. An option's value may follow it as the next argument or after "=" (--scale=2); "--" ends the
// options, so that an operand may begin with "-".
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// The version of the game, as the build names it.
const char* version();

struct Option {
    std::string name;  // "--scale"
    std::string value; // what the usage calls its value ("N"), empty for a flag
    std::string help;  // one line for --help
    // Takes the value (empty for a flag); returns the reason it is refused, or an empty string.
    std::function<std::string(const std::string& value)> take;
};

struct CommandLine {
    std::string program;  // "facetoface"
    std::string operands; // the operands as the usage line names them ("SCRIPT"), or empty
    size_t minOperands = 0, maxOperands = 0;
    // The forms of a program whose operands take more than one shape ("topng IN.pi1 OUT.png"), each a usage
    // line of its own; empty for the one line made of the options and the operands.
    std::vector<std::string> forms;
    std::string about; // what the program does, under the usage line
    std::vector<Option> options;
    // Options that mean something with another one only, each with that one ({"--scale", "--gif"} for
    // the GIF's scale): the usage line writes it inside that one's brackets. The program refuses it alone.
    std::vector<std::pair<std::string, std::string>> within;
    std::string more; // text after the options in --help: keys, exit statuses
    // The whole of --help after the usage lines, for a program that lays out its options itself; empty
    // for the help made of about, the options and more.
    std::string help;

    // What the arguments ask for, read without ending the process: parse acts on it.
    struct Reading {
        enum class Outcome { Run, Help, Version, Refused } outcome = Outcome::Run;
        std::vector<std::string> operands; // for Run
        std::string why;                   // for Refused: the reason
    };
    Reading read(int argc, const char* const* argv) const;

    // Parses the arguments in order and hands each option's value to its taker. Returns the operands.
    // Ends the process on --help, --version and every mistake, as described above (read, then acted on).
    std::vector<std::string> parse(int argc, const char* const* argv) const;

    // A mistake the program finds in what parse returned: the reason, the usage line and where the help
    // is, on standard error, status 64.
    [[noreturn]] void refuse(const std::string& why) const;

    // The usage lines: "usage: facetoface [--fullscreen] [--scale N] ...", or one line for each form.
    std::string usageLine() const;
    // The whole of --help.
    std::string usage() const;
};

} // namespace cli
