// facetoface-replay as a tool: a whole trace against its expected text, the script's own rules, bad usage,
// and the limit of 60 seconds of virtual time after the last event.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "game_fixture.h"

namespace game_test {
namespace {

using testing_support::ProcessResult;

// Script times are milliseconds and trace times microseconds, so the event at 110 falls after the
// pass with t 100000. The trace is compared as raw text, which pins key order, spacing and the
// final line break as well as the values.
TEST(Replay, TraceOfAShortRunIsExactly) {
    GameDir dir;
    const ReplayRun run = replay(dir, "# the first figure strides right twice, the second up once\n"
                                      "10 down d   # held for the passes at 40 and 80 ms\n"
                                      "50 down up\n"
                                      "70 up up\n"
                                      "\n"
                                      "90 up d\n"
                                      "110 down esc\n");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, signOff);
    EXPECT_EQ(run.result.err, "");
    // The D press at 10 shows no step in the pass at 20 ms; the first figure moves at 40 and 80, x
    // going 10, 20, 30. The second moves at 60, while Up is held from 50 to 70, y going 160 to
    // 150. D is released at 90, so the pass at 100 repeats the one before, and Esc at 110 ends the
    // run before a pass at 120.
    EXPECT_EQ(
        run.traceText,
        R"({"t":0,"wait":20000,"first":{"x":10,"y":10,"facing":"Right"},"second":{"x":280,"y":160,"facing":"Left"},"arrangement":0}
{"t":20000,"wait":20000,"first":{"x":10,"y":10,"facing":"Right"},"second":{"x":280,"y":160,"facing":"Left"},"arrangement":0}
{"t":40000,"wait":20000,"first":{"x":20,"y":10,"facing":"Right"},"second":{"x":280,"y":160,"facing":"Left"},"arrangement":0}
{"t":60000,"wait":20000,"first":{"x":20,"y":10,"facing":"Right"},"second":{"x":280,"y":150,"facing":"Up"},"arrangement":0}
{"t":80000,"wait":20000,"first":{"x":30,"y":10,"facing":"Right"},"second":{"x":280,"y":150,"facing":"Up"},"arrangement":0}
{"t":100000,"wait":20000,"first":{"x":30,"y":10,"facing":"Right"},"second":{"x":280,"y":150,"facing":"Up"},"arrangement":0}
)");
}

TEST(Replay, EventsComeInFileOrder) {
    // The D press is listed after Esc, so it waits for it and comes too late for any step.
    GameDir dir;
    const ReplayRun run = replay(dir, "100 down esc\n50 down d\n");
    EXPECT_EQ(run.result.status, 0);
    // This must be an ASSERT: back() on an empty vector is undefined, so the test has to stop here
    // when no pass was traced.
    ASSERT_FALSE(run.trace.empty());
    // The pass at the very time of the Esc press is still traced. The first figure is at its
    // starting place in it, which shows that D, stamped 50 ms but read second, had no effect on
    // any pass.
    EXPECT_EQ(run.trace.back().t, 100000u);
    EXPECT_EQ(run.trace.back().first, (Position{10, 10, "Right"}));
}

TEST(Replay, AHashInsideAWordIsNoComment) {
    GameDir dir;
    // The script has both kinds of hash: one after a space starts a comment, while the one in
    // a#1.png belongs to the file name. Esc is already down at 0 ms, and the shot at 30 ms must be
    // written all the same.
    const ReplayRun run = replay(dir, "0 down esc # held from the start\n30 shot a#1.png # a shot\n");
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(dir.shot("a#1.png").size(), 64000u);
}

// One command line that must be refused, with the exit status and the words expected for it.
struct UsageCase {
    const char* name;
    // These follow "--trace trace.jsonl", which the test puts in front for each case, so the cases
    // that clash with the trace need only name trace.jsonl again.
    std::vector<std::string> args;
    const char* script; // written to script.txt when not null
    // In the cases below, 64 goes with a bad option or script line, 66 with a script that cannot
    // be read, and 73 with an output that cannot be written.
    int status;
    const char* saying; // part of standard error
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of UsageCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, RefusedBeforeTheRunStarts) {
    const UsageCase& c = GetParam();
    GameDir dir;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program starts. A null script leaves script.txt missing, as ScriptMissing
    // needs.
    if (c.script) std::ofstream(dir.file("script.txt")) << c.script;
    std::vector<std::string> argv{testing_support::builtProgram("programs/replay/facetoface-replay"),
                                  "--trace", "trace.jsonl"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The program runs inside the case's own directory, so relative names such as trace.jsonl,
    // a.gif and "." are resolved there and cases cannot disturb one another.
    const ProcessResult result = testing_support::runProcess(argv, dir.dir().path());
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.saying), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    // No trace file may be left, even when the mistake is on a later line of the script, as in
    // UnknownKey, or when the GIF was given the trace's own name.
    EXPECT_FALSE(std::filesystem::exists(dir.file("trace.jsonl")));
}

const std::vector<std::string> script{"script.txt"};

INSTANTIATE_TEST_SUITE_P(
    Replay, Usage,
    ::testing::Values(
        UsageCase{"UnknownKey", script, "0 down d\n10 down x\n", 64, "script.txt:2:"},
        UsageCase{"CommentsAndBlankLinesCount", script, "# one\n\n   \n0 press d\n", 64, "script.txt:4:"},
        UsageCase{"NegativeTime", script, "-1 down esc\n", 64, "script.txt:1:"},
        UsageCase{"TimeAlone", script, "0 down esc\n5\n", 64, "script.txt:2:"},
        UsageCase{"TimeWithAUnit", script, "10ms down esc\n", 64, "script.txt:1:"},
        UsageCase{"ByteTooLarge", script, "0 byte 100\n", 64, "script.txt:1:"},
        UsageCase{"ByteNotHex", script, "0 byte zz\n", 64, "script.txt:1:"},
        UsageCase{"KeyUpperCase", script, "0 down ESC\n", 64, "script.txt:1:"},
        UsageCase{"ShotWithoutAFile", script, "0 down esc\n0 shot\n", 64, "script.txt:2:"},
        UsageCase{"TimeOf2To40Ms", script, "1099511627776 down esc\n", 64, "script.txt:1: a time of"},
        UsageCase{"TimePastOneDay", script, "0 down d\n86400001 down esc\n", 64, "script.txt:2: a time of"},
        UsageCase{"NoScript", {}, nullptr, 64, "usage"},
        UsageCase{"TwoScripts", {"script.txt", "script.txt"}, "0 down esc\n", 64, "usage"},
        UsageCase{"HeapNotANumber", {"--heap", "lots", "script.txt"}, "0 down esc\n", 64, "--heap"},
        UsageCase{"HeapNegative", {"--heap", "-1", "script.txt"}, "0 down esc\n", 64, "--heap"},
        UsageCase{"HeapWithASign", {"--heap", "+200000", "script.txt"}, "0 down esc\n", 64, "--heap"},
        UsageCase{"HeapWithASpace", {"--heap", " 200000", "script.txt"}, "0 down esc\n", 64, "--heap"},
        UsageCase{"HeapWithoutValue", {"script.txt", "--heap"}, "0 down esc\n", 64, "--heap"},
        UsageCase{"UnknownOption", {"--fast", "script.txt"}, "0 down esc\n", 64, "--fast"},
        UsageCase{
            "ScaleZero", {"--gif", "a.gif", "--scale", "0", "script.txt"}, "0 down esc\n", 64, "--scale"},
        UsageCase{
            "ScaleFive", {"--gif", "a.gif", "--scale", "5", "script.txt"}, "0 down esc\n", 64, "--scale"},
        UsageCase{
            "ScaleTwice", {"--gif", "a.gif", "--scale", "22", "script.txt"}, "0 down esc\n", 64, "--scale"},
        UsageCase{"ScaleWithoutGif", {"--scale", "2", "script.txt"}, "0 down esc\n", 64, "--scale"},
        UsageCase{"GifWithoutValue", {"script.txt", "--gif"}, "0 down esc\n", 64, "--gif"},
        UsageCase{"GifInAMissingDirectory",
                  {"--gif", "none/a.gif", "script.txt"},
                  "0 down esc\n",
                  73,
                  "cannot write GIF none/a.gif"},
        UsageCase{"GifIsTheTrace",
                  {"--gif", "trace.jsonl", "script.txt"},
                  "0 down esc\n",
                  73,
                  "cannot write trace trace.jsonl: it is the GIF"},
        UsageCase{"GifIsTheTraceByAnotherName",
                  {"--gif", "./trace.jsonl", "script.txt"},
                  "0 down esc\n",
                  73,
                  "cannot write trace trace.jsonl: it is the GIF"},
        UsageCase{"GifIsAShot",
                  {"--gif", "a.png", "script.txt"},
                  "0 down esc\n0 shot a.png\n",
                  73,
                  "cannot write shot a.png: it is the GIF"},
        UsageCase{"ShotIsTheTrace", script, "0 shot trace.jsonl\n0 down esc\n", 73,
                  "cannot write shot trace.jsonl: it is the trace"},
        UsageCase{"ShotIsTheTraceByAnotherName", script, "0 shot ./trace.jsonl\n0 down esc\n", 73,
                  "cannot write shot ./trace.jsonl: it is the trace"},
        UsageCase{"GifIsADirectory", {"--gif", ".", "script.txt"}, "0 down esc\n", 73, "cannot write GIF ."},
        UsageCase{"ScriptMissing", script, nullptr, 66, "script.txt"},
        UsageCase{"ScriptIsADirectory", {"."}, nullptr, 66, "cannot read .: it is a folder"}),
    testing_support::caseName);

// Control characters and bytes outside ASCII must show as \xNN, so that a script cannot send
// escape sequences such as a colour change to the terminal. Quotes and backslashes get a
// backslash, which keeps the end of the quoted text clear.
TEST(Replay, MessagesQuoteTheOffendingTextEscapedAndCut) {
    const std::string x100(100, 'x');
    const std::string x76(76, 'x');
    // The cut is at 80 characters counted after escaping, and the dots stand outside the closing
    // quote. With 76 x's, \x02 takes four characters and just fits, while \x03 is dropped whole
    // instead of being split. The zero-byte script is built with length 11 because a plain literal
    // would end at the zero; that length also leaves out the line break, so a last line without
    // one is covered. The 200 leading zeros do not count as overflow, and the message gives the
    // value without them.
    const std::pair<std::string, std::string> cases[] = {
        {"0 down a\x01\x1b[31m\n", R"(unknown key "a\x01\x1B[31m")"},
        {std::string("0 down \0esc\n", 11), R"(unknown key "\x00esc")"},
        {"0 press\x7f\xc3\xa9 d\n", R"(unknown event "press\x7F\xC3\xA9" (down, up, byte or shot))"},
        {"0 byte \"\\\n", R"(expected one byte in hexadecimal, got "\"\\")"},
        {"0 down " + x100 + "\n", "unknown key \"" + std::string(80, 'x') + "\"..."},
        {"0 down " + x76 + "\x02\x03\n", "unknown key \"" + x76 + "\\x02\"..."},
        {"t" + x100 + " down d\n",
         "expected a time in milliseconds, got \"t" + std::string(79, 'x') + "\"..."},
        {"0 down " + std::string(100000, 'y') + "\n", "a line longer than 65536 bytes"},
        {std::string(200, '0') + "86400001 down d\n",
         "a time of 86400001 ms is past one day (86400000 ms), the most a script may reach"},
    };
    for (const auto& [script, message] : cases) {
        GameDir dir;
        writeText(dir.file("script.txt"), script);
        const ProcessResult result = testing_support::runProcess(
            {testing_support::builtProgram("programs/replay/facetoface-replay"), "script.txt"},
            dir.dir().path());
        EXPECT_EQ(result.status, 64);
        // The whole of standard error is compared, so a second message or a missing line break
        // fails as well.
        EXPECT_EQ(result.err, "facetoface-replay: script.txt:1: " + message + "\n");
    }
}

// File names in messages, from a script or the command line, reach the terminal escaped and cut, as the
// script's own words do; and a message counts a script's lines past 2^31.
TEST(Replay, MessagesNameFilesEscapedAndCut) {
    struct Case {
        std::string script;
        std::vector<std::string> args;
        int status;
        // The complete message after the program's name, not just a part of it.
        std::string err;
    };
    // Written raw, the first name would set the terminal's title and the third would clear the
    // screen. The second script line has 65007 bytes, under the limit of 65536 for a line, so it
    // is the file system that refuses the name and not the script reader.
    const Case cases[] = {
        {"0 shot missing/\x1b]0;title\x07.png\n",
         {},
         73,
         "cannot write shot missing/\\x1B]0;title\\x07.png: No such file or directory\n"},
        {"0 shot " + std::string(65000, 'n') + "\n",
         {},
         73,
         "cannot write shot " + std::string(80, 'n') + "...: File name too long\n"},
        {"0 down esc\n",
         {"--trace", "none\x1b[2J/t.jsonl"},
         73,
         "cannot write trace none\\x1B[2J/t.jsonl: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        GameDir dir;
        writeText(dir.file("script.txt"), c.script);
        std::vector<std::string> argv{testing_support::builtProgram("programs/replay/facetoface-replay")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("script.txt");
        const ProcessResult result = testing_support::runProcess(argv, dir.dir().path());
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "facetoface-replay: " + c.err);
    }
}

TEST(Replay, CountsLinesPastTwoToThe31st) {
    GameDir dir;
    const ProcessResult result =
        testing_support::runProcess({testing_support::toolOnPath("sh"), "-c",
                                     "(yes '' | head -c 2147483650; echo oops) | \"$0\" /dev/stdin",
                                     testing_support::builtProgram("programs/replay/facetoface-replay")},
                                    dir.dir().path());
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.err,
              "facetoface-replay: /dev/stdin:2147483651: expected a time in milliseconds, got \"oops\"\n");
}

// A script is read as it plays: one of half a million events takes no more memory than one of a thousand.
TEST(Replay, AScriptOfAnyLengthPlaysInTheSameMemory) {
    // Plays a script of the given number of events and returns the peak resident memory in
    // kilobytes, as GNU time reports it with %M.
    const auto peak_kb = [](size_t events) {
        GameDir dir;
        std::string script;
        for (size_t i = 1; i <= events; ++i)
            script += std::to_string(2 * i) + " byte 2a\n";
        // Events are 2 ms apart and Esc follows 10 ms after the last, so the idle limit of 60
        // seconds is not met. Half a million events end at 1,000,010 ms, well within the day a
        // script may reach.
        script += std::to_string(2 * events + 10) + " down esc\n";
        writeText(dir.file("script.txt"), script);
        // Under AddressSanitizer freed memory is held back for a while, and would count as the replay's.
        const char* options = std::getenv("ASAN_OPTIONS");
        // The report goes to a file, which keeps it out of the program's standard error. env sets
        // the option for the measured program alone and then becomes that program, so time
        // measures the right process. The new setting comes last because a later option overrides
        // an earlier one.
        const ProcessResult result = testing_support::runProcess(
            {testing_support::toolOnPath("time"), "-f", "%M", "-o", dir.file("peak.txt"),
             testing_support::toolOnPath("env"),
             "ASAN_OPTIONS=" + std::string(options ? options : "") + ":quarantine_size_mb=0",
             testing_support::builtProgram("programs/replay/facetoface-replay"), "script.txt"},
            dir.dir().path());
        // An ASSERT cannot be used in a lambda that returns a value, so a failed run is recorded
        // here and the function goes on.
        EXPECT_EQ(result.status, 0) << result.err;
        return std::atol(readText(dir.file("peak.txt")).c_str());
    };
    const long small_kb = peak_kb(1000);
    const long large_kb = peak_kb(500'000);
    // atol gives 0 for text that holds no number, so a measurement that did not work fails here
    // instead of serving as the base of the comparison.
    EXPECT_GT(small_kb, 0);
    // The long script is about 7.4 million bytes of text, so holding it whole would already go
    // past the 4 MB allowed here, even before any parsed events were counted.
    EXPECT_LT(large_kb, small_kb + 4 * 1024) << small_kb << " KB with a thousand events";
}

struct IdleCase {
    const char* name;
    const char* script;
    // 124 when the idle limit ended the run, 0 when Esc did.
    int status;
    uint64_t end_us; // the run ends within one pass before this time
};
// Like the overload for UsageCase, this must stay beside its type to be found.
void PrintTo(const IdleCase& c, std::ostream* os) {
    *os << c.name;
}

class Idle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(Idle, SixtySecondsAfterTheLastEvent) {
    const IdleCase& c = GetParam();
    GameDir dir;
    const ReplayRun run = replay(dir, c.script);
    EXPECT_EQ(run.result.status, c.status);
    ASSERT_FALSE(run.trace.empty());
    // The last pass must lie in the 40,000 microseconds up to end_us: for 60'000'000 that is from
    // 59'960'000 to 60'000'000, both included.
    EXPECT_LE(run.trace.back().t, c.end_us);
    EXPECT_GE(run.trace.back().t + 40000, c.end_us);
    if (c.status == 124) {
        EXPECT_NE(run.result.err.find("60 s"), std::string::npos) << run.result.err;
        EXPECT_EQ(run.result.out, "") << "no sign-off line";
    } else {
        EXPECT_EQ(run.result.out, signOff);
    }
}

// Keys that stay down do not put off the limit: KeysHeld ends 60 seconds after its events at 0. In
// CountedFromTheLastEvent the release at 5 s moves the end to 65 s. EscLate has 100 quiet seconds
// before its only event and still ends normally, since the limit runs only once no event is left.
INSTANTIATE_TEST_SUITE_P(Replay, Idle,
                         ::testing::Values(IdleCase{"NoEvents", "# nothing\n", 124, 60'000'000},
                                           IdleCase{"KeysHeld", "0 down d\n0 down up\n", 124, 60'000'000},
                                           IdleCase{"CountedFromTheLastEvent", "0 down d\n5000 up d\n", 124,
                                                    65'000'000},
                                           IdleCase{"EscLate", "100000 down esc\n", 0, 100'000'000}),
                         testing_support::caseName);

std::vector<std::string> filesIn(const GameDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.dir().path()))
        names.push_back(e.path().filename().string());
    // The order of a directory iterator is unspecified, so names are sorted to be compared with a
    // fixed list. Such lists must therefore be written in sorted order.
    std::sort(names.begin(), names.end());
    return names;
}

// Files are told apart by what they are, not by name: a symbolic link, a hard link and a "./" path
// must each be recognised as the file the run reads. The message then gives both the name asked
// for and the file it stands for.
TEST(Replay, NoShotOrTraceTakesThePlaceOfAFileTheRunReads) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* script;
        const char* saying;
    };
    const Case cases[] = {
        {"shot over the playfield",
         {},
         "300 shot a_ringen.pi1\n400 down esc\n",
         "cannot write shot a_ringen.pi1: it is the playfield a_ringen.pi1"},
        {"shot through a link to the sheet",
         {},
         "300 shot link.png\n400 down esc\n",
         "cannot write shot link.png: it is the sprite sheet a_sprita.pi1"},
        {"shot through a second name",
         {},
         "300 shot hard.png\n400 down esc\n",
         "cannot write shot hard.png: it is the playfield a_ringen.pi1"},
        {"shot over the script", {}, "300 shot script.txt\n400 down esc\n", "it is the script"},
        {"trace over the playfield",
         {"--trace", "./a_ringen.pi1"},
         "400 down esc\n",
         "cannot write trace ./a_ringen.pi1: it is the playfield a_ringen.pi1"},
    };
    for (const auto& c : cases) {
        GameDir dir;
        // A relative link target is resolved from the link's own directory, so the bare name is
        // enough here. The hard link below needs the full path, which is looked up from the test's
        // own working directory.
        std::filesystem::create_symlink("a_sprita.pi1", dir.file("link.png"));
        std::filesystem::create_hard_link(dir.file("a_ringen.pi1"), dir.file("hard.png"));
        // Both files are read before the run, so that their contents can be compared byte for byte
        // afterwards.
        const auto sheet = testing_support::readBytes(dir.file("a_sprita.pi1"));
        const auto playfield = testing_support::readBytes(dir.file("a_ringen.pi1"));
        writeText(dir.file("script.txt"), c.script);
        std::vector<std::string> argv{testing_support::builtProgram("programs/replay/facetoface-replay")};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        argv.push_back("script.txt");
        const ProcessResult result = testing_support::runProcess(argv, dir.dir().path());
        EXPECT_EQ(result.status, 73) << c.name;
        EXPECT_NE(result.err.find(c.saying), std::string::npos) << c.name << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.name << ": refused before the run";
        EXPECT_EQ(testing_support::readBytes(dir.file("a_sprita.pi1")), sheet) << c.name;
        EXPECT_EQ(testing_support::readBytes(dir.file("a_ringen.pi1")), playfield) << c.name;
        EXPECT_EQ(readText(dir.file("script.txt")), c.script) << c.name;
        // The exact list shows that the refusal neither removed a file nor left a new or temporary
        // one behind.
        EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"a_ringen.pi1", "a_sprita.pi1", "hard.png",
                                                          "link.png", "script.txt"}))
            << c.name;
    }
}

