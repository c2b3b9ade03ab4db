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

// A fault in a source is named by file and line, with the number found and the number expected, and
// nothing is written.
struct SourceFault {
    const char* name;
    const char* file;
    const char* after; // the fault goes at the start of the line after the first line starting so
    const char* insert;
    std::vector<const char*> said;
};

const SourceFault sourceFaults[] = {
    {"FigureRowOnePixelLong", "first.txt", "look ", ".", {"first.txt:", "a row of 22 pixels", "21 wide"}},
    {"MapRowOneCellShort",
     "playfield.txt",
     "map",
     "",
     {"playfield.txt:", "a map row of 31 cells", "32 wide"}},
    {"ColourComponentTooLarge", "palette.txt", "", "", {"palette.txt:", "a colour component of 9", "0 to 7"}},
};

class SourceFaults : public ::testing::TestWithParam<SourceFault> {};

TEST_P(SourceFaults, AreNamedWithWhatWasFoundAndWhatIsWantedAndWriteNothing) {
    const SourceFault& c = GetParam();
    ScratchDir scratch;
    std::filesystem::copy(assetsDir, scratch.file("assets"));
    const std::string path = scratch.file(std::string("assets/") + c.file);
    const auto bytes = readBytes(path);
    std::string text(bytes.begin(), bytes.end());
    const std::string name = c.name;
    if (name == "MapRowOneCellShort") {
        // The map's first row loses its last cell.
        const auto rowStart = text.find("\nmap\n") + 5;
        text.erase(text.find('\n', rowStart) - 1, 1);
    } else if (name == "ColourComponentTooLarge") {
        // The first colour line's red becomes 9: past its index and its letter.
        size_t at = 0;
        while (text[at] == '#' || text[at] == '\n')
            at = text.find('\n', at) + 1;
        for (int word = 0; word < 2; ++word)
            at = text.find_first_of(" \t", text.find_first_not_of(" \t", at));
        text[text.find_first_not_of(" \t", at)] = '9';
    } else {
        const auto at = text.find(std::string("\n") + c.after) + 1;
        text.insert(text.find('\n', at) + 1, c.insert);
    }
    writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    const auto result = runProcess(
        {builtProgram("programs/artgen/artgen"), scratch.file("assets"), scratch.file("out")}, ".");
    EXPECT_EQ(result.status, 1);
    for (const char* part : c.said)
        EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(scratch.file("out/a_sprita.pi1")));
    EXPECT_FALSE(std::filesystem::exists(scratch.file("out/a_ringen.pi1")));
}

INSTANTIATE_TEST_SUITE_P(Table, SourceFaults, ::testing::ValuesIn(sourceFaults), testing_support::caseName);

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
