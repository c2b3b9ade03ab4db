// Output files: written whole under a temporary name and renamed into place, or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "output_file.h"
#include "support.h"

using testing_support::builtProgram;
using testing_support::namesIn;
using testing_support::readBytes;
using testing_support::runProcess;
using testing_support::ScratchDir;
using testing_support::writeBytes;

TEST(OutputFile, IsInPlaceOnlyOnceCommitted) {
    ScratchDir scratch;
    const std::string path = scratch.file("out.bin");
    writeBytes(path, {1, 2, 3});
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::string error;
    {
        files::OutputFile out;
        ASSERT_TRUE(out.open(path, error)) << error;
        ASSERT_TRUE(out.write("new", 3, error)) << error;
        EXPECT_EQ(namesIn(scratch.path()).size(), 2u) << "a temporary file beside the older one";
        EXPECT_EQ(readBytes(path), (std::vector<uint8_t>{1, 2, 3}));
    } // dropped before its commit
    EXPECT_EQ(namesIn(scratch.path()), (std::vector<std::string>{"out.bin"}));
    EXPECT_EQ(readBytes(path), (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(files::writeWholeFile(path, std::vector<uint8_t>{'n', 'e', 'w'}, error)) << error;
    EXPECT_EQ(readBytes(path), (std::vector<uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(std::filesystem::status(path).permissions(), static_cast<std::filesystem::perms>(0640))
        << "a replaced file keeps its mode";
    EXPECT_EQ(namesIn(scratch.path()), (std::vector<std::string>{"out.bin"}));

    // Ended by a signal half way, it leaves the older file and nothing beside it.
    const auto result = runProcess({builtProgram("tests/programs/common/output_file_child"), path}, ".");
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
    EXPECT_EQ(readBytes(path), (std::vector<uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(namesIn(scratch.path()), (std::vector<std::string>{"out.bin"}));
}

// Two outputs of one run must not land on one place, whether either file is there yet or not.
TEST(OutputFile, NamesOfOnePlaceAreToldApartFromTwo) {
    ScratchDir scratch;
    const std::string dir = scratch.path();
    std::filesystem::create_symlink("later.txt", dir + "/dangling");
    std::filesystem::create_symlink("dangling", dir + "/chain");
    std::filesystem::create_symlink(dir + "/later.txt", dir + "/absolute");
    std::filesystem::create_directory(dir + "/sub");
    writeBytes(dir + "/there.txt", {1});
    std::filesystem::create_symlink("there.txt", dir + "/link");
    struct Case {
        const char *a, *b;
        bool same;
    };
    const Case cases[] = {
        {"later.txt", "later.txt", true},
        {"later.txt", "./later.txt", true},
        {"later.txt", "sub/../later.txt", true},
        {"later.txt", "dangling", true},
        {"chain", "later.txt", true},
        {"absolute", "dangling", true},
        {"there.txt", "link", true},
        {"later.txt", "other.txt", false},
        {"dangling", "there.txt", false},
        {"sub/later.txt", "later.txt", false},
    };
    // By absolute names, and by names relative to the current folder.
    for (const Case& c : cases)
        EXPECT_EQ(files::sameTarget(dir + "/" + c.a, dir + "/" + c.b), c.same) << c.a << " and " << c.b;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    for (const Case& c : cases)
        EXPECT_EQ(files::sameTarget(c.a, c.b), c.same) << c.a << " and " << c.b << " from their folder";
    std::filesystem::current_path(before);
    EXPECT_FALSE(std::filesystem::exists(dir + "/later.txt"));
}

// Names up to the system's limit can be written, the temporary file beside them included: what is cut
// from a long name for the temporary one never splits a character.
TEST(OutputFile, NamesUpToTheLimitCanBeWritten) {
    ScratchDir scratch;
    const std::string umlaut = "\xC3\xA4"; // two bytes
    struct Case {
        std::string name;
    };
    std::string umlauts;
    for (int i = 0; i < 127; ++i)
        umlauts += umlaut;
    const Case cases[] = {{std::string(248, 'a')},
                          {std::string(251, 'b') + ".png"},
                          {std::string(255, 'c')},
                          {umlauts},
                          {"f" + umlauts}};
    for (const Case& c : cases) {
        const std::string path = scratch.file(c.name);
        std::string error;
        EXPECT_TRUE(files::writeWholeFile(path, std::vector<uint8_t>{1, 2}, error)) << c.name.size() << error;
        files::OutputFile out;
        ASSERT_TRUE(out.open(path, error)) << error;
        for (const std::string& name : namesIn(scratch.path())) {
            if (name == c.name) continue;
            EXPECT_LE(name.size(), 255u);
            for (size_t i = 0; i + 1 < name.size(); ++i)
                EXPECT_FALSE(name[i] == '\xC3' && name[i + 1] != '\xA4') << "a character cut in two";
        }
        ASSERT_TRUE(out.place(error) && out.append("x", 1, error) && out.commit(error)) << error;
        EXPECT_EQ(readBytes(path), (std::vector<uint8_t>{'x'}));
        EXPECT_EQ(namesIn(scratch.path()), (std::vector<std::string>{c.name}));
        std::filesystem::remove(path);
    }
}

// A run ended by SIGKILL leaves its temporary file; the next run writing that name takes it away, and
// keeps every temporary that may still be written: a live process's, another machine's, one whose owner
// it cannot tell.
TEST(OutputFile, LeftoversOfRunsThatAreGoneAreRemoved) {
    ScratchDir scratch;
    const std::string path = scratch.file("out.bin");
    const auto killed =
        runProcess({builtProgram("tests/programs/common/output_file_child"), path, "kill"}, ".");
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    const std::vector<std::string> left = namesIn(scratch.path());
    ASSERT_EQ(left.size(), 1u);
    const std::string leftover = left[0];
    // ".out.bin.PID-MARK.XXXXXX"
    ASSERT_EQ(leftover.rfind(".out.bin.", 0), 0u) << leftover;
    const size_t dash = leftover.find('-', 9);
    ASSERT_NE(dash, std::string::npos) << leftover;
    const std::string mark = leftover.substr(dash + 1, 8);
    const std::string live = ".out.bin.1-" + mark + ".Ab12Cd";
    const std::string elsewhere = leftover.substr(0, dash + 1) +
                                  (mark == "00000000" ? "11111111" : "00000000") + leftover.substr(dash + 9);
    const std::string unowned = ".out.bin.Ab12Cd";
    const std::string otherName = ".other.bin" + leftover.substr(8);
    for (const std::string& name : {live, elsewhere, unowned, otherName})
        writeBytes(scratch.file(name), {1});
    std::string error;
    ASSERT_TRUE(files::writeWholeFile(path, std::vector<uint8_t>{7}, error)) << error;
    std::vector<std::string> expected{".other.bin" + leftover.substr(8), elsewhere, live, unowned, "out.bin"};
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> found = namesIn(scratch.path());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
}

// Two writers of one name: the second is refused while the first has the file, whether it asks before
// its run or as it would take the place; and a file put there all the same, or the file removed, is
// told at the first one's commit, since what it wrote since is lost.
TEST(OutputFile, TwoWritersOfOneFileNeverBothSucceed) {
    ScratchDir scratch;
    const std::string path = scratch.file("trace.jsonl");
    std::string error;
    files::OutputFile first, second, third;
    ASSERT_TRUE(second.open(path, error)) << error; // before the first took the place
    ASSERT_TRUE(first.open(path, error) && first.place(error) && first.append("a\n", 2, error)) << error;
    EXPECT_FALSE(third.open(path, error));
    EXPECT_EQ(error, "another program is writing it now");
    EXPECT_FALSE(second.place(error));
    EXPECT_EQ(error, "another program is writing it now");
    EXPECT_FALSE(files::writeWholeFile(path, std::vector<uint8_t>{1}, error));
    EXPECT_TRUE(first.commit(error)) << error;
    EXPECT_EQ(readBytes(path), (std::vector<uint8_t>{'a', '\n'}));
    EXPECT_EQ(namesIn(scratch.path()), (std::vector<std::string>{"trace.jsonl"}));

    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        const char* error;
    };
    const Case cases[] = {
        {"replaced",
         [&] {
             writeBytes(scratch.file("other"), {9});
             std::filesystem::rename(scratch.file("other"), path);
         },
         "another file took its place while this run was writing it"},
        {"removed", [&] { std::filesystem::remove(path); }, "it was removed while this run was writing it"},
        {"moved", [&] { std::filesystem::rename(path, scratch.file("moved")); }, ""},
    };
    for (const Case& c : cases) {
        files::OutputFile out;
        ASSERT_TRUE(out.open(path, error) && out.place(error)) << error;
        c.meanwhile();
        error.clear();
        EXPECT_EQ(out.commit(error), *c.error == 0) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}
