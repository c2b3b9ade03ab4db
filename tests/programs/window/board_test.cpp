// The window's picture before the game: its font read back from the frame against glyphs drawn here by
// hand, the lines wrapped, and the display's counters, which tell the window when to draw it again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "support.h"

namespace {

// The lit pixels of a frame within their bounding box, one string a row, '#' lit and '.' not.
std::vector<std::string> ink(const uint8_t* frame) {
    // The box starts inside out, so the first lit pixel sets all four sides. In a blank frame it
    // stays so, the loops below do not run, and no rows come back.
    int left = board::width, right = -1, top = board::height, bottom = -1;
    for (int y = 0; y < board::height; ++y)
        for (int x = 0; x < board::width; ++x)
            if (frame[y * board::width + x] != board::Black) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    // Cropping to the box drops the position, so the glyph cases hold wherever the board places
    // its text.
    std::vector<std::string> rows;
    for (int y = top; y <= bottom; ++y) {
        std::string row;
        for (int x = left; x <= right; ++x)
            row += frame[y * board::width + x] != board::Black ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

// looks is compared with what ink returns, so blank edges are left out of it but blank columns
// between glyphs are not.
struct GlyphCase {
    const char* name;
    std::string text;
    int scale;
    std::vector<std::string> looks;
};

class Glyphs : public ::testing::TestWithParam<GlyphCase> {};

TEST_P(Glyphs, LookAsDrawnByHand) {
    const GlyphCase& c = GetParam();
    board::Board b;
    // Gold only has to differ from Black here: ink tells lit from unlit and does not check the
    // colour.
    b.show({{c.text, c.scale, board::Gold}});
    EXPECT_EQ(ink(b.frame()), c.looks);
}

// At scale 1 a glyph takes up to 5 columns and 7 rows with a blank column before the next, so "ab"
// is 5 + 1 + 5 = 11 wide. At scale 2 each pixel becomes a 2 by 2 block, and the "3" grows from 5
// by 7 to 10 by 14. The link's rows are 22 wide, not 23, because the colon's blank left column is
// cropped.
INSTANTIATE_TEST_SUITE_P(
    Board, Glyphs,
    ::testing::Values(
        GlyphCase{"Three", "3", 1, {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
        GlyphCase{"ThreeAtTwice",
                  "3",
                  2,
                  {"##########", "##########", "......##..", "......##..", "....##....", "....##....",
                   "......##..", "......##..", "........##", "........##", "##......##", "##......##",
                   "..######..", "..######.."}},
        GlyphCase{"LowerCaseRoomCode",
                  "ab",
                  1,
                  {"......#....", "......#....", ".###..#.##.", "....#.##..#", ".####.#...#", "#...#.#...#",
                   ".####.####."}},
        GlyphCase{"LinkPunctuation",
                  ":/?=",
                  1,
                  {"............###.......", "##.......#.#...#......", "##......#......#.#####",
                   ".......#......#.......", "##....#......#...#####", "##...#................",
                   ".............#........"}},
        GlyphCase{"AByteOutsideTheFontIsABox",
                  "\x7f",
                  1,
                  {"#####", "#...#", "#...#", "#...#", "#...#", "#...#", "#####"}}),
    testing_support::caseName);

struct WrapCase {
    const char* name;
    std::string text;
    size_t perLine;
    std::vector<std::string> lines;
};

class Wrapping : public ::testing::TestWithParam<WrapCase> {};

// The lines are compared exactly, so a space left at the end of a line fails as surely as a lost
// letter.
TEST_P(Wrapping, KeepsEveryCharacterButTheSpacesItBreaksAt) {
    const WrapCase& c = GetParam();
    EXPECT_EQ(board::wrapped(c.text, c.perLine), c.lines);
}

// With 12 to a line, "Waiting for" is 11 characters and " your" would make 16, so it breaks there,
// and "your partner" fits at exactly 12. The link has no space to break at and is cut into 20, 20
// and 3. Empty text gives one empty line, not none.
INSTANTIATE_TEST_SUITE_P(
    Board, Wrapping,
    ::testing::Values(
        WrapCase{"FitsOnOneLine", "Waiting for your partner", 26, {"Waiting for your partner"}},
        WrapCase{"BreaksBetweenWords", "Waiting for your partner", 12, {"Waiting for", "your partner"}},
        WrapCase{"CutsALinkTooLongForALine",
                 "http://192.168.1.20:8080/?room=abcdefgh2345",
                 20,
                 {"http://192.168.1.20:", "8080/?room=abcdefgh2", "345"}},
        WrapCase{"ASpaceAtTheCutIsDropped", "abcd efgh", 4, {"abcd", "efgh"}},
        WrapCase{"Empty", "", 10, {""}}),
    testing_support::caseName);

TEST(Board, MovesItsCountersOnlyWhenThePictureChanges) {
    board::Board b;
    // The counter is reached through a pointer, so its value is copied before the picture changes;
    // holding the pointer would compare the counter with itself.
    const uint32_t before = *b.display().windowWrites;
    b.show({{"3", 8, board::Gold}});
    const uint32_t shown = *b.display().windowWrites;
    // Only a difference is asked for, not by how much the counter moves.
    EXPECT_NE(shown, before);
    b.show({{"3", 8, board::Gold}});
    EXPECT_EQ(*b.display().windowWrites, shown) << "the same lines drew the same picture";
    b.show({{"2", 8, board::Gold}});
    EXPECT_NE(*b.display().windowWrites, shown);
    EXPECT_TRUE(*b.display().graphicsMode);
    EXPECT_EQ(b.display().frame, b.frame()) << "a host holds the frame where it was first given";
}

TEST(Board, DrawsALongLinkWhole) {
    // A link of 60 characters takes two lines at the smallest scale; every character is ink somewhere.
    const std::string link = "http://a-long-host-name.example:65535/?room=abcdefgh2345wxyz";
    board::Board b;
    b.show({{link, 1, board::Gold}});
    const std::vector<std::string> rows = ink(b.frame());
    // The second line starts one cell below the first and ends a glyph's height later. Text cut to
    // one line would give glyphHeight alone, and a third line would add another cellHeight.
    EXPECT_EQ(rows.size(), size_t{board::cellHeight + board::glyphHeight}) << "two lines of glyphs";
}

TEST(Board, SaysALinkOnTheLoopbackOpensOnThisMachineOnly) {
    const auto says = [](const std::string& link) {
        // Each line is searched by itself, so the phrase has to stand whole within one of them.
        for (const board::Line& line : board::waitingLines(link, ""))
            if (line.text.find("on this machine only") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(says("http://127.0.0.1:8080/?room=abc"));
    EXPECT_TRUE(says("http://localhost:8080/?room=abc"));
    EXPECT_TRUE(says("http://[::1]:8080/?room=abc"));
    EXPECT_FALSE(says("http://192.168.1.20:8080/?room=abc"));
    // This name begins with 127. but is no loopback address, so a check of the first characters
    // alone would fail here.
    EXPECT_FALSE(says("https://127.example.org:443/?room=abc"));
}

} // namespace
