// The game tests' fixtures and child-process runs.
#include "game_fixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace game_test {
namespace {

// Scatters the colours 1..15 over the sheet, so that no two cuts, and no two of their edges, are alike.
uint8_t sheetColour(int x, int y) {
    // Unsigned arithmetic wraps, so this is a pure function of the coordinates: cut() can work out
    // the expected colours without reading the sheet that spriteSheet() fills.
    uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y + 1000) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    // The remainder 0..14 plus 1 keeps colour 0 out, so no sheet pixel looks like a playfield's
    // background. For example, h = 29 gives 14 + 1 = 15.
    return static_cast<uint8_t>(1 + h % 15);
}

// Both corners are inclusive, hence the + 1: columns 0..20 make an image 21 wide. Pixels are
// appended row by row, the order that Pixels::at() indexes.
Pixels cut(int x1, int y1, int x2, int y2) {
    Pixels image;
    image.width = x2 - x1 + 1;
    image.height = y2 - y1 + 1;
    for (int y = y1; y <= y2; ++y)
        for (int x = x1; x <= x2; ++x)
            image.p.push_back(sheetColour(x, y));
    return image;
}

// Colour i shows as red i mod 8 and green 0 or 7: sixteen colours that all differ.
uint16_t playfieldWord(int i) {
    // Multiplication binds before the shifts, and the shifts before the or. For i = 9 that is 1 <<
    // 8 | 7 << 4 = 0x170: red 1, green 7.
    return static_cast<uint16_t>((i & 7) << 8 | (i >> 3) * 7 << 4);
}

// Scales 0..63 to 0..255; adding 31, half the divisor, rounds to nearest. So 63 gives 255, and 27
// gives 6916 / 63 = 109.
uint8_t dacTo8(int c) {
    return static_cast<uint8_t>((c * 255 + 31) / 63);
}

// Writes no newline, because parseLine() compares the result with a line that getline has already
// stripped. With facings of at most 15 letters the longest possible line fits the buffer.
std::string formatLine(const TraceLine& l) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"t\":%llu,\"wait\":%u,\"first\":{\"x\":%d,\"y\":%d,\"facing\":\"%s\"},"
                  "\"second\":{\"x\":%d,\"y\":%d,\"facing\":\"%s\"},\"arrangement\":%d}",
                  static_cast<unsigned long long>(l.t), l.wait, l.first.x, l.first.y, l.first.facing.c_str(),
                  l.second.x, l.second.y, l.second.facing.c_str(), l.arrangement);
    return text;
}

// A false result can leave l partly filled: sscanf stores the numbers straight into it, while t
// and the facings are copied only after all nine conversions succeed.
bool parseLine(const std::string& text, TraceLine& l) {
    unsigned long long t = 0;
    // Fifteen letters, the limit in the format below, plus the terminating zero.
    char f1[16] = {}, f2[16] = {};
    if (std::sscanf(text.c_str(),
                    "{\"t\":%llu,\"wait\":%u,\"first\":{\"x\":%d,\"y\":%d,\"facing\":\"%15[A-Za-z]\"},"
                    "\"second\":{\"x\":%d,\"y\":%d,\"facing\":\"%15[A-Za-z]\"},\"arrangement\":%d}",
                    &t, &l.wait, &l.first.x, &l.first.y, f1, &l.second.x, &l.second.y, f2,
                    &l.arrangement) != 9)
        return false;
    l.t = t;
    l.first.facing = f1;
    l.second.facing = f2;
    // Whatever was read must print back as the very same text: no extra spaces, fields or digits.
    return formatLine(l) == text;
}

} // namespace

// Replaces an existing file. Binary mode writes the line ends exactly as given.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

pi1::Picture spriteSheet() {
    pi1::Picture sheet;
    // All entries are the same colour, with blue in it. playfieldWord() sets no blue, so pixels
    // shown through this palette would read back as 0xFF in readShot().
    sheet.palette.fill(0x0777);
    // The bounds are inclusive because the last cuts reach column 240 and row 80. Rows of the
    // picture are 320 pixels apart.
    for (int y = 0; y <= 80; ++y)
        for (int x = 0; x <= 240; ++x)
            sheet.pixels[static_cast<size_t>(y * 320 + x)] = sheetColour(x, y);
    return sheet;
}

// First figure, look 1, Left is row 20 and column 2, so the cut covers x 40..60, y 20..40. Any
// look other than 0 is taken as 1.
Pixels figureImage(Who who, int look, Facing facing) {
    // The sheet's rows: second figure look 0 at y 0, first figure look 1 at 20, second look 1 at 40, first
    // look 0 at 60. The first figure's rows go Down, Up, Left, Right; the second's Down, Up, Right, Left.
    const int row = who == Who::Second ? (look == 0 ? 0 : 40) : (look == 0 ? 60 : 20);
    int column = 0;
    switch (facing) {
    case Facing::Down:
        column = 0;
        break;
    case Facing::Up:
        column = 1;
        break;
    case Facing::Left:
        column = who == Who::First ? 2 : 3;
        break;
    case Facing::Right:
        column = who == Who::First ? 3 : 2;
        break;
    }
    // Cuts start 20 apart but are 21 wide and high, so neighbours share their border row or
    // column.
    return cut(20 * column, row, 20 * column + 20, row + 20);
}

