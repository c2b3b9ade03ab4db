// Reads our picture sources and paints the sprite sheet and the playfield from them. Every drawing goes
// on the sheet where the game's cut table takes it from (layout.h): 21x21 figure cells 20 pixels apart,
// so neighbours share a border line, and the two 81x81 meeting pictures beside them.
#include "artgen.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "layout.h"
#include "output_file.h"

namespace artgen {

namespace {

// Turns four text sources into two encoded pictures. generate() reads the palette first, because
// the figure and playfield readers use it to translate drawing letters into colour indexes;
// makeSheet() and makePlayfield() then work on plain index grids. Checking belongs to the readers:
// the first fault ends the run with a SourceError, so the painting code can look up images, wall
// kinds and tile pixels without testing them again. What remains for the painters to refuse are
// faults that show up only on the picture, such as two drawings that clash on a shared line.
constexpr int cellSize = layout::figureSize, meetingSize = layout::meetingPictureSize;
// The playfield's map cells are the figures' grid: one stride each way.
constexpr int cellPixels = layout::stride;
// The stride has to divide the picture evenly: with 10-pixel cells, pixel column 319 falls in cell
// 31, the last of 32. A remainder would send cellAt() in makePlayfield() past the end of a map
// row.
constexpr int cellsAcross = pi1::width / cellPixels, cellsDown = pi1::height / cellPixels;

// Line numbers count from 1, as editors do, while the readers index from 0; callers add the one
// before they get here.
[[noreturn]] void fail(const std::string& path, int line, const std::string& message) {
    throw SourceError(path + ":" + std::to_string(line) + ": " + message);
}

struct Lines {
    std::string path;
    std::vector<std::string> text;
};

// Strips line ends and trailing blanks, so a file with CR LF reads the same and blanks after a
// drawing row don't count towards its width. A line of spaces and tabs becomes empty, which
// skippable() passes over; the readers can then look at the first word of what is left.
Lines readLines(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw SourceError(path + ": cannot be read");
    Lines lines{path, {}};
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        lines.text.push_back(line);
    }
    return lines;
}

// Applies between entries. The rows of a drawing or of the map are consumed by their own loops and
// don't come through here, so a blank or comment line inside one counts as a row of the wrong
// width or content.
bool skippable(const std::string& line) {
    return line.empty() || line[0] == '#';
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Digits alone pass, so a sign or an empty text is refused and the result is never negative. Four
// digits at most keep std::stoi from overflowing; callers check just the range they need.
int number(const std::string& text, const std::string& path, int line) {
    if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), ::isdigit))
        fail(path, line, "\"" + text + "\" is not a number");
    return std::stoi(text);
}

// Reads `height` rows of exactly `width` palette letters starting after line index `at`.
Grid readGrid(const Lines& lines, size_t at, int width, int height, const Palette& palette) {
    Grid grid{width, height, std::vector<uint8_t>(static_cast<size_t>(width * height))};
    for (int y = 0; y < height; ++y) {
        const size_t index = at + 1 + static_cast<size_t>(y);
        const int lineNumber = static_cast<int>(index) + 1;
        if (index >= lines.text.size())
            fail(lines.path, lineNumber,
                 "the drawing ends after " + std::to_string(y) + " of its " + std::to_string(height) +
                     " rows");
        const std::string& row = lines.text[index];
        // The width must match before the letters are read: the loop below indexes the row by x
        // without a further test.
        if (static_cast<int>(row.size()) != width)
            fail(lines.path, lineNumber,
                 "a row of " + std::to_string(row.size()) + " pixels, the drawing is " +
                     std::to_string(width) + " wide");
        for (int x = 0; x < width; ++x) {
            const auto found = palette.indexOf.find(row[static_cast<size_t>(x)]);
            if (found == palette.indexOf.end())
                fail(lines.path, lineNumber,
                     std::string("'") + row[static_cast<size_t>(x)] + "' is not in the palette");
            grid.pixels[static_cast<size_t>(y * width + x)] = found->second;
        }
    }
    return grid;
}

// Tests the length first, so that an empty setting such as "outline=" is refused before letter[0]
// is looked up.
int letterIndex(const std::string& letter, const Palette& palette, const std::string& path, int line) {
    if (letter.size() != 1 || !palette.indexOf.count(letter[0]))
        fail(path, line, "\"" + letter + "\" is not a palette letter");
    return palette.indexOf.at(letter[0]);
}