TEST(Replay, AShotThatCannotBeWrittenLeavesNothing) {
    // A file-size limit of one block: the run itself writes nothing, but the shot's PNG is larger.
    GameDir dir;
    writeText(dir.file("script.txt"), "300 shot big.png\n400 down esc\n");
    // exec puts the program in the shell's place with the limit still in force. Writing past the
    // limit raises SIGXFSZ, which ends a process by default, so status 73 and the message require
    // that the program survives the signal and sees the write fail.
    const ProcessResult result = testing_support::runProcess(
        {testing_support::toolOnPath("sh"), "-c", "ulimit -f 1 && exec \"$0\" \"$@\"",
         testing_support::builtProgram("programs/replay/facetoface-replay"), "script.txt"},
        dir.dir().path());
    EXPECT_EQ(result.status, 73);
    EXPECT_EQ(result.err, "facetoface-replay: cannot write shot big.png: File too large\n");
    // Neither a partly written big.png nor a temporary file may remain.
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"a_ringen.pi1", "a_sprita.pi1", "script.txt"}));
    // Without the limit the shot is there, whole.
    const ReplayRun run = replay(dir, "300 shot big.png\n400 down esc\n");
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    // A ulimit block is 512 or 1024 bytes, depending on the shell. A shot above 1024 bytes proves
    // that the limited run really had to hit the limit.
    EXPECT_GT(std::filesystem::file_size(dir.file("big.png")), 1024u);
    EXPECT_EQ(dir.shot("big.png").size(), 64000u);
}

} // namespace
} // namespace game_test
