// The page's drawn pads under a finger, without any page: where a finger stands on a pad of 100 by 100
// and the keys it holds, on the game's own controls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controls.h"
#include "keys.h"
#include "support.h"
#include "touches.h"

namespace {

// One event of a finger. dx and dy are measured from the middle of the pad, with negative dy
// upwards, so on a pad of 100 by 100 the edges lie at 50 either way.
struct Finger {
    int32_t pointer;
    int set; // -1: the finger lifts
    float dx = 0, dy = 0;
    // True only for the event that puts the finger down. A finger first seen without it was
    // already there, and holds nothing until its direction changes.
    bool landing = false;
};

struct TouchCase {
    const char* name;
    std::vector<Finger> moves;
    std::vector<std::string> held;
};

class DrawnPads : public ::testing::TestWithParam<TouchCase> {};

TEST_P(DrawnPads, HoldTheKeyOfTheDirectionAFingerStandsOn) {
    host::Touches touches;
    touches.setControls(controls::forHosts());
    std::vector<std::string> held;
    // Each finger reports its own hold: two fingers on S give "+KeyS" twice and "-KeyS" twice,
    // unmerged.
    touches.setHold([&held](uint16_t u, bool pressed) {
        held.push_back(std::string(1, pressed ? '+' : '-').append(host::keyCodeOfUsage(u)));
    });
    for (const Finger& f : GetParam().moves) {
        // A lift carries no position, and lifting a pointer never seen before, like 8 in the last
        // row, must do nothing.
        if (f.set < 0)
            touches.lift(f.pointer);
        else
            touches.move(f.pointer, f.set, f.dx, f.dy, 100, 100, f.landing);
    }
    EXPECT_EQ(held, GetParam().held);
}

// At (30, -35) the finger is still nearer to up than right, so W stays held until (40, 0). The
// middle holds nothing at (12, -12) but gives left at (-13, 0), and (-51, 0) is just past the edge
// and lets go.
INSTANTIATE_TEST_SUITE_P(
    Fingers, DrawnPads,
    ::testing::Values(
        TouchCase{"SlidingFromOneArrowToAnotherTurnsWithoutLifting",
                  {{1, 0, 0, -40, true}, {1, 0, 30, -35}, {1, 0, 40, 0}, {1, -1}},
                  {"+KeyW", "-KeyW", "+KeyD", "-KeyD"}},
        TouchCase{"TheMiddleAndOffThePadHoldNothing",
                  {{1, 1, 12, -12, true}, {1, 1, -13, 0}, {1, 1, -51, 0}, {1, 1, 0, 49}, {1, -1}},
                  {"+ArrowLeft", "-ArrowLeft", "+ArrowDown", "-ArrowDown"}},
        TouchCase{"EachFingerHoldsItsOwn",
                  {{1, 0, 0, 40, true}, {2, 1, 0, 40, true}, {3, 0, 0, 40, true}, {1, -1}, {2, -1}, {3, -1}},
                  {"+KeyS", "+ArrowDown", "+KeyS", "-KeyS", "-ArrowDown", "-KeyS"}},
        TouchCase{"AFingerThatLandedBeforeTheRunTakesNothingUntilItTurns",
                  {{7, 0, -40, 0}, {7, 0, -45, 5}, {7, 0, 0, -40}, {7, -1}, {8, -1}},
                  {"+KeyW", "-KeyW"}}),
    testing_support::caseName);

} // namespace
