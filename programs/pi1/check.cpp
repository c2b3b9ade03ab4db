// `pi1 check`: walks both figures over the playfield from their start positions, the way the game moves
// them, and reports in plain lines. The other figure and the trails are left out of the walk: the other
// figure moves, and the trails go at the next meeting.
#include "check.h"

#include <cstdio>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <tuple>

#include "layout.h"

namespace pi1 {

namespace {

// The order here is the order in which the walk tries strides and in which the probed points are
// listed, so changing it changes which example a report names.
constexpr Facing facings[4] = {Facing::Up, Facing::Down, Facing::Left, Facing::Right};

Facing opposite(Facing f) {
    return layout::geometry(f).opposite;
}

struct Point {
    int x, y;
    friend bool operator==(const Point&, const Point&) = default;
};

// (x, y) moved n times by one pixel in direction f.
Point moved(int x, int y, Facing f, int n) {
    const layout::Offset move = layout::geometry(f).move;
    return {x + n * move.dx, y + n * move.dy};
}

// The points of a figure image that the other figure's probes read, in the order Up, Down, Left and
// Right find them: the quarter points (5, 5), (15, 5), (5, 15) and (15, 15).
std::vector<Point> probedPoints() {
    // Two probes for each of four directions give eight points, but a corner quarter point is
    // shared by a vertical and a horizontal direction. The search before each insertion drops the
    // second sighting, which leaves four.
    std::vector<Point> points;
    for (const Facing f : facings)
        for (int i = 0; i < 2; ++i) {
            const layout::Offset p = layout::probeInImage(f, i);
            if (std::find(points.begin(), points.end(), Point{p.dx, p.dy}) == points.end())
                points.push_back({p.dx, p.dy});
        }
    return points;
}

std::string text(Point p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "(%d, %d)", p.x, p.y);
    return buffer;
}

std::string thousands(size_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three: for 64000 that
        // is at i = 2, with three left, giving "64,000". The test i > 0 keeps a six-digit number
        // from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// The two pixels a figure at (x, y) must find at colour 0 before it strides in direction d. They
// can lie beyond the frame, so look them up through Window::read and not in the picture's pixels.
std::array<Point, 2> probes(int x, int y, Facing d) {
    const auto& p = layout::geometry(d).probes;
    return {{{x + p[0].dx, y + p[0].dy}, {x + p[1].dx, y + p[1].dy}}};
}

// The display window as the game reads it: the picture, then 1,536 bytes that stay 0.
struct Window {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(65536, 0);
    explicit Window(const Picture& picture) {
        for (size_t i = 0; i < picture.pixels.size(); ++i)
            bytes[i] = picture.pixels[i];
    }
    // The cast to 16 bits does the wrapping. (-5, 0) becomes 65,531, in the zero tail, and reads
    // as free; (-5, 10) becomes 3,195, which is pixel (315, 9) at the far end of the row above;
    // (5, 205) becomes 69, back in the top row.
    uint8_t read(Point p) const { return bytes[static_cast<uint16_t>(p.y * 320 + p.x)]; }
};

// True when the whole image fits, not just its corner: with a 21-pixel image in a 320x200 frame, x
// runs from 0 to 299 and y from 0 to 179.
bool insideFrame(int x, int y) {
    return x >= 0 && y >= 0 && x + layout::figureSize <= width && y + layout::figureSize <= height;
}

using State = std::tuple<int, int, int>; // x, y, facing

struct Walk {
    // Holds the states in outside too, since a state is entered here before its position is
    // tested. Whoever indexes pixels by these states has to filter them with insideFrame first.
    std::set<State> reached;
    std::vector<State> outside; // reached states whose image leaves the frame
    std::vector<State> stuck;   // reached states with no stride left, ever
};

// Depth-first search over (x, y, facing). The facing belongs to the state because it rules out one
// of the four strides, so the same spot can be a dead end for one facing and open for another.
Walk walkFrom(const Window& window, const layout::Start& start) {
    Walk walk;
    std::vector<State> todo{{start.x, start.y, static_cast<int>(start.facing)}};
    walk.reached.insert(todo.back());
    while (!todo.empty()) {
        const auto [sx, sy, sf] = todo.back();
        todo.pop_back();
        // A state outside is noted but not followed. This keeps the search finite: coordinates do
        // not wrap as the window's addresses do, so a figure on free bytes out there could walk on
        // without end.
        if (!insideFrame(sx, sy)) {
            walk.outside.push_back({sx, sy, sf});
            continue;
        }
        bool strode = false;
        for (const Facing d : facings) {
            if (d == opposite(static_cast<Facing>(sf))) continue;
            const auto p = probes(sx, sy, d);
            if (window.read(p[0]) != 0 || window.read(p[1]) != 0) continue;
            // Set before asking whether the next state is new. Stuck therefore means that no
            // stride is allowed, not merely that each one leads to a state already seen.
            strode = true;
            const Point to = moved(sx, sy, d, layout::stride);
            const State next{to.x, to.y, static_cast<int>(d)};
            // Entering the state as it is pushed, rather than when it is popped, puts each state
            // on the stack at most once, even in a loop of corridors.
            if (walk.reached.insert(next).second) todo.push_back(next);
        }
        if (!strode) walk.stuck.push_back({sx, sy, sf});
    }
    return walk;
}

std::string stateText(const State& s) {
    return text({std::get<0>(s), std::get<1>(s)}) + " facing " +
           layout::facingName(static_cast<Facing>(std::get<2>(s)));
}

struct Start {
    const char* name;
    layout::Start at;
};
// checkPictures relies on this order: walks[0] is the first figure's walk and walks[1] the
// second's.
constexpr Start starts[2] = {{"first figure", layout::firstStart}, {"second figure", layout::secondStart}};

// Adds two lines for one figure: whether the four probed points of its image at the start are
// colour 0, then whether its first stride is open. A failure in either makes the playfield unfit.
void checkStart(const Window& window, const Start& named, CheckReport& report) {
    const layout::Start& start = named.at;
    std::string line = std::string(named.name) + " start " + text({start.x, start.y}) + ": ";
    bool free = true;
    for (const Point q : probedPoints()) {
        const Point p{start.x + q.x, start.y + q.y};
        // Testing free first means that just the first blocked point is named. For a start at (20,
        // 10) the first point looked at is (25, 15).
        if (free && window.read(p) != 0) {
            line += "blocked, " + text(p) + " has colour " + std::to_string(window.read(p));
            free = false;
        }
    }
    if (free) line += "free";
    report.lines.push_back(line);

    const auto p = probes(start.x, start.y, start.facing);
    line = std::string(named.name) + " first probes " + text(p[0]) + " and " + text(p[1]) + " facing " +
           layout::facingName(start.facing) + ": ";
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

// One figure image on the sheet: its name for the report, its top left corner, and the facing that
// decides which edge it leaves behind.
struct Cut {
    std::string name;
    int x, y;
    Facing facing;
};

// The 16 figure images of the cut table, row by row down the sheet.
std::vector<Cut> figureCuts() {
    std::vector<Cut> cuts;
    for (const layout::Cut& c : layout::cutTable) {
        if (c.look == layout::meetingPictureLook) continue;
        const char* who = c.figure == layout::Who::FirstFigure ? "first figure" : "second figure";
        cuts.push_back(
            {std::string(who) + " look " + std::to_string(c.look) + " " + layout::facingName(c.facing), c.x1,
             c.y1, c.facing});
    }
    // Reading order, by row and then by column, so that the report follows the sheet as its
    // painter sees it. Images with equal corners would keep their table order.
    std::stable_sort(cuts.begin(), cuts.end(),
                     [](const Cut& a, const Cut& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
    return cuts;
}

// The points of the edge line a stride in direction f leaves behind (the image's side away from f) that
// lie on the other figure's probe lines: those decide whether a trail blocks.
std::array<Point, 2> trailPoints(Facing f) {
    const layout::Offset move = layout::geometry(f).move;
    const int far = layout::figureSize - 1;
    std::array<Point, 2> points{};
    for (int i = 0; i < 2; ++i) {
        const layout::Offset p = layout::probeInImage(f, i);
        // The probe supplies the coordinate along the edge and the direction picks the edge. A
        // stride up leaves the bottom row, giving (5, 20) and (15, 20); a stride right leaves the
        // left column, giving (0, 5) and (0, 15).
        points[static_cast<size_t>(i)] =
            move.dx == 0 ? Point{p.dx, move.dy < 0 ? far : 0} : Point{move.dx < 0 ? far : 0, p.dy};
    }
    return points;
}

void checkSheet(const Picture& sheet, CheckReport& report) {
    // Colour at (x, y) within a cut. Nothing here tests bounds, so the offsets must stay within
    // the image and the cut within the sheet.
    const auto at = [&](const Cut& c, int x, int y) {
        return sheet.pixels[static_cast<size_t>((c.y + y) * width + c.x + x)];
    };
    const std::vector<Cut> cuts = figureCuts();
    const std::vector<Point> probed = probedPoints();
    bool allBlock = true;
    for (const Cut& c : cuts)
        for (const Point q : probed)
            if (at(c, q.x, q.y) == 0) {
                report.lines.push_back("sheet: " + c.name + ", cut at " + text({c.x, c.y}) +
                                       ", is colour 0 at " + text(q) +
                                       ": the other figure could walk into it");
                allBlock = false;
                // One hole is enough to condemn an image, so each gets at most one line, naming
                // its first hole.
                break;
            }
    if (allBlock) {
        std::string points;
        for (size_t i = 0; i < probed.size(); ++i)
            points += (i == 0 ? "" : i + 1 == probed.size() ? " and " : ", ") + text(probed[i]);
        report.lines.push_back("sheet: every figure image blocks at " + points);
    } else {
        report.fitToPlay = false;
    }

    std::vector<std::string> blocking;
    for (const Cut& c : cuts) {
        const auto [a, b] = trailPoints(c.facing);
        // One coloured point is enough, because a stride needs both of its probes to read 0. The
        // finding is reported without touching fitToPlay, as such a trail lasts only until the
        // next meeting.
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

// The findings are added in a fixed order: starts, border, floor, meeting, dead ends, then the
// sheet if one is given. fitToPlay starts true and is only ever lowered, so one failure stands
// whatever the later checks find.
CheckReport checkPictures(const Picture& playfield, const Picture* sheet) {
    CheckReport report;
    const Window window(playfield);
    for (const Start& s : starts)
        checkStart(window, s, report);

    const Walk walks[2] = {walkFrom(window, starts[0].at), walkFrom(window, starts[1].at)};

    // One way out suffices, and the first figure's is preferred. It is the first the search came
    // upon, not necessarily the nearest to the start. The pointer looks into walks, which must
    // outlive it.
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

    // One flag for each pixel, set wherever a reached image covers it. Overlapping images set the
    // same flag again, so no pixel is counted twice.
    std::vector<uint8_t> reachable(playfield.pixels.size(), 0);
    for (const Walk& w : walks)
        for (const auto& [x, y, f] : w.reached) {
            // An image that leaves the frame would write outside this vector or into a
            // neighbouring row.
            if (!insideFrame(x, y)) continue;
            for (int py = y; py < y + layout::figureSize; ++py)
                for (int px = x; px < x + layout::figureSize; ++px)
                    reachable[static_cast<size_t>(py * width + px)] = 1;
        }
    size_t floor = 0, reached = 0;
    // Only colour 0 counts on both sides of the ratio. An image can also cover coloured pixels
    // that its probes miss, and those would otherwise swell the share.
    for (size_t i = 0; i < playfield.pixels.size(); ++i)
        if (playfield.pixels[i] == 0) {
            ++floor;
            reached += reachable[i];
        }
    // The percentage is rounded down, so 2 of 3 pixels gives 66%. A picture with no floor gives 0%
    // instead of a division by zero.
    report.lines.push_back("floor: the figures can reach " + thousands(reached) + " of " + thousands(floor) +
                           " floor pixels (" + std::to_string(floor ? reached * 100 / floor : 0) + "%)");

    // Where the second figure stands to meet the first one in state s.
    const auto partner = [](const State& s) {
        const auto [x, y, f] = s;
        const Point at = moved(x, y, static_cast<Facing>(f), layout::meetingDistance);
        return State{at.x, at.y, static_cast<int>(opposite(static_cast<Facing>(f)))};
    };
    const State* meetFirst = nullptr;
    // The walks were made separately, so a match says that each figure can get to its place, not
    // that the two arrive together. The set is sorted by x, then y, then facing, which makes the
    // example the same on each run.
    for (const auto& s : walks[0].reached) {
        if (!insideFrame(std::get<0>(s), std::get<1>(s))) continue;
        if (walks[1].reached.count(partner(s))) {
            meetFirst = &s;
            break;
        }
    }
    if (meetFirst) {
        const State other = partner(*meetFirst);
        report.lines.push_back("meeting: possible, for one: first figure at " + stateText(*meetFirst) +
                               ", second figure at " + stateText(other));
    } else {
        report.lines.push_back("meeting: impossible, the two figures can never stand face to face");
        report.fitToPlay = false;
    }

    // Merging into a set counts a state that traps both figures once. Two facings at one spot
    // still count as two dead ends.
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
    // Has to come last, once each check has had its chance to lower fitToPlay.
    report.lines.push_back(report.fitToPlay ? "fit to play" : "not fit to play");
    return report;
}

} // namespace pi1
