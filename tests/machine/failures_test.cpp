// Failures as the user sees them: the child program loads pictures, cuts images and writes lines, and its
// standard output and exit status are checked: the one-line report, the code, and nothing else.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace {

using testing_support::ProcessResult;
using testing_support::ScratchDir;

std::string child() {
    return testing_support::builtProgram("tests/machine/failures_child");
}

ProcessResult runChild(const std::vector<std::string>& steps, const std::string& cwd,
                       bool closeStdout = false) {
    std::vector<std::string> argv{child()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return testing_support::runProcess(argv, cwd, closeStdout);
}

// The report and nothing else, on standard output; the code as exit status; silence on standard error.
::testing::AssertionResult reported(const ProcessResult& result, int code) {
    const std::regex report(testing_support::failureReportPattern(code));
    if (result.status != code || !std::regex_match(result.out, report) || !result.err.empty())
        return ::testing::AssertionFailure()
               << "status " << result.status << ", standard output \"" << result.out
               << "\", standard error \"" << result.err << "\"; wanted code " << code;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult finished(const ProcessResult& result) {
    if (result.status != 0 || result.out != "done\r\n" || !result.err.empty())
        return ::testing::AssertionFailure() << "status " << result.status << ", standard output \""
                                             << result.out << "\", standard error \"" << result.err << "\"";
    return ::testing::AssertionSuccess();
}

// The address of a report: the 32-bit distance from the start of the program's code.
uint32_t reportedAddress(const std::string& out) {
    return static_cast<uint32_t>(std::stoul(out.substr(21, 4), nullptr, 16) << 16 |
                                 std::stoul(out.substr(26, 4), nullptr, 16));
}

void fileOfLength(const std::string& path, size_t length) {
    testing_support::writeBytes(path, std::vector<uint8_t>(length, 0x5A));
}

struct FileCase {
    const char* what;
    std::function<void(const ScratchDir&)> make; // makes "a_sprita.pi1" or a path to it
    const char* name;
    int code; // 0: loads
};

TEST(PictureFileFailures, EachFileEitherLoadsOrEndsTheRunWithItsCode) {
    const FileCase cases[] = {
        {"32,034 bytes", [](const ScratchDir& d) { fileOfLength(d.file("a_sprita.pi1"), 32034); },
         "a_sprita.pi1", 0},
        {"32,035 bytes", [](const ScratchDir& d) { fileOfLength(d.file("a_sprita.pi1"), 32035); },
         "a_sprita.pi1", 0},
        {"70,000 bytes", [](const ScratchDir& d) { fileOfLength(d.file("a_sprita.pi1"), 70000); },
         "a_sprita.pi1", 0},
        {"32,033 bytes", [](const ScratchDir& d) { fileOfLength(d.file("a_sprita.pi1"), 32033); },
         "a_sprita.pi1", 100},
        {"one byte", [](const ScratchDir& d) { fileOfLength(d.file("a_sprita.pi1"), 1); }, "a_sprita.pi1",
         100},
        {"empty", [](const ScratchDir& d) { fileOfLength(d.file("a_sprita.pi1"), 0); }, "a_sprita.pi1", 100},
        {"missing", [](const ScratchDir&) {}, "a_sprita.pi1", 2},
        {"a directory of that name",
         [](const ScratchDir& d) { std::filesystem::create_directory(d.file("a_sprita.pi1")); },
         "a_sprita.pi1", 5},
        {"a path through a file", [](const ScratchDir& d) { fileOfLength(d.file("plain"), 32034); },
         "plain/a_sprita.pi1", 3},
        // Opened for reading and writing, a pipe would never end; it is refused instead of hanging.
        {"a named pipe",
         [](const ScratchDir& d) { ASSERT_EQ(0, mkfifo(d.file("a_sprita.pi1").c_str(), 0644)); },
         "a_sprita.pi1", 5},
    };
    for (const FileCase& c : cases) {
        for (const char* loader : {"pixels", "palette"}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", " << loader);
            ScratchDir dir;
            c.make(dir);
            const ProcessResult result = runChild({"work", "mode13", loader, c.name}, dir.path());
            if (c.code == 0)
                EXPECT_TRUE(finished(result));
            else
                EXPECT_TRUE(reported(result, c.code));
        }
    }
}

TEST(PictureFileFailures, ReadOnlyFileIsAccessDenied) {
    // Denied to the superuser too, as DOS denies it to everyone.
    ScratchDir dir;
    fileOfLength(dir.file("a_ringen.pi1"), 32034);
    ASSERT_EQ(0, chmod(dir.file("a_ringen.pi1").c_str(), 0444));
    EXPECT_TRUE(reported(runChild({"mode13", "palette", "a_ringen.pi1"}, dir.path()), 5));
}

TEST(PictureFileFailures, NoFreeHandleIsCode4) {
    ScratchDir dir;
    fileOfLength(dir.file("a_sprita.pi1"), 32034);
    EXPECT_TRUE(reported(runChild({"work", "files", "3", "pixels", "a_sprita.pi1"}, dir.path()), 4));
}

TEST(PictureFileFailures, ReportNamesTheFailingCallsPlace) {
    ScratchDir dir;
    fileOfLength(dir.file("short.pi1"), 100);
    std::filesystem::create_directory(dir.file("folder.pi1"));
    const ProcessResult missing = runChild({"work", "pixels", "a_sprita.pi1"}, dir.path());
    const ProcessResult folder = runChild({"work", "pixels", "folder.pi1"}, dir.path());
    const ProcessResult shortRead = runChild({"work", "pixels", "short.pi1"}, dir.path());
    ASSERT_TRUE(reported(missing, 2));
    ASSERT_TRUE(reported(folder, 5));
    ASSERT_TRUE(reported(shortRead, 100));
    EXPECT_EQ(missing.out.substr(17), folder.out.substr(17)) << "both opens fail at the same call";
    EXPECT_NE(missing.out.substr(17), shortRead.out.substr(17))
        << "the open and the read are different calls";
    EXPECT_EQ(missing.out, runChild({"work", "pixels", "a_sprita.pi1"}, dir.path()).out)
        << "the place does not move from run to run";

    // Where debugging information or symbols are at hand, the place lies in the picture loader.
    const std::string nm = testing_support::toolOnPath("nm"),
                      addr2line = testing_support::toolOnPath("addr2line");
    const ProcessResult symbols = testing_support::runProcess({nm, child()}, dir.path());
    const std::smatch start = [&] {
        std::smatch m;
        std::regex_search(symbols.out, m, std::regex("([0-9a-f]+) [A-Za-z] __executable_start"));
        return m;
    }();
    ASSERT_FALSE(start.empty()) << "nm does not show the start of the program's code";
    for (const ProcessResult* failure : {&missing, &shortRead}) {
        const uint64_t linked = std::stoull(start[1].str(), nullptr, 16) + reportedAddress(failure->out) - 1;
        char address[32];
        std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(linked));
        const ProcessResult where =
            testing_support::runProcess({addr2line, "-f", "-i", "-C", "-e", child(), address}, dir.path());
        if (where.out.rfind("??", 0) == 0) continue;
        // Without debugging information the reader is known only by the loader it was folded into.
        EXPECT_TRUE(where.out.find("readPicture") != std::string::npos ||
                    where.out.rfind("loadPicturePixels", 0) == 0)
            << failure->out << where.out;
    }
}

