// The command lines of facetoface, facetoface-replay, pi1 and artgen: --help and --version answer on standard
// output with status 0; a mistake is named with the usage on standard error, status 64, and nothing runs (no
// window is asked for: these run with no display at all).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace {

using testing_support::builtProgram;

// One row of the table: a command line and what the program must answer to it. The texts are plain
// pointers, so whatever a row points at has to live until the last test has run.
struct CommandCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* out; // part of standard output, or "" for none at all
    const char* err; // part of standard error, or "" for none at all
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. Without it a failure would print the row as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

// These paths go to builtProgram, and the last component does a second job: AnswersWithoutRunning
// takes it as the name the program must print in its usage line and its pointer to --help.
const char* const game = "programs/window/facetoface";
const char* const replay = "programs/replay/facetoface-replay";
const char* const pi1 = "programs/pi1/pi1";
// The version strings are objects at namespace scope, not temporaries inside the table, because
// the rows keep only their c_str() pointers.
const std::string gameVersion = std::string("facetoface ") + FTF_VERSION + "\n";
const std::string replayVersion = std::string("facetoface-replay ") + FTF_VERSION + "\n";
const std::string pi1Version = std::string("pi1 ") + FTF_VERSION + "\n";
const char* const artgen = "programs/artgen/artgen";
const std::string artgenVersion = std::string("artgen ") + FTF_VERSION + "\n";

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

// Runs one row as a child process and compares the status and both output streams. The checks on
// the shape of the message apply to status 64 alone, so the rows for an unreadable script (status
// 66) are held only to their status and texts.
TEST_P(CommandLine, AnswersWithoutRunning) {
    const CommandCase& c = GetParam();
    // The scratch folder is the child's current folder, so relative names in the table, such as
    // a.pi1 or -x, are looked up there and not in the folder the tests were started from.
    testing_support::ScratchDir dir;
    // This changes the environment of the test process itself and is not undone afterwards. A
    // later test that needs a display variable has to set it, as NamesTheDisplayTried does.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::vector<std::string> argv{builtProgram(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing_support::runProcess(argv, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    // The empty text needs a branch of its own: find("") succeeds at position 0 of any string, so
    // it could not show that the stream stayed silent.
    if (*c.out) {
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.out, "");
    }
    if (*c.err) {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
    // A mistake shows the reason, the usage line and where the help is, so the player sees what was
    // meant, and the reason stays on the screen.
    if (c.status == 64) {
        // For example, programs/replay/facetoface-replay gives facetoface-replay.
        const std::string name = std::filesystem::path(c.program).filename().string();
        // This is the position of the line break just before the usage line, or npos if there is
        // no such line.
        const size_t usage = r.err.find("\nusage: " + name + " ");
        // The first line break of all must be that same one, so the reason is exactly one line.
        // With "pi1: unknown option --fast" both positions are 26. A line break from an argument,
        // printed raw, would come earlier and fail here, which is why the rows with escaped
        // arguments matter. Were there no line break at all, both would be npos and equal, and the
        // next check would fail instead.
        EXPECT_EQ(r.err.find('\n'), usage) << "one line of reason first: " << r.err;
        EXPECT_TRUE(r.err.ends_with("\nsee " + name + " --help\n")) << r.err;
        EXPECT_EQ(r.err.find("Options:"), std::string::npos) << r.err;
        // Three line breaks are the reason, one usage line and the pointer to --help; pi1 is
        // allowed two more.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), name == "pi1" ? 5 : 3) << r.err;
    }
}