// Copies a drawing to the sheet and checks it against what is already there. With cells 20 apart
// and 21 wide, column 20 of one cell is column 0 of the next, so both drawings must give that line
// the same colours. The caller has to pass a place where the whole grid fits; no bounds are tested
// here.
void placeGrid(pi1::Picture& sheet, std::vector<std::string>& owner, const Grid& grid, int left, int top,
               const std::string& name) {
    for (int y = 0; y < grid.height; ++y)
        for (int x = 0; x < grid.width; ++x) {
            const size_t at = static_cast<size_t>((top + y) * pi1::width + left + x);
            // An empty owner means the pixel is still unpainted. The colour can't tell that, since
            // index 0 is also a colour a drawing may use.
            if (!owner[at].empty() && sheet.pixels[at] != grid.at(x, y))
                throw SourceError(name + " and " + owner[at] + " share sheet pixel (" +
                                  std::to_string(left + x) + ", " + std::to_string(top + y) +
                                  ") but draw it differently");
            sheet.pixels[at] = grid.at(x, y);
            // The latest painter takes over the name, so where several cells meet in a corner the
            // message names the last one that agreed.
            owner[at] = name;
        }
}

// Written whole under a temporary name of its own beside it, then renamed into place: a reader never sees
// half a picture, and two builds painting at once never write into each other's file.
void writeAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string error;
    if (!files::writeWholeFile(path, bytes, error)) throw SourceError(path + ": " + error);
}

} // namespace

// Packs a colour into one word, four bits to a component: red 7, green 3, blue 0 gives 0x730.
// readPalette() holds components to 0..7, so none spills into its neighbour.
std::array<uint16_t, 16> Palette::words() const {
    std::array<uint16_t, 16> out{};
    for (size_t i = 0; i < 16; ++i)
        out[i] = static_cast<uint16_t>(colours[i].red << 8 | colours[i].green << 4 | colours[i].blue);
    return out;
}

// Returns a palette with 16 filled colours and 16 different letters, where indexOf and
// colours[].letter agree in both directions. Lines may come in whatever order, because the index
// is written on the line.
Palette readPalette(const std::string& path) {
    const Lines lines = readLines(path);
    Palette palette;
    std::array<bool, 16> seen{};
    for (size_t i = 0; i < lines.text.size(); ++i) {
        const int lineNumber = static_cast<int>(i) + 1;
        if (skippable(lines.text[i])) continue;
        const auto w = words(lines.text[i]);
        if (w.size() < 5) fail(path, lineNumber, "expected: index letter red green blue name");
        const int index = number(w[0], path, lineNumber);
        // number() gives no negatives, so the upper bound is enough. It must come before `seen`
        // and `colours` are indexed.
        if (index > 15)
            fail(path, lineNumber, "colour " + std::to_string(index) + ", a palette has 16 colours, 0 to 15");
        if (seen[static_cast<size_t>(index)]) fail(path, lineNumber, "colour " + w[0] + " is given twice");
        if (w[1].size() != 1 || w[1][0] == '#')
            fail(path, lineNumber, "the letter must be one character, not #");
        if (palette.indexOf.count(w[1][0])) fail(path, lineNumber, "letter " + w[1] + " is used twice");
        Colour colour;
        colour.letter = w[1][0];
        // Points at the components in the order the line gives them, so one loop can read and
        // check the three.
        uint8_t* components[3] = {&colour.red, &colour.green, &colour.blue};
        for (int c = 0; c < 3; ++c) {
            const int value = number(w[static_cast<size_t>(2 + c)], path, lineNumber);
            if (value > 7)
                fail(path, lineNumber,
                     "a colour component of " + std::to_string(value) + ", they run from 0 to 7");
            *components[c] = static_cast<uint8_t>(value);
        }
        // The words from the sixth on form the name, joined by single spaces; with none there the
        // name stays empty.
        for (size_t k = 5; k < w.size(); ++k)
            colour.name += (k > 5 ? " " : "") + w[k];
        seen[static_cast<size_t>(index)] = true;
        palette.indexOf[colour.letter] = static_cast<uint8_t>(index);
        palette.colours[static_cast<size_t>(index)] = colour;
    }
    // A colour left out would otherwise keep its default, black with letter 0, and go into the
    // pictures unnoticed. The lowest missing index is the one reported.
    for (size_t i = 0; i < 16; ++i)
        if (!seen[i]) throw SourceError(path + ": colour " + std::to_string(i) + " is missing");
    return palette;
}

