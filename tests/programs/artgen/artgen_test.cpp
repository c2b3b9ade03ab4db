// The art generator: the same sources give the same bytes, runs at once into one folder each write whole
// pictures, both pictures carry one palette, a fault in a source is named and writes nothing, and the
// README's pictures show the current art.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "support.h"

using testing_support::builtProgram;
using testing_support::decodeFile;
using testing_support::namesIn;
using testing_support::readBytes;
using testing_support::runProcess;
using testing_support::ScratchDir;
using testing_support::writeBytes;

namespace {

const std::string dataDir = FTF_DATA_DIR;
const std::string assetsDir = std::string(FTF_SOURCE_DIR) + "/assets";

testing_support::ProcessResult runPi1(const std::vector<std::string>& args, const std::string& cwd = ".") {
    std::vector<std::string> argv{builtProgram("programs/pi1/pi1")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, cwd);
}

} // namespace

TEST(ArtGenerator, SameSourcesGiveTheSameBytesAsTheBuild) {
    ScratchDir scratch;
    for (const char* run : {"one", "two"}) {
        const auto result =
            runProcess({builtProgram("programs/artgen/artgen"), assetsDir, scratch.file(run)}, ".");
        ASSERT_EQ(result.status, 0) << result.err;
    }
    for (const char* name : {"a_sprita.pi1", "a_ringen.pi1"}) {
        const auto one = readBytes(scratch.file(std::string("one/") + name));
        EXPECT_EQ(one.size(), pi1::fileSize);
        EXPECT_EQ(one, readBytes(scratch.file(std::string("two/") + name))) << name;
        EXPECT_EQ(one, readBytes(dataDir + "/" + name)) << name << " in the build differs from its sources";
    }
    EXPECT_EQ(namesIn(scratch.file("one")), (std::vector<std::string>{"a_ringen.pi1", "a_sprita.pi1"}));
}

// Builds of several presets may paint into one folder at once: each writes its own temporary file and
// renames it into place, so every run succeeds, the folder ends with the two whole pictures and nothing
// else, and they get the user's usual mode.
TEST(ArtGenerator, RunsAtOnceIntoOneFolderEachWriteWholePictures) {
    ScratchDir scratch;
    const std::string out = scratch.file("data");
    for (int round = 0; round < 5; ++round) {
        std::vector<testing_support::Child> children;
        for (int i = 0; i < 16; ++i)
            children.push_back(
                testing_support::startProcess({builtProgram("programs/artgen/artgen"), assetsDir, out}, "."));
        for (auto& child : children) {
            const auto result = testing_support::finishProcess(child);
            EXPECT_EQ(result.status, 0) << result.err;
        }
    }
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"a_ringen.pi1", "a_sprita.pi1"}));
    const mode_t mask = umask(0);
    umask(mask);
    for (const char* name : {"a_sprita.pi1", "a_ringen.pi1"}) {
        EXPECT_EQ(readBytes(out + "/" + name), readBytes(dataDir + "/" + name)) << name;
        struct stat status {};
        ASSERT_EQ(stat((out + "/" + name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask) << name;
    }
}

TEST(ArtGenerator, BothPicturesCarryOnePaletteAndTheSheetOnlyItsRegion) {
    const auto sheet = decodeFile(dataDir + "/a_sprita.pi1");
    const auto playfield = decodeFile(dataDir + "/a_ringen.pi1");
    EXPECT_EQ(sheet.palette, playfield.palette);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x)
            if (x > 240 || y > 80) {
                ASSERT_EQ(sheet.pixels[static_cast<size_t>(y * 320 + x)], 0) << x << "," << y;
            }
}

TEST(ArtGenerator, ASourceFaultIsNamedAndWritesNothing) {
    ScratchDir scratch;
    std::filesystem::copy(assetsDir, scratch.file("assets"));
    // Break one row of the first drawing by one pixel.
    const std::string path = scratch.file("assets/first.txt");
    auto bytes = readBytes(path);
    std::string text(bytes.begin(), bytes.end());
    const auto at = text.find("\nlook ") + 1;
    const auto rowStart = text.find('\n', at) + 1;
    text.insert(rowStart, 1, '.');
    writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    const auto result = runProcess(
        {builtProgram("programs/artgen/artgen"), scratch.file("assets"), scratch.file("out")}, ".");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("first.txt:"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("22 pixels"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(scratch.file("out/a_sprita.pi1")));
}

TEST(ArtGenerator, TheReadmePicturesShowTheCurrentArt) {
    ScratchDir scratch;
    for (const auto& [file, shown] :
         {std::pair{"a_sprita.pi1", "sheet.png"}, std::pair{"a_ringen.pi1", "playfield.png"}}) {
        ASSERT_EQ(runPi1({"topng", dataDir + "/" + file, scratch.file(shown)}).status, 0);
        EXPECT_TRUE(testing_support::samePngPixels(scratch.file(shown),
                                                   std::string(FTF_SOURCE_DIR) + "/docs/" + shown))
            << "docs/" << shown << " is out of date: make it again with pi1 topng " << file;
    }
}