TEST(MemoryFailures, ExhaustionIsCode203) {
    ScratchDir dir;
    EXPECT_TRUE(finished(runChild({"heap", "1000", "alloc", "1000"}, dir.path())));
    EXPECT_TRUE(reported(runChild({"heap", "1000", "alloc", "1000", "alloc", "1"}, dir.path()), 203));
    EXPECT_TRUE(finished(runChild({"heap", "1001", "alloc", "1000", "alloc", "1"}, dir.path())))
        << "blocks take exactly their size";
    EXPECT_TRUE(reported(runChild({"heap", "0", "work"}, dir.path()), 203));
    EXPECT_TRUE(reported(runChild({"heap", "63999", "work"}, dir.path()), 203));
}

// A heap larger than the system will give (here the sanitizer's allocation limit stands in for a memory
// limit, which the sanitizer's own reservations rule out) is exhausted at the first request, never an abort.
TEST(MemoryFailures, HeapTheSystemCannotGiveIsExhausted) {
#if defined(__SANITIZE_ADDRESS__)
    const char* before = std::getenv("ASAN_OPTIONS");
    const std::string kept = before ? before : "";
    setenv("ASAN_OPTIONS", (kept + ":max_allocation_size_mb=256:allocator_may_return_null=1").c_str(), 1);
    ScratchDir dir;
    const ProcessResult result = runChild({"heap", "1073741824", "alloc", "1"}, dir.path());
    if (before)
        setenv("ASAN_OPTIONS", kept.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    // The sanitizer says on standard error that it refused; the report is the run-time's.
    EXPECT_EQ(result.status, 203) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(testing_support::failureReportPattern(203))))
        << result.out;
    EXPECT_TRUE(finished(runChild({"heap", "1073741824", "alloc", "64000"}, dir.path())));