// Row names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. A doubled backslash in an expected text stands for a printed backslash: the
// line break in "a\nb" has to come out as the four characters \x0A. Some rows fix the order of
// reading: --help wins over a bad option after it, but after -- it is an ordinary argument, and a
// lone - is a file name, not standard input.
INSTANTIATE_TEST_SUITE_P(
    Desktop, CommandLine,
    ::testing::Values(
        CommandCase{
            "GameHelp", game, {"--help"}, 0, "usage: facetoface [--fullscreen] [--scale N] [--integer]", ""},
        CommandCase{"GameHelpNamesTheKeys", game, {"--help"}, 0, "Alt+Enter, F11", ""},
        CommandCase{"GameHelpNamesEveryOption", game, {"--help"}, 0, "--version", ""},
        CommandCase{"GameHelpFirstWins", game, {"--help", "--bogus"}, 0, "W A S D", ""},
        CommandCase{"GameVersion", game, {"--version"}, 0, gameVersion.c_str(), ""},
        CommandCase{"GameUnknownOption", game, {"--bogus"}, 64, "", "facetoface: unknown option --bogus\n"},
        CommandCase{"GameShortOption", game, {"-f"}, 64, "", "unknown option -f"},
        CommandCase{
            "GameStrayArgument", game, {"a_ringen.pi1"}, 64, "", "unexpected argument \"a_ringen.pi1\""},
        CommandCase{"GameStrayAfterDashes", game, {"--", "--help"}, 64, "", "unexpected argument \"--help\""},
        CommandCase{
            "GameStrayArgumentEscaped", game, {"a\nb\x1b[2J"}, 64, "", "argument \"a\\x0Ab\\x1B[2J\"\n"},
        CommandCase{"GameUnknownOptionEscaped", game, {"--x\ny"}, 64, "", "unknown option --x\\x0Ay\n"},
        CommandCase{"GameScaleEscaped", game, {"--scale", "2\n\""}, 64, "", "got \"2\\x0A\\\"\"\n"},
        CommandCase{"GameOnlineEscaped", game, {"--online", "ws://a\nb/"}, 64, "", "host \"a\\x0Ab\" is not"},
        CommandCase{"GameScaleZero", game, {"--scale", "0"}, 64, "", "--scale wants a whole number"},
        CommandCase{"GameScaleTooLarge", game, {"--scale=17"}, 64, "", "from 1 to 16"},
        CommandCase{"GameScaleNotANumber", game, {"--scale", "2x"}, 64, "", "got \"2x\""},
        CommandCase{"GameScaleSigned", game, {"--scale", "+2"}, 64, "", "got \"+2\""},
        CommandCase{"GameScaleMissing", game, {"--scale"}, 64, "", "--scale needs a value"},
        CommandCase{"GameFlagWithAValue", game, {"--integer=yes"}, 64, "", "--integer takes no value"},
        CommandCase{"GameBadOptionAfterAGoodOne", game, {"--fullscreen", "--scale", "99"}, 64, "", "--scale"},
        CommandCase{
            "GameMaxAheadAlone", game, {"--max-ahead", "4"}, 64, "", "--max-ahead is for --online only\n"},
        CommandCase{"GameMaxAheadTooFar",
                    game,
                    {"--online", "http://127.0.0.1:1", "--max-ahead", "26"},
                    64,
                    "",
                    "--max-ahead wants a whole number from 1 to 25, got \"26\""},
        CommandCase{
            "ReplayHelp",
            replay,
            {"--help"},
            0,
            "usage: facetoface-replay [--trace FILE] [--heap BYTES] [--gif OUT.gif [--scale N]] SCRIPT\n",
            ""},
        CommandCase{"ReplayHelpNamesTheStatuses", replay, {"--help"}, 0, "124 still running", ""},
        CommandCase{"ReplayHelpSaysWhereThePicturesComeFrom",
                    replay,
                    {"--help"},
                    0,
                    "pictures installed with it where the folder does not hold both",
                    ""},
        CommandCase{"ReplayVersion", replay, {"--version"}, 0, replayVersion.c_str(), ""},
        CommandCase{"ReplayVersionWithAValue", replay, {"--version=2"}, 64, "", "--version takes no value"},
        CommandCase{"ReplayUnknownOption",
                    replay,
                    {"--fast", "s.txt"},
                    64,
                    "",
                    "facetoface-replay: unknown option --fast\nusage: facetoface-replay [--trace FILE] "
                    "[--heap BYTES] [--gif OUT.gif [--scale N]] SCRIPT\n"},
        CommandCase{"ReplayScaleWithoutAGif",
                    replay,
                    {"--scale", "2", "s.txt"},
                    64,
                    "",
                    "facetoface-replay: --scale is for --gif\nusage: facetoface-replay "},
        CommandCase{"ReplayNoScript", replay, {}, 64, "", "facetoface-replay: no SCRIPT given\n"},
        CommandCase{"ReplayTwoScripts", replay, {"a", "b"}, 64, "", "facetoface-replay: only one SCRIPT\n"},
        CommandCase{"ReplayDashScriptIsAFile", replay, {"-"}, 66, "", "cannot read -"},
        CommandCase{"ReplayScriptAfterDashes", replay, {"--", "-x"}, 66, "", "cannot read -x"},
        CommandCase{"Pi1Version", pi1, {"--version"}, 0, pi1Version.c_str(), ""},
        CommandCase{"Pi1Help", pi1, {"--help"}, 0, "usage: pi1 topng IN.pi1 OUT.png\n", ""},
        CommandCase{
            "Pi1Nothing", pi1, {}, 64, "", "pi1: no command given\nusage: pi1 topng IN.pi1 OUT.png\n"},
        CommandCase{
            "Pi1UnknownCommand", pi1, {"convert", "a", "b"}, 64, "", "pi1: unknown command \"convert\""},
        CommandCase{"Pi1UnknownCommandEscaped", pi1, {"con\nvert"}, 64, "", "command \"con\\x0Avert\"\n"},
        CommandCase{"Pi1TooFewFiles", pi1, {"topng", "a.pi1"}, 64, "", "pi1: topng takes IN.pi1 OUT.png"},
        CommandCase{"Pi1TooManyFiles", pi1, {"check", "a", "b", "c"}, 64, "", "unexpected argument \"c\""},
        CommandCase{
            "Pi1PaletteElsewhere", pi1, {"topng", "--palette", "r.pi1", "a", "b"}, 64, "", "frompng only"},
        CommandCase{"Pi1UnknownOption", pi1, {"--fast"}, 64, "", "pi1: unknown option --fast"},
        CommandCase{"ArtgenVersion", artgen, {"--version"}, 0, artgenVersion.c_str(), ""},
        CommandCase{"ArtgenHelp", artgen, {"--help"}, 0, "usage: artgen ASSETS_DIR OUT_DIR\n", ""},
        CommandCase{"ArtgenNothing", artgen, {}, 64, "", "artgen: no ASSETS_DIR OUT_DIR given\n"},
        CommandCase{
            "ArtgenOneOperand", artgen, {"assets"}, 64, "", "artgen: ASSETS_DIR OUT_DIR wanted, 1 given"},
        CommandCase{"ArtgenThreeOperands", artgen, {"a", "b", "c"}, 64, "", "unexpected argument \"c\""}),
    testing_support::caseName);

} // namespace

