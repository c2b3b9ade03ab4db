// The game end to end through facetoface-replay: the pass that Esc ends, strides of ten placements and
// their trails, what keeps a figure from moving, the keypad, and figures that walk out of the frame.
#include <algorithm>
#include <gtest/gtest.h>

#include "game_fixture.h"

namespace game_test {
namespace {

const Position firstStart{10, 10, "Right"};
const Position secondStart{280, 160, "Left"};

struct EscCase {
    const char* name;
    std::string script;
    uint64_t lastWait_us;
    Position second; // where the second figure stands at the end
};
void PrintTo(const EscCase& c, std::ostream* os) {
    *os << c.name;
}

class EscEndsThePass : public ::testing::TestWithParam<EscCase> {};

TEST_P(EscEndsThePass, AfterBothStepsWithTheSignOffLine) {
    const EscCase& c = GetParam();
    GameDir dir;
    const ReplayRun run = replay(dir, c.script);
    expectSignedOff(run);
    ASSERT_FALSE(run.trace.empty());
    EXPECT_EQ(run.trace.back().t, c.lastWait_us);
    EXPECT_EQ(run.trace.size(), c.lastWait_us / 20000 + 1);
    for (const TraceLine& l : run.trace)
        EXPECT_EQ(l.wait, 20000u);
    EXPECT_EQ(run.trace.back().first, firstStart);
    EXPECT_EQ(run.trace.back().second, c.second);
    EXPECT_EQ(run.trace.back().arrangement, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Game, EscEndsThePass,
    ::testing::Values(
        EscCase{"HeldFromTheStart", "0 down esc\n", 20000, secondStart},
        EscCase{"AsARawByte", "0 byte 01\n", 20000, secondStart},
        // Keys that arrive with Esc come after the first figure's step of that one pass.
        EscCase{"WithKeysOfBothSets", "0 down esc\n0 down d\n0 down left\n", 20000, {270, 160, "Left"}},
        EscCase{"PressAndReleaseBetweenTwoTestsUnseen", "5 down esc\n15 up esc\n100 down esc\n", 100000,
                secondStart}),
    testing_support::caseName);

TEST(Game, OnePassDrawsEachFigureOnceInThePlayfieldsColours) {
    Playfield playfield;
    playfield.wall(0, 100, 319, 104, 3).wall(150, 0, 152, 199, 12);
    GameDir dir(playfield);
    const ReplayRun run = replay(dir, "0 down esc\n30 shot pass.png\n");
    expectSignedOff(run);
    Frame expected = Frame::of(playfield);
    expected.place(figureImage(Who::First, 0, Facing::Right), 10, 10);
    expected.place(figureImage(Who::Second, 0, Facing::Left), 280, 160);
    EXPECT_TRUE(sameFrame(dir.shot("pass.png"), expected));
}

struct StrideCase {
    const char* name;
    Who who;
    const char* key;
    Facing facing;
    int dx, dy;
};
void PrintTo(const StrideCase& c, std::ostream* os) {
    *os << c.name;
}

class Stride : public ::testing::TestWithParam<StrideCase> {};

// A stride is ten one-pixel placements: each line the figure leaves keeps the edge of the image last placed
// over it, the farthest one that of the image it stood in before the stride.
TEST_P(Stride, IsTenPlacementsThatLeaveTheEdgeBehind) {
    const StrideCase& c = GetParam();
    GameDir dir;
    Script script;
    if (c.who == Who::First)
        script.first(c.key, 1, 1).at(50, "shot stride.png");
    else
        script.second(c.key, 0, 0).at(30, "shot stride.png");
    script.at(100, "down esc");
    const ReplayRun run = replay(dir, script.text());
    expectSignedOff(run);

    const Position& start = c.who == Who::First ? firstStart : secondStart;
    const Pixels before = figureImage(c.who, 0, c.who == Who::First ? Facing::Right : Facing::Left);
    const Pixels after = figureImage(c.who, 0, c.facing);
    Frame expected = Frame::of(dir.playfield());
    expected.place(figureImage(Who::First, 0, Facing::Right), firstStart.x, firstStart.y);
    expected.place(figureImage(Who::Second, 0, Facing::Left), secondStart.x, secondStart.y);
    for (int move = 1; move <= 10; ++move)
        expected.place(after, start.x + move * c.dx, start.y + move * c.dy);
    EXPECT_TRUE(sameFrame(dir.shot("stride.png"), expected));

    // The same, told line by line for the farthest line left and its neighbour.
    const std::vector<uint8_t> shot = dir.shot("stride.png");
    ASSERT_EQ(shot.size(), 64000u);
    for (int along = 0; along < 21; ++along) {
        int x0, y0, x1, y1, c0, r0;
        if (c.dy != 0) {
            const int edge = c.dy > 0 ? 0 : 20; // top row going down, bottom row going up
            x0 = x1 = start.x + along;
            y0 = start.y + edge;
            y1 = y0 + c.dy;
            c0 = along, r0 = edge;
        } else {
            const int edge = c.dx > 0 ? 0 : 20;
            y0 = y1 = start.y + along;
            x0 = start.x + edge;
            x1 = x0 + c.dx;
            c0 = edge, r0 = along;
        }
        EXPECT_EQ(shot[static_cast<size_t>(y0 * 320 + x0)], before.at(c0, r0)) << "farthest line, " << along;
        EXPECT_EQ(shot[static_cast<size_t>(y1 * 320 + x1)], after.at(c0, r0)) << "next line, " << along;
    }
    const TraceLine& line = run.at(c.who == Who::First ? 40000 : 20000);
    const Position& moved = c.who == Who::First ? line.first : line.second;
    EXPECT_EQ(moved.x, start.x + 10 * c.dx);
    EXPECT_EQ(moved.y, start.y + 10 * c.dy);
}

INSTANTIATE_TEST_SUITE_P(
    Game, Stride,
    ::testing::Values(StrideCase{"FirstTurnsDown", Who::First, "s", Facing::Down, 0, 1},
                      StrideCase{"FirstGoesOnRight", Who::First, "d", Facing::Right, 1, 0},
                      StrideCase{"SecondTurnsUp", Who::Second, "up", Facing::Up, 0, -1},
                      StrideCase{"SecondGoesOnLeft", Who::Second, "left", Facing::Left, -1, 0}),
    testing_support::caseName);

TEST(Game, FixtureSheetTellsItsCutsApart) {
    // Otherwise the shots could not tell one image from another, nor one placement from ten.
    std::vector<Pixels> cuts{meetingPicture(Who::First), meetingPicture(Who::Second)};
    for (Who who : {Who::First, Who::Second})
        for (int look = 0; look < 2; ++look)
            for (Facing f : {Facing::Up, Facing::Down, Facing::Left, Facing::Right})
                cuts.push_back(figureImage(who, look, f));
    for (size_t i = 0; i < cuts.size(); ++i)
        for (size_t j = i + 1; j < cuts.size(); ++j)
            EXPECT_NE(cuts[i], cuts[j]) << i << " " << j;
}

struct StepCase {
    const char* name;
    Playfield playfield;
    Script script;
    int escPass; // Esc comes before the Esc test of this pass
    Position first, second;
};
void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.name;
}

class Step : public ::testing::TestWithParam<StepCase> {};

TEST_P(Step, EndsWhereItShould) {
    const StepCase& c = GetParam();
    GameDir dir(c.playfield);
    Script script = c.script;
    script.at(40 * static_cast<uint64_t>(c.escPass) + 30, "down esc");
    const ReplayRun run = replay(dir, script.text());
    expectSignedOff(run);
    ASSERT_FALSE(run.trace.empty());
    EXPECT_EQ(run.trace.back().t, 40000u * static_cast<uint64_t>(c.escPass) + 20000);
    EXPECT_EQ(run.trace.back().first, c.first);
    EXPECT_EQ(run.trace.back().second, c.second);
    // Between strides both figures stay on the 10-pixel grid of their start positions; side by side but
    // not face to face, they never meet.
    for (const TraceLine& l : run.trace) {
        EXPECT_EQ(l.arrangement, 0);
        EXPECT_EQ(l.wait, 20000u);
        for (const Position& p : {l.first, l.second}) {
            EXPECT_EQ(p.x % 10, 0) << p;
            EXPECT_EQ(p.y % 10, 0) << p;
        }
    }
}

Playfield around(int x, int y) {
    // Walls on every side of (x, y), leaving the pixel itself free.
    Playfield p;
    p.wall(x - 1, y - 1, x + 1, y - 1)
        .wall(x - 1, y + 1, x + 1, y + 1)
        .wall(x - 1, y, x - 1, y)
        .wall(x + 1, y, x + 1, y);
    return p;
}

Playfield aroundBoth() {
    Playfield p = around(15, 35);
    Playfield q = around(25, 35);
    for (size_t i = 0; i < p.picture.pixels.size(); ++i)
        p.picture.pixels[i] |= q.picture.pixels[i];
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Game, Step,
    ::testing::Values(
        StepCase{"NoKeyHeld", Playfield{}, Script{}, 2, firstStart, secondStart},
        StepCase{
            "TheWayRightIsFree", Playfield{}, Script{}.first("d", 1, 2), 3, {30, 10, "Right"}, secondStart},
        StepCase{"TurnsAtRightAnglesAndMovesInOneStep",
                 Playfield{},
                 Script{}.first("s", 1, 1),
                 2,
                 {10, 20, "Down"},
                 secondStart},
        StepCase{"AWallAtTheFirstProbe", Playfield{}.wall(15, 35, 15, 35), Script{}.first("s", 1, 3), 4,
                 firstStart, secondStart},
        StepCase{"AWallAtTheSecondProbe", Playfield{}.wall(25, 35, 25, 35), Script{}.first("s", 1, 3), 4,
                 firstStart, secondStart},
        StepCase{"WallsAroundTheProbesOnly",
                 aroundBoth(),
                 Script{}.first("s", 1, 1),
                 2,
                 {10, 20, "Down"},
                 secondStart},
        StepCase{"AWallOfColour1", Playfield{}.wall(285, 155, 285, 155, 1), Script{}.second("up", 0, 2), 3,
                 firstStart, secondStart},
        StepCase{"FirstNeverReverses", Playfield{}, Script{}.first("a", 1, 3), 4, firstStart, secondStart},
        StepCase{"SecondNeverReverses", Playfield{}, Script{}.second("right", 0, 3), 4, firstStart,
                 secondStart},
        StepCase{"TwoLettersHeld", Playfield{}, Script{}.first("w", 1, 3).first("d", 1, 3), 4, firstStart,
                 secondStart},
        StepCase{"UpAndDownHeld", Playfield{}, Script{}.first("w", 1, 3).first("s", 1, 3), 4, firstStart,
                 secondStart},
        StepCase{"AllFourLettersHeld", Playfield{},
                 Script{}.first("w", 1, 3).first("a", 1, 3).first("s", 1, 3).first("d", 1, 3), 4, firstStart,
                 secondStart},
        StepCase{"TwoArrowsHeld", Playfield{}, Script{}.second("up", 0, 3).second("left", 0, 3), 4,
                 firstStart, secondStart},
        StepCase{"ArrowsMoveOnlyTheSecond",
                 Playfield{},
                 Script{}.at(30, "down down").at(130, "up down"),
                 3,
                 firstStart,
                 {280, 180, "Down"}},
        StepCase{"EachSetMovesItsOwnFigure",
                 Playfield{},
                 Script{}.first("s", 1, 2).second("left", 0, 1),
                 3,
                 {10, 30, "Down"},
                 {260, 160, "Left"}},
        // The second figure comes to stand right of the first, facing up: its pixels block the first.
        StepCase{"BlockedByTheOtherFigure",
                 Playfield{},
                 Script{}.second("left", 0, 24).second("up", 25, 39).first("d", 41, 43),
                 44,
                 firstStart,
                 {30, 10, "Up"}}),
    testing_support::caseName);

// The keypad's 8, 2, 4 and 6 reach the table as the arrows' codes without the E0h prefix.
struct KeypadCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys; // arrow, keypad key; one pass each
    Position second;
};
void PrintTo(const KeypadCase& c, std::ostream* os) {
    *os << c.name;
}

class Keypad : public ::testing::TestWithParam<KeypadCase> {};

TEST_P(Keypad, SteersLikeTheArrows) {
    const KeypadCase& c = GetParam();
    std::string traces[2];
    for (int keypad = 0; keypad < 2; ++keypad) {
        GameDir dir;
        Script script;
        int pass = 0;
        for (const auto& [arrow, pad] : c.keys) {
            script.second(keypad ? pad : arrow, pass, pass);
            ++pass;
        }
        script.at(40 * static_cast<uint64_t>(pass) + 30, "down esc");
        const ReplayRun run = replay(dir, script.text());
        expectSignedOff(run);
        ASSERT_FALSE(run.trace.empty());
        EXPECT_EQ(run.trace.back().second, c.second) << (keypad ? "keypad" : "arrows");
        traces[keypad] = run.traceText;
    }
    EXPECT_EQ(traces[0], traces[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Game, Keypad,
    ::testing::Values(KeypadCase{"LeftUpUpRight",
                                 {{"left", "kp4"}, {"up", "kp8"}, {"up", "kp8"}, {"right", "kp6"}},
                                 {280, 140, "Right"}},
                      KeypadCase{"Down", {{"down", "kp2"}, {"down", "kp2"}}, {280, 180, "Down"}}),
    testing_support::caseName);

// The probes are not held to the frame: above the top they read the window at (y * 320 + x) mod 65,536,
// the bottom rows of the frame or the bytes after it, which stay 0.
struct OutOfFrameCase {
    const char* name;
    Playfield playfield;
    int column; // the first figure goes right to this column, then up for six passes
    int topRow; // where it ends
};
void PrintTo(const OutOfFrameCase& c, std::ostream* os) {
    *os << c.name;
}

class OutOfFrame : public ::testing::TestWithParam<OutOfFrameCase> {};

TEST_P(OutOfFrame, WhereTheProbesReadZero) {
    const OutOfFrameCase& c = GetParam();
    GameDir dir(c.playfield);
    const int rightPasses = (c.column - 10) / 10;
    Script script;
    if (rightPasses > 0) script.first("d", 1, rightPasses);
    const int upFrom = rightPasses + 1, upTo = rightPasses + 6;
    script.first("w", upFrom, upTo);
    // The first figure's step of the second pass going up has taken it to y -10.
    script.at(40 * static_cast<uint64_t>(upFrom + 1) + 10, "shot out.png");
    script.at(40 * static_cast<uint64_t>(upTo + 1) + 30, "down esc");
    const ReplayRun run = replay(dir, script.text());
    expectSignedOff(run);
    for (int pass = upFrom; pass <= upTo; ++pass) {
        const int y = std::max(c.topRow, 10 - 10 * (pass - upFrom + 1));
        EXPECT_EQ(run.at(40000u * static_cast<uint64_t>(pass)).first, (Position{c.column, y, "Up"}))
            << "pass " << pass;
    }
    if (c.topRow < 0) {
        // Only image rows 10 to 20 show, on display rows 0 to 10.
        const std::vector<uint8_t> shot = dir.shot("out.png");
        EXPECT_TRUE(showsImage(shot, figureImage(Who::First, 0, Facing::Up), c.column, -10, 10, 20));
    }
}

Playfield bottomRowWalled() {
    return Playfield{}.wall(0, 199, 319, 199);
}

Playfield bottomRowWalledBut(int x1, int x2) {
    Playfield p = bottomRowWalled();
    p.wall(x1, 199, x1, 199, 0).wall(x2, 199, x2, 199, 0);
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Game, OutOfFrame,
    ::testing::Values(
        // At x 60 the probes above the top read pixel indexes 64,001 and 64,011, after the frame.
        OutOfFrameCase{"PastTheFrameAtColumn60", bottomRowWalled(), 60, -50},
        // At x 10 they read pixels (271, 199) and (281, 199).
        OutOfFrameCase{"BottomRowWalledAtColumn10", bottomRowWalled(), 10, 0},
        // Open there, it rises on until the probes, wrapping further up the frame, meet the second figure's
        // image at (281, 179).
        OutOfFrameCase{"BottomRowOpenWhereTheProbesFall", bottomRowWalledBut(271, 281), 10, -20},
        OutOfFrameCase{"OneProbeOpen", bottomRowWalledBut(271, 0), 10, 0},
        OutOfFrameCase{"TheOtherProbeOpen", bottomRowWalledBut(281, 0), 10, 0}),
    testing_support::caseName);

} // namespace
} // namespace game_test