// The two cuts have sheet column 160 in common, and the second figure's starts at column 80, where
// the last column of figure cuts ends.
Pixels meetingPicture(Who who) {
    return who == Who::Second ? cut(80, 0, 160, 80) : cut(160, 0, 240, 80);
}

// The sixteen entries must differ, since readShot() recognises a pixel's index by its colour
// alone.
Playfield::Playfield() {
    for (int i = 0; i < 16; ++i)
        picture.palette[static_cast<size_t>(i)] = playfieldWord(i);
}

// Nothing is clipped here: the corners must lie within 0..319 and 0..199, with the first no
// greater than the second, or nothing is drawn. A later wall overwrites an earlier one.
Playfield& Playfield::wall(int x1, int y1, int x2, int y2, uint8_t colour) {
    for (int y = y1; y <= y2; ++y)
        for (int x = x1; x <= x2; ++x)
            picture.pixels[static_cast<size_t>(y * 320 + x)] = colour;
    return *this;
}

// The pixels are copied, so images placed on the frame leave the playfield as it was.
Frame Frame::of(const Playfield& playfield) {
    Frame f;
    f.px = playfield.picture.pixels;
    return f;
}

// Every pixel inside the frame is overwritten, colour 0 included, so where images overlap the last
// one placed wins. Without the column test, a pixel at x = -1 would land at the end of the row
// above.
Frame& Frame::place(const Pixels& image, int x, int y) {
    for (int r = 0; r < image.height; ++r)
        for (int c = 0; c < image.width; ++c)
            if (x + c >= 0 && x + c < 320 && y + r >= 0 && y + r < 200)
                px[static_cast<size_t>((y + r) * 320 + x + c)] = image.at(c, r);
    return *this;
}

std::vector<uint8_t> readShot(const std::string& path, const Playfield& playfield) {
    int width = 0, height = 0;
    const std::vector<uint8_t> rgb = testing_support::readRgbPng(path, &width, &height);
    if (rgb.empty() || width != 320 || height != 200) return {};
    std::vector<uint8_t> indexes(64000, 0xFF);
    for (size_t i = 0; i < indexes.size(); ++i) {
        for (uint8_t colour = 0; colour < 16; ++colour) {
            const uint16_t w = playfield.picture.palette[colour];
            // Each 3-bit level times 9 spans 0..63, which dacTo8() widens to 8 bits: level 3
            // becomes 27, then 109. The search stops at the first match, so equal palette entries
            // would read back as the lowest index.
            if (rgb[i * 3] == dacTo8((w >> 8 & 7) * 9) && rgb[i * 3 + 1] == dacTo8((w >> 4 & 7) * 9) &&
                rgb[i * 3 + 2] == dacTo8((w & 7) * 9)) {
                indexes[i] = colour;
                break;
            }
        }
    }
    return indexes;
}

::testing::AssertionResult sameFrame(const std::vector<uint8_t>& shot, const Frame& expected) {
    // readShot() returns an empty vector when it has no usable shot; this check also keeps the
    // indexing below in range.
    if (shot.size() != 64000) return ::testing::AssertionFailure() << "no shot";
    int differing = 0, firstX = -1, firstY = -1;
    for (int i = 0; i < 64000; ++i) {
        if (shot[static_cast<size_t>(i)] == expected.px[static_cast<size_t>(i)]) continue;
        // The position is stored at the first difference only, while the count goes on. Index 645
        // is x 5, y 2.
        if (differing++ == 0) firstX = i % 320, firstY = i / 320;
    }
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << differing << " pixels differ, the first at (" << firstX << ", " << firstY << "): shown "
           << int{shot[static_cast<size_t>(firstY * 320 + firstX)]} << ", expected "
           << int{expected.at(firstX, firstY)};
}

::testing::AssertionResult showsImage(const std::vector<uint8_t>& shot, const Pixels& image, int x, int y,
                                      int firstRow, int lastRow) {
    if (shot.size() != 64000) return ::testing::AssertionFailure() << "no shot";
    // A negative lastRow stands for the image's last row, 20 for an image 21 high.
    if (lastRow < 0) lastRow = image.height - 1;
    for (int r = firstRow; r <= lastRow; ++r)
        for (int c = 0; c < image.width; ++c) {
            const int sx = x + c, sy = y + r;
            // This is the same clipping as in Frame::place(), so an image partly off the screen is
            // compared only where it can show.
            if (sx < 0 || sx >= 320 || sy < 0 || sy >= 200) continue;
            if (shot[static_cast<size_t>(sy * 320 + sx)] != image.at(c, r))
                return ::testing::AssertionFailure()
                       << "image pixel (" << c << ", " << r << ") at (" << sx << ", " << sy << ") shows "
                       << int{shot[static_cast<size_t>(sy * 320 + sx)]} << ", expected "
                       << int{image.at(c, r)};
        }
    return ::testing::AssertionSuccess();
}