// A display named but with no server behind it: the player hears which display was tried, and why.
TEST(NoDisplay, NamesTheDisplayTried) {
    testing_support::ScratchDir dir;
    // A local X server listens on a socket named after its display number in this folder, so a
    // number without a socket has no local server behind it. If X5900 and X5901 exist, the loop
    // stops at 5902.
    int number = 5900;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
        ++number;
    const std::string display = std::string(":").append(std::to_string(number));
    setenv("DISPLAY", display.c_str(), 1);
    // With a Wayland display still named, the window could open there and the X display would
    // never be tried.
    unsetenv("WAYLAND_DISPLAY");
    const auto r = testing_support::runProcess({builtProgram(game)}, dir.path());
    EXPECT_EQ(r.status, 1);
    // The match stops at "(SDL: " because the words after it are SDL's own and may differ between
    // its versions.
    EXPECT_NE(
        r.err.find("facetoface: cannot open a window: no display answers at DISPLAY=" + display + " (SDL: "),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

// The README's synopsis of each program is the program's own usage line, word for word.
TEST(Usage, IsTheReadmesSynopsis) {
    const std::string readme = testing_support::readText(std::string(FTF_SOURCE_DIR) + "/README.md");
    for (const char* program : {game, replay}) {
        testing_support::ScratchDir dir;
        const auto r = testing_support::runProcess({builtProgram(program), "--help"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        // The first line of the help, without its line break.
        const std::string usage = r.out.substr(0, r.out.find('\n'));
        // rfind with position 0 is a test for the start of the string. It has to be an ASSERT: the
        // append below starts at offset 7, the length of "usage: ", and would throw on a shorter
        // string.
        ASSERT_EQ(usage.rfind("usage: ", 0), 0u) << usage;
        // Built up in place: GCC 12 at -O3 takes "\n" + substr + "\n" for an overlapping copy.
        std::string line(1, '\n');
        // With a std::string argument, append(usage, 7) adds everything from offset 7 on, not the
        // first seven characters. The line breaks on both sides make the synopsis match only as a
        // whole line of the README, so one with a further option at its end would not pass.
        line.append(usage, 7).push_back('\n');
        EXPECT_NE(readme.find(line), std::string::npos) << usage;
    }
}

// Every status the installed command can end with, the launcher's own among them, is in the help, as
// are the places the pictures come from.
TEST(GameHelp, NamesEveryStatusAndWhereThePicturesComeFrom) {
    testing_support::ScratchDir dir;
    const auto r = testing_support::runProcess({builtProgram(game), "--help"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string help = r.out;
    // Turning each line break into one space lets a phrase be found even where the help wraps it.
    // Runs of spaces are not shortened, so this works only where the wrapped line starts at the
    // margin. r.out stays as printed for the failure message.
    std::replace(help.begin(), help.end(), '\n', ' ');
    // Each number is looked for together with the first words of its meaning, since a bare digit
    // could match anywhere in the help.
    for (const char* status :
         {"0 after Esc", "1 no window", "64 bad usage", "69 the partner left", "70 the two games",
          "71 the installed pictures need a copy", "73 the recording", "255 interrupted"})
        EXPECT_NE(help.find(status), std::string::npos) << status;
    EXPECT_NE(help.find("of the current folder; installed, with the pictures installed with it where the "
                        "current folder does not hold both"),
              std::string::npos)
        << r.out;
}

// The window's help is what a player reads first, on a terminal of 80 columns: every line but the usage
// line fits, and a long option's help carries on in its own column.
TEST(GameHelp, FitsATerminalOfEighty) {
    testing_support::ScratchDir dir;
    const auto r = testing_support::runProcess({builtProgram(game), "--help"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Starts behind the first line break, which leaves out the usage line, the one line allowed to
    // be longer than 80.
    size_t start = r.out.find('\n') + 1;
    while (start < r.out.size()) {
        const size_t end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end - start);
        // An EXPECT, so that one run reports every line that is too long; exactly 80 characters
        // still fit.
        EXPECT_LE(line.size(), 80u) << line;
        start = end + 1;
    }
    // Both the option's text and its continuation begin after 18 characters: two spaces, the nine
    // of "--scale N" and seven more spaces on the first line, 18 spaces on the second.
    EXPECT_NE(r.out.find("  --scale N       a window of N times 320x240, N from 1 to 16 (3 by default);\n"
                         "                  never larger"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("game controllers"), std::string::npos) << r.out;
}

// An answer that cannot reach standard output (a full disk, a closed handle) is no success: status 74,
// and one line on standard error saying what was lost and why.
TEST(LostAnswer, IsStatus74WithOneLine) {
    // redirect is shell text put behind the command, and err is the whole of standard error, not a
    // part of it as in CommandCase.
    struct Case {
        const char* program;
        std::vector<std::string> args;
        const char* redirect;
        std::string err;
    };
    // The check command needs a picture it can read, so that it gets as far as having a report to
    // write.
    const std::string picture = builtProgram("data/a_ringen.pi1");
    // The two redirections fail differently: /dev/full opens normally and then refuses each write
    // with "No space left on device", while >&- starts the program with standard output closed, so
    // writing gives "Bad file descriptor".
    const Case cases[] = {
        {game,
         {"--help"},
         ">/dev/full",
         "facetoface: cannot write the help to standard output: No space left on device\n"},
        {replay,
         {"--help"},
         ">/dev/full",
         "facetoface-replay: cannot write the help to standard output: No space left on device\n"},
        {"programs/pi1/pi1",
         {"--help"},
         ">/dev/full",
         "pi1: cannot write the help to standard output: No space left on device\n"},
        {artgen,
         {"--help"},
         ">/dev/full",
         "artgen: cannot write the help to standard output: No space left on device\n"},
        {game,
         {"--version"},
         ">&-",
         "facetoface: cannot write the version to standard output: Bad file descriptor\n"},
        {"programs/pi1/pi1",
         {"check", picture},
         ">/dev/full",
         "pi1: cannot write the report to standard output: No space left on device\n"},
        {"programs/pi1/pi1",
         {"check", picture},
         ">&-",
         "pi1: cannot write the report to standard output: Bad file descriptor\n"},
    };
    testing_support::ScratchDir dir;
    for (const Case& c : cases) {
        // The words after the -c script become $0 and then $@, so the program's path and arguments
        // reach it unchanged, without being quoted into the script. exec replaces the shell with
        // the program, so the status and the error text are the program's own.
        std::vector<std::string> argv{testing_support::toolOnPath("sh"), "-c",
                                      std::string("exec \"$0\" \"$@\" ") + c.redirect,
                                      builtProgram(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = testing_support::runProcess(argv, dir.path());
        EXPECT_EQ(r.status, 74) << c.program << " " << c.args[0] << " " << c.redirect;
        // Comparing the whole text also proves that no usage line follows, as it would after a
        // mistake in the command line.
        EXPECT_EQ(r.err, c.err) << c.program << " " << c.args[0] << " " << c.redirect;
    }
}
