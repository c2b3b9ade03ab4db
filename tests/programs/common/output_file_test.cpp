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