#else
    GTEST_SKIP() << "needs the sanitizer's allocation limit";
#endif
}

TEST(MemoryFailures, SavedPlayfieldCannotReuseTheWorkBuffersBlock) {
    // Work buffer 64,000, one 21x21 image (445 bytes), then the playfield's 64,004.
    const std::vector<std::string> startUp{"work", "grab", "0", "0", "20", "20", "release", "mode13", "save"};
    ScratchDir dir;
    std::vector<std::string> enough{"heap", "128449"}, tooLittle{"heap", "128448"};
    enough.insert(enough.end(), startUp.begin(), startUp.end());
    tooLittle.insert(tooLittle.end(), startUp.begin(), startUp.end());
    EXPECT_TRUE(finished(runChild(enough, dir.path())));
    EXPECT_TRUE(reported(runChild(tooLittle, dir.path()), 203));
}

TEST(RunEnding, CtrlCEndsTheRunWith255AndNoReport) {
    ScratchDir dir;
    fileOfLength(dir.file("a_sprita.pi1"), 32034);
    for (const auto& steps : {std::vector<std::string>{"interrupt"},
                              std::vector<std::string>{"work", "interrupt", "pixels", "a_sprita.pi1"},
                              std::vector<std::string>{"interrupt", "work"}}) {
        const ProcessResult result = runChild(steps, dir.path());
        EXPECT_EQ(255, result.status);
        EXPECT_EQ("", result.out);
        EXPECT_EQ("", result.err);
    }
}

TEST(RunEnding, ReferencesStartOnTheDisplayAndFollowSelectSurface) {
    ScratchDir dir;
    const ProcessResult result =
        runChild({"references", "work", "references", "release", "references"}, dir.path());
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("current none, placement display\r\n"
              "current work, placement work\r\n"
              "current display, placement display\r\n"
              "done\r\n",
              result.out);
}

TEST(RunEnding, FailedWriteIsReportedByItsCode) {
    ScratchDir dir;
    EXPECT_EQ(6, runChild({}, dir.path(), true).status) << "standard output closed";

    // Nobody reads the other end: the write fails instead of the process being killed.
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    close(ends[0]);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // What the test process ignores, an exec'd program would ignore too.
        signal(SIGPIPE, SIG_DFL);
        dup2(ends[1], 1);
        close(ends[1]);
        const std::string program = child();
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    EXPECT_EQ(160, testing_support::waitForChild(pid, child() + " (standard output a pipe nobody reads)"));
}

} // namespace