// Events may be added in any order, since text() sorts them.
Script& Script::at(uint64_t ms, const std::string& event) {
    events_.emplace_back(ms, event);
    return *this;
}

// Passes 1 to 3 give down at 30 ms and up at 130 ms, around the steps at 40, 80 and 120. With no
// shift, from must be at least 1: for pass 0 the unsigned subtraction would wrap.
Script& Script::first(const std::string& key, int from, int to, uint64_t shift_ms) {
    // Down in the wait before the step of pass `from`, up in the wait after the step of pass `to`.
    at(40 * static_cast<uint64_t>(from) + shift_ms - 10, "down " + key);
    return at(40 * static_cast<uint64_t>(to) + shift_ms + 10, "up " + key);
}

// This figure steps 20 ms into a pass, so both events lie 20 ms later than in first(): for pass 2
// alone, down at 90 and up at 110 around the step at 100.
Script& Script::second(const std::string& key, int from, int to, uint64_t shift_ms) {
    at(40 * static_cast<uint64_t>(from) + shift_ms + 10, "down " + key);
    return at(40 * static_cast<uint64_t>(to) + shift_ms + 30, "up " + key);
}

std::string Script::text() const {
    auto events = events_;
    // The stable sort keeps events of the same millisecond in the order they were added. It works
    // on a copy, so the script can still be extended afterwards.
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [ms, event] : events)
        text += std::to_string(ms) + " " + event + "\n";
    return text;
}

// GoogleTest uses this operator to print positions when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Position& p) {
    return os << "(" << p.x << ", " << p.y << ") facing " << p.facing;
}

// The playfield is kept as well as written out, because shot() needs its palette to turn colours
// back into indexes.
GameDir::GameDir(const Playfield& playfield) : playfield_(playfield) {
    testing_support::writePicture(dir_.file("a_sprita.pi1"), spriteSheet());
    testing_support::writePicture(dir_.file("a_ringen.pi1"), playfield.picture);
}

void ReplayRun::readTrace(const std::string& path) {
    traceText = readText(path);
    std::istringstream lines(traceText);
    std::string line;
    while (std::getline(lines, line)) {
        TraceLine l;
        if (!parseLine(line, l)) traceWellFormed = false;
        // A line that fails to parse is still added, so trace has one entry for each line read;
        // traceWellFormed tells whether they can be relied on.
        trace.push_back(l);
    }
    // A line cut short has no end.
    if (!traceText.empty() && traceText.back() != '\n') traceWellFormed = false;
}

const TraceLine& ReplayRun::at(uint64_t t_us) const {
    for (const TraceLine& l : trace)
        if (l.t == t_us) return l;
    ADD_FAILURE() << "no wait began at " << t_us << " us";
    // Static, so that the returned reference stays valid. ADD_FAILURE does not stop the test, and
    // the caller goes on with these default values.
    static const TraceLine none;
    return none;
}

ReplayRun replay(const GameDir& dir, const std::string& script, const std::vector<std::string>& extra,
                 bool closeStdout) {
    writeText(dir.file("script.txt"), script);
    // The trace and script names are relative because the child runs with the scratch directory as
    // its working directory. The script must be written before the run and the trace read after it
    // has ended.
    std::vector<std::string> argv{testing_support::builtProgram("programs/replay/facetoface-replay"),
                                  "--trace", "trace.jsonl"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("script.txt");
    ReplayRun run;
    run.result = testing_support::runProcess(argv, dir.dir().path(), closeStdout);
    run.readTrace(dir.file("trace.jsonl"));
    return run;
}

void expectSignedOff(const ReplayRun& run) {
    // Expectations rather than assertions, so one failing run reports all of its mismatches
    // together.
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, signOff);
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(run.traceWellFormed) << run.traceText;
}

ProbeRun probe(const GameDir& dir, const std::string& script, const std::vector<std::string>& extra) {
    writeText(dir.file("script.txt"), script);
    std::vector<std::string> argv{testing_support::builtProgram("tests/game/game_probe")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("script.txt");
    ProbeRun run;
    run.result = testing_support::runProcess(argv, dir.dir().path());
    std::istringstream lines(run.result.err);
    std::string name, rest;
    // Extraction stops at the space after the name, so rest starts with that space and substr(1)
    // drops it: "a 3 4" stores "3 4" under "a". A repeated name keeps its last value.
    while (lines >> name && std::getline(lines, rest))
        run.report[name] = rest.empty() ? rest : rest.substr(1);
    return run;
}

} // namespace game_test
