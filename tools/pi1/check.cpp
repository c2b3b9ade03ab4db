// `pi1 check`: walks both figures over the playfield from their start positions, the way the game moves
// them, and reports in plain lines. The other figure and the trails are left out of the walk: the other
// figure moves, and the trails go at the next meeting.
#include "check.h"

#include <cstdio>

#include <array>
#include <cstdint>
#include <set>
#include <tuple>

namespace pi1 {

namespace {

// The order matters twice: the tables below are indexed by it, and opposite() needs each facing
// next to its opposite, the first of a pair being even.
enum Facing { Up, Down, Left, Right };
constexpr const char* facingNames[4] = {"Up", "Down", "Left", "Right"};
constexpr int stepX[4] = {0, 0, -1, 1}, stepY[4] = {-1, 1, 0, 0};

// Flipping the lowest bit swaps 0 with 1 (Up, Down) and 2 with 3 (Left, Right).
Facing opposite(Facing f) {
    return static_cast<Facing>(f ^ 1);
}

struct Point {
    int x, y;
};

// Two ints of eleven characters each, with brackets, comma and space, take 26, so the buffer holds
// any point.
std::string text(Point p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "(%d, %d)", p.x, p.y);
    return buffer;
}

std::string thousands(size_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come make whole groups of three: in 64000
        // before the third digit, giving 64,000. Without i > 0, 123 would start with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// The two points a figure at (x, y) looks at before a stride: 5 pixels beyond its image, which
// spans 0 to 20 both ways, at 5 and 15 across. At (10, 10) facing Right they are (35, 15) and (35,
// 25).
std::array<Point, 2> probes(int x, int y, Facing d) {
    switch (d) {
    case Up:
        return {{{x + 5, y - 5}, {x + 15, y - 5}}};
    case Down:
        return {{{x + 5, y + 25}, {x + 15, y + 25}}};
    case Left:
        return {{{x - 5, y + 5}, {x - 5, y + 15}}};
    case Right:
        break;
    }
    return {{{x + 25, y + 5}, {x + 25, y + 15}}};
}

// The display window as the game reads it: the picture, then 1,536 bytes that stay 0.
struct Window {
    // One byte for each 16-bit offset, so that read() stays within the vector whatever the point.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(65536, 0);
    explicit Window(const Picture& picture) {
        for (size_t i = 0; i < picture.pixels.size(); ++i)
            bytes[i] = picture.pixels[i];
    }
    // Points off the picture wrap instead of failing. (325, 15) reads the pixel (5, 16), and (5,
    // -5) gives offset -1595, which wraps to 63941, the pixel (261, 199). Offsets from 64000 up
    // read as 0 and so count as free.
    uint8_t read(Point p) const { return bytes[static_cast<uint16_t>(p.y * 320 + p.x)]; }
};

// An image is 21 pixels wide and high, so the last places inside are x = 299 and y = 179.
bool insideFrame(int x, int y) {
    return x >= 0 && y >= 0 && x + 20 < width && y + 20 < height;
}

using State = std::tuple<int, int, int>; // x, y, facing

// States outside the frame are in reached as well, so whoever goes through reached to index pixels
// has to test insideFrame first.
struct Walk {
    std::set<State> reached;
    std::vector<State> outside; // reached states whose image leaves the frame
    std::vector<State> stuck;   // reached states with no stride left, ever
};

// Searches the states that can be reached from the start, which is itself taken as reached even if
// blocked. The facing belongs to the state because it decides which way a figure may not turn. The
// search ends because only states inside the frame are followed further, and those are limited in
// number.
Walk walkFrom(const Window& window, int x, int y, Facing facing) {
    Walk walk;
    std::vector<State> todo{{x, y, facing}};
    walk.reached.insert(todo.back());
    while (!todo.empty()) {
        const auto [sx, sy, sf] = todo.back();
        todo.pop_back();
        // Noted but not followed: beyond the frame the wrapped reads could let the walk go on
        // without end.
        if (!insideFrame(sx, sy)) {
            walk.outside.push_back({sx, sy, sf});
            continue;
        }
        bool moved = false;
        for (int d = 0; d < 4; ++d) {
            // A figure cannot turn straight back, which is what makes a dead end possible at all.
            if (d == opposite(static_cast<Facing>(sf))) continue;
            const auto p = probes(sx, sy, static_cast<Facing>(d));
            if (window.read(p[0]) != 0 || window.read(p[1]) != 0) continue;
            // Set even when the next state is known already: stuck means that no direction is
            // free, not that nothing new was found.
            moved = true;
            const State next{sx + 10 * stepX[d], sy + 10 * stepY[d], d};
            // insert tells whether the state is new; queueing only new ones keeps the walk from
            // going round in circles.
            if (walk.reached.insert(next).second) todo.push_back(next);
        }
        if (!moved) walk.stuck.push_back({sx, sy, sf});
    }
    return walk;
}

std::string stateText(const State& s) {
    return text({std::get<0>(s), std::get<1>(s)}) + " facing " + facingNames[std::get<2>(s)];
}

struct Start {
    const char* name;
    int x, y;
    Facing facing;
};
constexpr Start starts[2] = {{"first figure", 10, 10, Right}, {"second figure", 280, 160, Left}};

// Adds two lines, one for the four points within the image at the start and one for the first
// stride. A blocked point in either makes the playfield unfit, as free carries over from the first
// part to the second.
void checkStart(const Window& window, const Start& start, CheckReport& report) {
    std::string line = std::string(start.name) + " start " + text({start.x, start.y}) + ": ";
    bool free = true;
    for (const Point q : {Point{5, 5}, Point{15, 5}, Point{5, 15}, Point{15, 15}}) {
        const Point p{start.x + q.x, start.y + q.y};
        // Once a point is blocked free is false, so only the first one is named.
        if (free && window.read(p) != 0) {
            line += "blocked, " + text(p) + " has colour " + std::to_string(window.read(p));
            free = false;
        }
    }
    if (free) line += "free";
    report.lines.push_back(line);

    const auto p = probes(start.x, start.y, start.facing);
    line = std::string(start.name) + " first probes " + text(p[0]) + " and " + text(p[1]) + " facing " +
           facingNames[start.facing] + ": ";
    if (window.read(p[0]) == 0 && window.read(p[1]) == 0) {
        line += "free";
    } else {
        const Point at = window.read(p[0]) != 0 ? p[0] : p[1];
        line += "blocked, " + text(at) + " has colour " + std::to_string(window.read(at));
        free = false;
    }
    report.lines.push_back(line);
    if (!free) report.fitToPlay = false;
}

struct Cut {
    const char* name;
    int x, y;
    Facing facing;
};
// The cuts lie 20 pixels apart while an image spans 21, so neighbours share their edge line. The
// order of Left and Right changes from row to row.
constexpr Cut cuts[16] = {
    {"second figure look 0 Down", 0, 0, Down},     {"second figure look 0 Up", 20, 0, Up},
    {"second figure look 0 Right", 40, 0, Right},  {"second figure look 0 Left", 60, 0, Left},
    {"first figure look 1 Down", 0, 20, Down},     {"first figure look 1 Up", 20, 20, Up},
    {"first figure look 1 Left", 40, 20, Left},    {"first figure look 1 Right", 60, 20, Right},
    {"second figure look 1 Down", 0, 40, Down},    {"second figure look 1 Up", 20, 40, Up},
    {"second figure look 1 Right", 40, 40, Right}, {"second figure look 1 Left", 60, 40, Left},
    {"first figure look 0 Down", 0, 60, Down},     {"first figure look 0 Up", 20, 60, Up},
    {"first figure look 0 Left", 40, 60, Left},    {"first figure look 0 Right", 60, 60, Right},
};

// Only the first of the two checks can make the pictures unfit; the one on trails just reports.
void checkSheet(const Picture& sheet, CheckReport& report) {
    const auto at = [&](const Cut& c, int x, int y) {
        return sheet.pixels[static_cast<size_t>((c.y + y) * width + c.x + x)];
    };
    // These are the points another figure's probes meet. With the other figure 20 pixels to its
    // right, a figure facing Right probes (25, 5) and (25, 15), which are (5, 5) and (5, 15) in
    // the other's image. Each must have a colour, and an image that fails is reported once, by its
    // first bad point.
    bool allBlock = true;
    for (const Cut& c : cuts)
        for (const Point q : {Point{5, 5}, Point{15, 5}, Point{5, 15}, Point{15, 15}})
            if (at(c, q.x, q.y) == 0) {
                report.lines.push_back("sheet: " + std::string(c.name) + ", cut at " + text({c.x, c.y}) +
                                       ", is colour 0 at " + text(q) +
                                       ": the other figure could walk into it");
                allBlock = false;
                break;
            }
    if (allBlock)
        report.lines.push_back("sheet: every figure image blocks at (5, 5), (15, 5), (5, 15) and (15, 15)");
    else
        report.fitToPlay = false;

    // A stride leaves the edge line on the side it leaves; on the grid only its pixels 5 and 15 lie on
    // probe lines, so those two decide whether a trail blocks.
    std::vector<std::string> blocking;
    for (const Cut& c : cuts) {
        // The edge opposite the facing: an image facing Right is looked at in its column 0, at
        // rows 5 and 15.
        Point a{}, b{};
        switch (c.facing) {
        case Up:
            a = {5, 20}, b = {15, 20};
            break;
        case Down:
            a = {5, 0}, b = {15, 0};
            break;
        case Left:
            a = {20, 5}, b = {20, 15};
            break;
        case Right:
            a = {0, 5}, b = {0, 15};
            break;
        }
        // One coloured pixel is enough, because a stride needs both of its probes at colour 0.
        if (at(c, a.x, a.y) != 0 || at(c, b.x, b.y) != 0) blocking.push_back(c.name);
    }
    if (blocking.empty()) {
        report.lines.push_back("trails: the edge lines a stride leaves behind never block");
    } else {
        std::string names;
        for (const auto& n : blocking)
            names += (names.empty() ? "" : ", ") + n;
        report.lines.push_back("trails: the edge lines of " + std::to_string(blocking.size()) +
                               " images block until the next meeting: " + names);
    }
}

} // namespace

// Each check adds its lines and may clear fitToPlay, and none sets it again, so the verdict has to
// come last. The playfield is read through one unchanged window by both walks. Without a sheet the
// checks on it are left out.
CheckReport checkPictures(const Picture& playfield, const Picture* sheet) {
    CheckReport report;
    const Window window(playfield);
    for (const Start& s : starts)
        checkStart(window, s, report);

    const Walk walks[2] = {walkFrom(window, starts[0].x, starts[0].y, starts[0].facing),
                           walkFrom(window, starts[1].x, starts[1].y, starts[1].facing)};

    // One example is enough for the report; the first figure's walk is asked before the second's.
    const State* out = !walks[0].outside.empty()   ? &walks[0].outside.front()
                       : !walks[1].outside.empty() ? &walks[1].outside.front()
                                                   : nullptr;
    if (out) {
        report.lines.push_back("border: open, a figure can walk to " +
                               text({std::get<0>(*out), std::get<1>(*out)}) + ", out of the frame");
        report.fitToPlay = false;
    } else {
        report.lines.push_back("border: closed, no figure can walk out of the frame");
    }

    // Marks the pixels under the image at the places reached. States outside the frame are
    // skipped, as their squares would index beyond the picture. Coloured pixels may be marked too,
    // but the count below looks only at colour 0.
    std::vector<uint8_t> reachable(playfield.pixels.size(), 0);
    for (const Walk& w : walks)
        for (const auto& [x, y, f] : w.reached) {
            if (!insideFrame(x, y)) continue;
            for (int py = y; py <= y + 20; ++py)
                for (int px = x; px <= x + 20; ++px)
                    reachable[static_cast<size_t>(py * width + px)] = 1;
        }
    size_t floor = 0, reached = 0;
    for (size_t i = 0; i < playfield.pixels.size(); ++i)
        if (playfield.pixels[i] == 0) {
            ++floor;
            reached += reachable[i];
        }
    // The percentage is rounded down, so 2 of 3 gives 66; a picture without floor gives 0 instead
    // of a division by zero.
    report.lines.push_back("floor: the figures can reach " + thousands(reached) + " of " + thousands(floor) +
                           " floor pixels (" + std::to_string(floor ? reached * 100 / floor : 0) + "%)");

    const State* meetFirst = nullptr;
    // Looks for a state of the first figure with the second 20 pixels ahead and facing back, such
    // as (100, 100) Right and (120, 100) Left. Both must be reachable, each by its own walk;
    // whether they can be there at the same moment is not examined. The set is ordered, so the
    // same picture gives the same example.
    for (const auto& s : walks[0].reached) {
        const auto [x, y, f] = s;
        if (!insideFrame(x, y)) continue;
        if (walks[1].reached.count(
                {x + 20 * stepX[f], y + 20 * stepY[f], opposite(static_cast<Facing>(f))})) {
            meetFirst = &s;
            break;
        }
    }
    if (meetFirst) {
        const auto [x, y, f] = *meetFirst;
        const State other{x + 20 * stepX[f], y + 20 * stepY[f], opposite(static_cast<Facing>(f))};
        report.lines.push_back("meeting: possible, for one: first figure at " + stateText(*meetFirst) +
                               ", second figure at " + stateText(other));
    } else {
        report.lines.push_back("meeting: impossible, the two figures can never stand face to face");
        report.fitToPlay = false;
    }

    // A set, so that a dead end found by both walks counts once.
    std::set<State> stuck(walks[0].stuck.begin(), walks[0].stuck.end());
    stuck.insert(walks[1].stuck.begin(), walks[1].stuck.end());
    if (stuck.empty()) {
        report.lines.push_back("dead ends: none");
    } else {
        report.lines.push_back("dead ends: " + std::to_string(stuck.size()) + ", a figure at " +
                               stateText(*stuck.begin()) + " can never move again");
        report.fitToPlay = false;
    }

    if (sheet) checkSheet(*sheet, report);
    report.lines.push_back(report.fitToPlay ? "fit to play" : "not fit to play");
    return report;
}

} // namespace pi1
