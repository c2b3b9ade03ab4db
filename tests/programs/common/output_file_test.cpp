// Output files: written whole under a temporary name and renamed into place, or not at all.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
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