// Reads headings, each followed by its drawing, in whatever order they come. A figure is returned
// once its eight looks and the meeting picture have been found.
FigureArt readFigure(const std::string& path, const Palette& palette) {
    const Lines lines = readLines(path);
    FigureArt art;
    art.path = path;
    bool haveMeeting = false;
    for (size_t i = 0; i < lines.text.size(); ++i) {
        const int lineNumber = static_cast<int>(i) + 1;
        if (skippable(lines.text[i])) continue;
        const auto w = words(lines.text[i]);
        if (w.size() == 3 && w[0] == "look") {
            if (w[1] != "0" && w[1] != "1") fail(path, lineNumber, "a figure has looks 0 and 1");
            if (w[2] != "Up" && w[2] != "Down" && w[2] != "Left" && w[2] != "Right")
                fail(path, lineNumber, "facing must be Up, Down, Left or Right");
            // The same "look facing" form that makeSheet() builds from the cut table and iconart
            // asks for as "0 Down"; change it in all of these places together.
            const std::string key = w[1] + " " + w[2];
            if (art.images.count(key)) fail(path, lineNumber, "look " + key + " is drawn twice");
            art.images[key] = readGrid(lines, i, cellSize, cellSize, palette);
            // Moves to the drawing's last row; the loop's ++i then steps to the line after it. A
            // heading at index 4 has rows 5 to 25, and reading goes on at 26.
            i += cellSize;
        } else if (w.size() == 1 && w[0] == "meeting") {
            if (haveMeeting) fail(path, lineNumber, "the meeting picture is drawn twice");
            art.meeting = readGrid(lines, i, meetingSize, meetingSize, palette);
            haveMeeting = true;
            i += meetingSize;
        } else {
            fail(path, lineNumber, "expected \"look 0|1 Up|Down|Left|Right\" or \"meeting\"");
        }
    }
    // Makes the set complete, so that later lookups with images.at() find their drawing.
    for (const char* look : {"0", "1"})
        for (const char* facing : {"Up", "Down", "Left", "Right"})
            if (!art.images.count(std::string(look) + " " + facing))
                throw SourceError(path + ": look " + look + " " + facing + " is missing");
    if (!haveMeeting) throw SourceError(path + ": the meeting picture is missing");
    return art;
}

