// The files the programs keep of a run (a recording, a trace, a GIF, shots), as a careless or unlucky
// player meets them: a place that could take nothing (a full disk, /dev/full) is refused before anything
// runs; a run that never starts leaves a file already there as it was; a named pipe is never waited on in
// silence; standard output opened on a picture is refused like any output naming one; a folder that
// cannot be written is named as such. These run with no display at all: the window's game ends before
// its window, once its files are opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "game_fixture.h"

namespace game_test {
namespace {

using testing_support::builtProgram;
using testing_support::namesIn;
using testing_support::toolOnPath;

const char* const game = "programs/window/facetoface";
const char* const replayTool = "programs/replay/facetoface-replay";
const std::string precious = "precious, kept from an earlier game\n";

// The program in the game's folder, with no display, through a shell that may first set a limit or
// redirect a standard handle (`shell` runs before the program, which is "$0").
std::vector<std::string> command(const char* program, const std::vector<std::string>& args,
                                 const std::string& shell = "") {
    std::vector<std::string> argv{toolOnPath("env"),
                                  "-u",
                                  "DISPLAY",
                                  "-u",
                                  "WAYLAND_DISPLAY",
                                  toolOnPath("sh"),
                                  "-c",
                                  shell + " exec \"$0\" \"$@\"",
                                  builtProgram(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

struct OutputCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::string shell;
    int status;
    const char* saying; // part of standard error
    bool signOff;       // the run reached Esc
};

class KeptOutputs : public ::testing::TestWithParam<OutputCase> {};

TEST_P(KeptOutputs, AreRefusedOrKeptWhole) {
    const OutputCase& c = GetParam();
    GameDir dir;
    writeText(dir.file("precious.txt"), precious);
    writeText(dir.file("script.txt"), "0 shot pipe.png\n100 down esc\n");
    ASSERT_EQ(mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
    const auto sheet = testing_support::readBytes(dir.file("a_sprita.pi1"));
    const auto playfield = testing_support::readBytes(dir.file("a_ringen.pi1"));
    const auto before = namesIn(dir.dir().path());
    const auto r = testing_support::runProcess(command(c.program, c.args, c.shell), dir.dir().path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.saying), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.signOff ? signOff : "");
    EXPECT_EQ(readText(dir.file("precious.txt")), precious);
    EXPECT_EQ(testing_support::readBytes(dir.file("a_sprita.pi1")), sheet);
    EXPECT_EQ(testing_support::readBytes(dir.file("a_ringen.pi1")), playfield);
    EXPECT_EQ(namesIn(dir.dir().path()), before) << "nothing made, nothing left beside";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, KeptOutputs,
    ::testing::Values(
        OutputCase{"RecordingKeptWhenTheTraceIsRefused",
                   game,
                   {"--record", "precious.txt", "--trace", "/nonexistent/t.jsonl"},
                   "",
                   73,
                   "cannot write trace /nonexistent/t.jsonl: No such file or directory",
                   false},
        OutputCase{"RecordingKeptWhenNoWindowOpens",
                   game,
                   {"--record", "precious.txt"},
                   "",
                   1,
                   "cannot open a window",
                   false},
        OutputCase{"TraceKeptWhenNoWindowOpens",
                   game,
                   {"--trace=precious.txt"},
                   "",
                   1,
                   "cannot open a window",
                   false},
        OutputCase{"GameTraceOnAFullDevice",
                   game,
                   {"--trace", "/dev/full"},
                   "",
                   73,
                   "cannot write trace /dev/full: No space left on device",
                   false},
        OutputCase{"GameRecordingOnAFullDisk",
                   game,
                   {"--record", "precious.txt"},
                   "ulimit -f 0;",
                   73,
                   "cannot write recording precious.txt: File too large",
                   false},
        OutputCase{"GameTraceOnAFullDisk",
                   game,
                   {"--trace", "new.jsonl"},
                   "ulimit -f 0;",
                   73,
                   "cannot write trace new.jsonl: File too large",
                   false},
        OutputCase{"ReplayTraceOnAFullDevice",
                   replayTool,
                   {"--trace", "/dev/full", "script.txt"},
                   "",
                   73,
                   "cannot write trace /dev/full: No space left on device",
                   false},
        OutputCase{"ReplayGifOnAFullDisk",
                   replayTool,
                   {"--gif", "precious.txt", "script.txt"},
                   "ulimit -f 0;",
                   73,
                   "cannot write GIF precious.txt: File too large",
                   false},
        OutputCase{"ShotOnAPipeNobodyReads",
                   replayTool,
                   {"script.txt"},
                   "",
                   73,
                   "cannot write shot pipe.png: no program reads this named pipe",
                   false},
        OutputCase{"GameStandardOutputOnThePlayfield",
                   game,
                   {},
                   "exec 1<>a_ringen.pi1;",
                   73,
                   "facetoface: cannot write standard output: it is the playfield a_ringen.pi1\n",
                   false},
        OutputCase{"ReplayStandardOutputOnTheSheet",
                   replayTool,
                   {"script.txt"},
                   "exec 1<>a_sprita.pi1;",
                   73,
                   "facetoface-replay: cannot write standard output: it is the sprite sheet a_sprita.pi1\n",
                   false},
        // Another run has the file (the shell, whose lock the program inherits, stands in for it).
        OutputCase{"GameRecordingAnotherRunWrites",
                   game,
                   {"--record", "precious.txt"},
                   "exec 9<precious.txt; flock 9;",
                   73,
                   "facetoface: cannot write recording precious.txt: another program is writing it now\n",
                   false},
        OutputCase{"ReplayTraceAnotherRunWrites",
                   replayTool,
                   {"--trace", "precious.txt", "script.txt"},
                   "exec 9<precious.txt; flock 9;",
                   73,
                   "facetoface-replay: cannot write trace precious.txt: another program is writing it now\n",
                   false},
        OutputCase{"ReplayStandardOutputOnTheScript",
                   replayTool,
                   {"script.txt"},
                   "exec 1>>script.txt;",
                   73,
                   "facetoface-replay: cannot write standard output: it is the script\n",
                   false}),
    testing_support::caseName);

// Standard output named another way is written as standard output, after what it held, beside what the
// game writes there, and not put in its place.
struct OtherNameCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    const char* output; // how the output begins
    bool signOff;
};

class StandardOutputByName : public ::testing::TestWithParam<OtherNameCase> {};

TEST_P(StandardOutputByName, IsAppendedTo) {
    const OtherNameCase& c = GetParam();
    GameDir dir;
    writeText(dir.file("script.txt"), "100 down esc\n");
    writeText(dir.file("log"), precious);
    const auto r = testing_support::runProcess(command(c.program, c.args, "exec >>log;"), dir.dir().path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = readText(dir.file("log"));
    EXPECT_EQ(log.rfind(precious, 0), 0u) << "the earlier line lost";
    EXPECT_NE(log.find(c.output, precious.size()), std::string::npos) << log.substr(0, 80);
    if (c.signOff) {
        EXPECT_NE(log.find(signOff), std::string::npos) << "the sign-off line lost";
    }
    EXPECT_EQ(namesIn(dir.dir().path()).size(), 4u) << "nothing left beside";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, StandardOutputByName,
    ::testing::Values(
        OtherNameCase{
            "Pi1Png", "programs/pi1/pi1", {"topng", "a_ringen.pi1", "/dev/stdout"}, "\x89PNG", false},
        OtherNameCase{"ReplayTrace", replayTool, {"--trace", "/dev/stdout", "script.txt"}, "{\"t\":0,", true},
        OtherNameCase{"ReplayTraceByDescriptor",
                      replayTool,
                      {"--trace", "/proc/self/fd/1", "script.txt"},
                      "{\"t\":0,",
                      true}),
    testing_support::caseName);

// A name as long as the system allows is written by every program, the temporary file beside it too.
TEST(Outputs, NamesOfTheLongestLengthAreWritten) {
    GameDir dir;
    writeText(dir.file("script.txt"), "100 down esc\n");
    const std::string png = std::string(251, 'p') + ".png", trace = std::string(249, 't') + ".jsonl",
                      gif = std::string(251, 'g') + ".gif";
    const auto pi1 = testing_support::runProcess(command("programs/pi1/pi1", {"topng", "a_ringen.pi1", png}),
                                                 dir.dir().path());
    EXPECT_EQ(pi1.status, 0) << pi1.err;
    const auto r = testing_support::runProcess(
        command(replayTool, {"--trace", trace, "--gif", gif, "script.txt"}), dir.dir().path());
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& name : {png, trace, gif})
        EXPECT_GT(std::filesystem::file_size(dir.file(name)), 0u) << name.size();
    EXPECT_EQ(namesIn(dir.dir().path()).size(), 6u) << "nothing left beside";
}

// A writable GIF in a folder its user may not write: its new version cannot be made beside it, and the
// message says which folder. Where the tests run as root (who may write anywhere), the replay runs as
// another user, from a copy in the game's folder: that user may not reach the build at all (a clone in
// root's home, mode 700).
TEST(Outputs, AGifInAFolderThatCannotBeWrittenNamesTheFolder) {
    GameDir dir;
    writeText(dir.file("script.txt"), "100 down esc\n");
    const std::string folder = dir.file("kept");
    std::filesystem::create_directory(folder);
    writeText(folder + "/out.gif", precious);
    std::vector<std::string> argv = command(replayTool, {"--gif", "kept/out.gif", "script.txt"});
    if (geteuid() == 0) {
        const std::string copy = dir.file("facetoface-replay");
        ASSERT_TRUE(std::filesystem::copy_file(builtProgram(replayTool), copy));
        chmod(copy.c_str(), 0755);
        std::replace(argv.begin(), argv.end(), builtProgram(replayTool), copy);
        chmod(dir.dir().path().c_str(), 0777);
        for (const char* name : {"a_sprita.pi1", "a_ringen.pi1", "script.txt", "kept/out.gif"})
            chmod(dir.file(name).c_str(), 0666);
        argv.insert(argv.begin(),
                    {toolOnPath("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    chmod(folder.c_str(), 0555);
    const auto r = testing_support::runProcess(argv, dir.dir().path());
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(r.status, 73) << r.err;
    EXPECT_EQ(r.err, "facetoface-replay: cannot write GIF kept/out.gif: its folder " +
                         std::filesystem::canonical(folder).string() +
                         " is not writable (Permission denied)\n");
    EXPECT_EQ(readText(folder + "/out.gif"), precious);
}

// A named pipe that no program reads yet: the program says it waits for one, and once a reader comes it
// writes there as to any file.
struct PipeCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    const char* waiting; // the message
    int status;
    const char* begins; // what the reader gets first
};

class NamedPipe : public ::testing::TestWithParam<PipeCase> {};

TEST_P(NamedPipe, IsWaitedOnWithAMessage) {
    const PipeCase& c = GetParam();
    GameDir dir;
    writeText(dir.file("script.txt"), "100 down esc\n");
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    testing_support::Child child =
        testing_support::startProcess(command(c.program, c.args), dir.dir().path());
    // Standard error up to the message, read as it comes.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{child.err, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(child.err, buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(said, c.waiting);
    const int reader = open(dir.file("pipe").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) != 0;)
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    close(reader);
    const auto r = testing_support::finishProcess(child);
    EXPECT_EQ(r.status, c.status) << said << r.err;
    EXPECT_EQ(got.rfind(c.begins, 0), 0u) << got.substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, NamedPipe,
    ::testing::Values(
        PipeCase{"GameRecording",
                 game,
                 {"--record", "pipe"},
                 "facetoface: the recording pipe is a named pipe: waiting for a program to read it\n",
                 1,
                 "# facetoface "},
        PipeCase{"GameTrace",
                 game,
                 {"--trace", "pipe"},
                 "facetoface: the trace pipe is a named pipe: waiting for a program to read it\n",
                 1,
                 ""},
        PipeCase{"ReplayTrace",
                 replayTool,
                 {"--trace", "pipe", "script.txt"},
                 "facetoface-replay: the trace pipe is a named pipe: waiting for a program to read it\n",
                 0,
                 "{\"t\":0,"},
        PipeCase{"ReplayGif",
                 replayTool,
                 {"--gif", "pipe", "script.txt"},
                 "facetoface-replay: the GIF pipe is a named pipe: waiting for a program to read it\n",
                 0,
                 "GIF89a"}),
    testing_support::caseName);

} // namespace
} // namespace game_test