// Collects tiles, wall kinds and the map in one pass and ties them together at the end. A kind may
// therefore name a tile drawn further down, and the map may stand above the kinds it uses.
PlayfieldArt readPlayfield(const std::string& path, const Palette& palette) {
    const Lines lines = readLines(path);
    PlayfieldArt art;
    std::map<std::string, Grid> tiles;
    struct Pending {
        WallKind kind;
        std::string tile;
        int line;
    };
    // Kinds wait here with their line number, so that an unknown tile is reported at the kind that
    // asked for it.
    std::vector<Pending> pending;
    for (size_t i = 0; i < lines.text.size(); ++i) {
        const int lineNumber = static_cast<int>(i) + 1;
        if (skippable(lines.text[i])) continue;
        const auto w = words(lines.text[i]);
        if (w[0] == "tile" && w.size() == 3) {
            // "16x8" splits into 16 and 8. Something like "x8" or "16x8x2" leaves a part that
            // number() refuses.
            const auto cross = w[2].find('x');
            if (cross == std::string::npos) fail(path, lineNumber, "expected: tile NAME WIDTHxHEIGHT");
            const int width = number(w[2].substr(0, cross), path, lineNumber);
            const int height = number(w[2].substr(cross + 1), path, lineNumber);
            // Zero gets through number() and has to stop here: makePlayfield() takes the remainder
            // by the tile's width and height.
            if (width < 1 || height < 1 || width > pi1::width || height > pi1::height)
                fail(path, lineNumber,
                     "a tile of " + std::to_string(width) + "x" + std::to_string(height) +
                         ", a tile is 1x1 to " + std::to_string(pi1::width) + "x" +
                         std::to_string(pi1::height));
            // A second tile of the same name replaces the first, also for kinds listed between the
            // two, because names are resolved after the whole file is read.
            tiles[w[1]] = readGrid(lines, i, width, height, palette);
            i += static_cast<size_t>(height);
        } else if (w[0] == "kind" && w.size() >= 3) {
            Pending p{{}, "", lineNumber};
            // '.' is the map's floor; the painting code tests for it before looking up a kind.
            if (w[1].size() != 1 || w[1][0] == '.')
                fail(path, lineNumber, "a wall kind is one character, not '.'");
            p.kind.symbol = w[1][0];
            p.kind.name = w[2];
            for (size_t k = 3; k < w.size(); ++k) {
                const auto eq = w[k].find('=');
                // Without an '=', eq is npos and the whole word becomes the key. npos + 1 would
                // wrap to 0 and make the word its own value too, hence the test; a bare "round"
                // thus gets an empty value, which number() refuses.
                const std::string key = w[k].substr(0, eq),
                                  value = eq == std::string::npos ? "" : w[k].substr(eq + 1);
                if (key == "round") {
                    p.kind.round = number(value, path, lineNumber);
                    // Square corners are had by leaving the setting out, not by round=0.
                    if (p.kind.round < 1 || p.kind.round > 10)
                        fail(path, lineNumber,
                             "round=" + std::to_string(p.kind.round) + ", a radius is 1 to 10");
                } else if (key == "tile")
                    p.tile = value;
                else if (key == "outline")
                    p.kind.outline = letterIndex(value, palette, path, lineNumber);
                else if (key == "light")
                    p.kind.light = letterIndex(value, palette, path, lineNumber);
                else if (key == "shade")
                    p.kind.shade = letterIndex(value, palette, path, lineNumber);
                else
                    fail(path, lineNumber, "unknown setting \"" + w[k] + "\"");
            }
            if (p.tile.empty()) fail(path, lineNumber, "a wall kind needs tile=NAME");
            pending.push_back(p);
        } else if (w[0] == "map" && w.size() == 1) {
            // Rows are taken as they stand, so one that begins with '#' is still a map row and '#'
            // can serve as a wall symbol.
            for (int row = 0; row < cellsDown; ++row) {
                const size_t index = i + 1 + static_cast<size_t>(row);
                if (index >= lines.text.size())
                    fail(path, lineNumber,
                         "the map ends after " + std::to_string(row) + " of its " +
                             std::to_string(cellsDown) + " rows");
                if (lines.text[index].size() != cellsAcross)
                    fail(path, static_cast<int>(index) + 1,
                         "a map row of " + std::to_string(lines.text[index].size()) + " cells, the map is " +
                             std::to_string(cellsAcross) + " wide (a cell a stride of " +
                             std::to_string(cellPixels) + " pixels)");
                art.map.push_back(lines.text[index]);
            }
            i += cellsDown;
        } else {
            fail(path, lineNumber, "expected \"tile\", \"kind\" or \"map\"");
        }
    }
    for (auto& p : pending) {
        if (!tiles.count(p.tile)) fail(path, p.line, "no tile named " + p.tile);
        // Copies the drawing into the kind, so several kinds can share a tile and each stands
        // alone once `tiles` is gone.
        p.kind.tile = tiles[p.tile];
        art.kinds[p.kind.symbol] = p.kind;
    }
    if (art.map.empty()) throw SourceError(path + ": the map is missing");
    // Has to follow the loop above, which fills art.kinds. It lets makePlayfield() call
    // art.kinds.at() for whatever symbol it meets outside the floor.
    for (size_t row = 0; row < art.map.size(); ++row)
        for (char c : art.map[row])
            if (c != '.' && !art.kinds.count(c))
                throw SourceError(path + ": map row " + std::to_string(row) + ": no wall kind '" + c + "'");
    return art;
}

// Walks the cut table and paints each entry from the figure it names, so the sheet's arrangement
// lives in the table alone. `owner` runs pixel for pixel beside the sheet and lasts just for this
// call.
pi1::Picture makeSheet(const FigureArt& first, const FigureArt& second, const Palette& palette) {
    pi1::Picture sheet;
    sheet.palette = palette.words();
    std::vector<std::string> owner(sheet.pixels.size());
    for (const layout::Cut& cut : layout::cutTable) {
        const FigureArt& figure = cut.figure == layout::Who::FirstFigure ? first : second;
        if (cut.look == layout::meetingPictureLook) {
            placeGrid(sheet, owner, figure.meeting, cut.x1, cut.y1, figure.path + " meeting");
        } else {
            const std::string key = std::to_string(cut.look) + " " + layout::facingName(cut.facing);
            placeGrid(sheet, owner, figure.images.at(key), cut.x1, cut.y1, figure.path + " look " + key);
        }
    }
    return sheet;
}

// Works in stages, each on the result of the one before: mark the lines figures cover, give the
// remaining pixels their wall kind, round the corners, check that cells keep their middle, then
// choose colours. Colours come last because outline, light and shade depend on the final shape.
pi1::Picture makePlayfield(const PlayfieldArt& art, const Palette& palette) {
    pi1::Picture picture;
    picture.palette = palette.words();
    const auto cellAt = [&](int x, int y) {
        return art.map[static_cast<size_t>(y / cellPixels)][static_cast<size_t>(x / cellPixels)];
    };

    // Wherever a figure can stand, its 21x21 image covers one pixel line into the cells to its right and
    // below. The image's frame is floor colour, so walls leave those lines to the floor: a figure passing
    // by then changes nothing that the playfield shows.
    std::vector<uint8_t> covered(picture.pixels.size(), 0);
    // A standing place is two by two cells, so the last row and column can't start one.
    for (int cy = 0; cy + 1 < cellsDown; ++cy)
        for (int cx = 0; cx + 1 < cellsAcross; ++cx) {
            const auto floor = [&](int dx, int dy) {
                return art.map[static_cast<size_t>(cy + dy)][static_cast<size_t>(cx + dx)] == '.';
            };
            if (!(floor(0, 0) && floor(1, 0) && floor(0, 1) && floor(1, 1))) continue;
            // For cx = 3 and 10-pixel cells this marks columns 30 to 50: cells 3 and 4 end at 49,
            // and 50 is the line taken from cell 5. At the right and bottom edges that extra line
            // lies outside the picture, which the second tests cut off.
            for (int y = cy * cellPixels; y < cy * cellPixels + cellSize && y < pi1::height; ++y)
                for (int x = cx * cellPixels; x < cx * cellPixels + cellSize && x < pi1::width; ++x)
                    covered[static_cast<size_t>(y * pi1::width + x)] = 1;
        }

    // kindAt: the wall kind of a pixel, '.' for floor; outside the frame counts as more of the same wall.
    std::vector<char> kind(picture.pixels.size(), '.');
    for (int y = 0; y < pi1::height; ++y)
        for (int x = 0; x < pi1::width; ++x)
            if (!covered[static_cast<size_t>(y * pi1::width + x)])
                kind[static_cast<size_t>(y * pi1::width + x)] = cellAt(x, y);
    // Answering `self` beyond the edge keeps a wall that runs off the picture from being rounded
    // or outlined there. The array is a parameter because rounding reads `kind` and colouring
    // reads `shaped`.
    const auto kindAt = [&](const std::vector<char>& k, int x, int y, char self) {
        if (x < 0 || y < 0 || x >= pi1::width || y >= pi1::height) return self;
        return k[static_cast<size_t>(y * pi1::width + x)];
    };

    // Round kinds have their outward corners cut to a quarter circle of their radius.
    std::vector<char> shaped = kind;
    for (int y = 0; y < pi1::height; ++y)
        for (int x = 0; x < pi1::width; ++x) {
            const char self = kind[static_cast<size_t>(y * pi1::width + x)];
            if (self == '.') continue;
            const int radius = art.kinds.at(self).round;
            if (radius == 0) continue;
            // Counts pixels of the same kind in one direction, up to the radius. Another wall kind
            // ends the count just as floor does, so corners are rounded where two kinds meet as
            // well.
            const auto reach = [&](int dx, int dy) {
                int n = 0;
                while (n < radius && kindAt(kind, x + dx * (n + 1), y + dy * (n + 1), self) == self)
                    ++n;
                return n;
            };
            const int across = std::min(reach(-1, 0), reach(1, 0)),
                      down = std::min(reach(0, -1), reach(0, 1));
            // With a full radius of wall on both sides, or both above and below, the pixel lies
            // outside the corner square and stays.
            if (across >= radius || down >= radius) continue;
            // Distance from the pixel's centre to the arc's centre, which lies one radius in from
            // both edges. For radius 4 the corner pixel has a = b = 3.5, and 24.5 > 16 cuts it;
            // its neighbour along the edge gives 18.5 and goes too; the next gives 14.5 and stays.
            const double a = radius - across - 0.5, b = radius - down - 0.5;
            if (a * a + b * b > radius * radius) shaped[static_cast<size_t>(y * pi1::width + x)] = '.';
        }
    // The probes read the middle of each cell; a corner cut so round that it reaches one would open
    // the wall to the figures.
    for (int cy = 0; cy < cellsDown; ++cy)
        for (int cx = 0; cx < cellsAcross; ++cx)
            if (art.map[static_cast<size_t>(cy)][static_cast<size_t>(cx)] != '.')
                for (const int py : {cy * cellPixels + 4, cy * cellPixels + 5})
                    for (const int px : {cx * cellPixels + 4, cx * cellPixels + 5})
                        if (shaped[static_cast<size_t>(py * pi1::width + px)] == '.')
                            throw SourceError(
                                "playfield: the round corners of '" +
                                std::string(1, art.map[static_cast<size_t>(cy)][static_cast<size_t>(cx)]) +
                                "' reach the middle of cell (" + std::to_string(cx) + ", " +
                                std::to_string(cy) + "), where the figures probe");

    for (int y = 0; y < pi1::height; ++y)
        for (int x = 0; x < pi1::width; ++x) {
            const char self = shaped[static_cast<size_t>(y * pi1::width + x)];
            // Index 0 is the floor, here as in iconart.
            uint8_t colour = 0;
            if (self != '.') {
                const WallKind& wall = art.kinds.at(self);
                // Looks at `shaped`, so the edges follow the rounded corners and the lines left to
                // the floor.
                const auto other = [&](int dx, int dy) {
                    return kindAt(shaped, x + dx, y + dy, self) != self;
                };
                // The order decides: the outline takes the outermost pixels, then light where the
                // wall ends two pixels up or left, then shade where it ends two pixels down or
                // right. Light gives way if both hold, so the top right and bottom left corners
                // are shaded. A setting of -1 falls through to the next. Tiles count from the
                // picture's corner, not the cell's, so a pattern runs on across cells: at x = 37 a
                // tile 16 wide shows its column 5.
                if (wall.outline >= 0 && (other(0, -1) || other(0, 1) || other(-1, 0) || other(1, 0)))
                    colour = static_cast<uint8_t>(wall.outline);
                else if (wall.light >= 0 && (other(0, -2) || other(-2, 0)) && !other(0, 2) && !other(2, 0))
                    colour = static_cast<uint8_t>(wall.light);
                else if (wall.shade >= 0 && (other(0, 2) || other(2, 0)))
                    colour = static_cast<uint8_t>(wall.shade);
                else
                    colour = wall.tile.at(x % wall.tile.width, y % wall.tile.height);
            }
            picture.pixels[static_cast<size_t>(y * pi1::width + x)] = colour;
        }
    return picture;
}

void generate(const std::string& assetsDir, const std::string& outDir) {
    const Palette palette = readPalette(assetsDir + "/palette.txt");
    const FigureArt first = readFigure(assetsDir + "/first.txt", palette);
    const FigureArt second = readFigure(assetsDir + "/second.txt", palette);
    const PlayfieldArt field = readPlayfield(assetsDir + "/playfield.txt", palette);
    const pi1::Picture sheet = makeSheet(first, second, palette);
    const pi1::Picture playfield = makePlayfield(field, palette);
    // Both pictures are finished by now, so a fault in a source leaves the output directory as it
    // was. The error_code form lets a failure be reported with the directory's name; a directory
    // that already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    if (ec) throw SourceError(outDir + ": " + ec.message());
    writeAtomically(outDir + "/" + layout::spriteSheetFile, pi1::encode(sheet));
    writeAtomically(outDir + "/" + layout::playfieldFile, pi1::encode(playfield));
}

} // namespace artgen
