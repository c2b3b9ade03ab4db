// The pad rules, without any window or page: a table of what pads do and the keys they hold, on the
// game's own controls, and the words that say which pad steers which set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controls.h"
#include "keys.h"
#include "pads.h"
#include "support.h"

namespace {

using host::PadButton;

// One step of a pad case. The members after pad have defaults, so a row or helper gives only what
// its kind of act reads. Single events use button, x and y; a whole reading uses state and
// earlierSet.
struct PadAct {
    enum What { Connect, Disconnect, Press, Release, Stick, LetGoAll, Begin, Read, End } what;
    int32_t pad;
    PadButton button = PadButton::Other;
    float x = 0, y = 0;
    host::Pads::State state = {};
    // The set a pad held in an earlier run, 0 being W A S D and 1 the arrows; -1 means it had
    // none.
    int earlierSet = -1;
};

// A reading of a pad with these d-pad buttons held ("UD" up and down) and this stick.
PadAct reading(int32_t pad, const char* dpad, float x = 0, float y = 0, int earlierSet = -1) {
    // Each letter sets its own flag, and any letter at all sets anyButton. An empty string thus
    // describes a pad with no button down, which may still have its stick pushed.
    host::Pads::State s;
    for (const char* c = dpad; *c; ++c) {
        s.up |= *c == 'U';
        s.down |= *c == 'D';
        s.left |= *c == 'L';
        s.right |= *c == 'R';
        s.start |= *c == 'S';
        s.anyButton = true;
    }
    s.x = x;
    s.y = y;
    // The stick's position travels inside the state; the act's own x and y belong to Stick and
    // stay 0 here.
    return {PadAct::Read, pad, PadButton::Other, 0, 0, s, earlierSet};
}
// The marks around a group of readings. Their pad number is never used.
const PadAct begin{PadAct::Begin, 0}, end{PadAct::End, 0};

PadAct press(int32_t pad, PadButton b) {
    return {PadAct::Press, pad, b};
}
PadAct release(int32_t pad, PadButton b) {
    return {PadAct::Release, pad, b};
}
PadAct stick(int32_t pad, float x, float y) {
    return {PadAct::Stick, pad, PadButton::Other, x, y};
}
PadAct connect(int32_t pad) {
    return {PadAct::Connect, pad};
}

// Pad 0 is "Pad A" and pad 1 "Pad B". Letters keep these names apart from the "Pad 1" and "Pad 2"
// in the steering text, which number the sets: "Pad 1: W A S D set, Pad B" is pad 1 steering the
// first set.
std::string padName(int32_t pad) {
    return std::string("Pad ").append(1, static_cast<char>('A' + pad));
}

struct PadsCase {
    const char* name;
    std::vector<PadAct> acts;
    std::vector<std::string> held; // "+KeyW" taken, "-KeyW" let go
    // Compared once, after the last act, so it shows who steers at the end and not who did on the
    // way.
    std::string steering;
};

class PadRules : public ::testing::TestWithParam<PadsCase> {};

TEST_P(PadRules, HoldTheKeysOfTheirSet) {
    host::Pads pads;
    // The controls decide which keys each set stands for, so they are given before any pad acts.
    pads.setControls(controls::forHosts());
    std::vector<std::string> held;
    // Keeps each press and release in the order it is made. A change of direction shows as the old
    // key's release followed by the new key's press.
    pads.setHold([&held](uint16_t u, bool pressed) {
        held.push_back(std::string(1, pressed ? '+' : '-').append(host::keyCodeOfUsage(u)));
    });
    for (const PadAct& a : GetParam().acts) {
        switch (a.what) {
        case PadAct::Connect:
            pads.connect(a.pad, padName(a.pad));
            break;
        case PadAct::Disconnect:
            pads.disconnect(a.pad);
            break;
        case PadAct::Press:
        case PadAct::Release:
            // The d-pad button pressed last wins, but the earlier ones are remembered: with Up
            // then Left held, letting go of Left gives "-KeyA", "+KeyW".
            pads.button(a.pad, a.button, a.what == PadAct::Press);
            break;
        case PadAct::Stick:
            // Positive y is down. The dead zone ends between 0.34 and 0.36, and past it the axis
            // further from zero decides: (0.2, 0.9) holds S, not D.
            pads.stick(a.pad, a.x, a.y);
            break;
        case PadAct::LetGoAll:
            // Lets go of the keys but keeps the pad's set, so the steering text still names it
            // afterwards.
            pads.releaseAll();
            break;
        case PadAct::Begin:
            // Opens a reading of all pads. One that is not read before endReading counts as
            // disconnected, and its keys are released.
            pads.beginReading();
            break;
        case PadAct::Read:
            // Carries the name as well, since a pad that is read needs no connect first.
            pads.read(a.pad, padName(a.pad), a.state, a.earlierSet);
            break;
        case PadAct::End:
            pads.endReading();
            break;
        }
    }
    EXPECT_EQ(held, GetParam().held);
    EXPECT_EQ(pads.steering(), GetParam().steering);
}

// In the row of the earlier run, pad 0 is read first with a button down, yet gets the arrows
// because pad 1, read after it, claims set 0 again. Sets therefore cannot be handed out while the
// pads are still being read. Pad 1 has only its stick pushed; without an earlier set that is not
// enough, as the last row shows with a connected pad that steers nothing. In the row where pads
// drop out of readings, the newcomer's "+KeyW" comes before the missing pad's "-ArrowRight".
INSTANTIATE_TEST_SUITE_P(
    Pads, PadRules,
    ::testing::Values(
        PadsCase{"TheFirstToPressTakesTheWasdSetTheNextTheArrows",
                 {connect(0), connect(1), press(1, PadButton::Right), press(0, PadButton::Other),
                  stick(0, -0.9f, 0.2f)},
                 {"+KeyD", "+ArrowLeft"},
                 "Pad 1: W A S D set, Pad B; Pad 2: arrow set, Pad A"},
        PadsCase{"AThirdPadSteersNothing",
                 {connect(0), connect(1), connect(2), press(0, PadButton::Up), press(1, PadButton::Up),
                  press(2, PadButton::Up)},
                 {"+KeyW", "+ArrowUp"},
                 "Pad 1: W A S D set, Pad A; Pad 2: arrow set, Pad B"},
        PadsCase{"TheDpadButtonPressedLastWins",
                 {connect(0), press(0, PadButton::Up), press(0, PadButton::Left), release(0, PadButton::Left),
                  release(0, PadButton::Up)},
                 {"+KeyW", "-KeyW", "+KeyA", "-KeyA", "+KeyW", "-KeyW"},
                 "Pad 1: W A S D set, Pad A"},
        PadsCase{"TheSticksStrongerAxisPastTheDeadZone",
                 {connect(0), press(0, PadButton::Other), stick(0, 0.34f, -0.3f), stick(0, 0.36f, -0.3f),
                  stick(0, 0.2f, 0.9f), stick(0, 0, -0.5f), stick(0, 0, 0)},
                 {"+KeyD", "-KeyD", "+KeyS", "-KeyS", "+KeyW", "-KeyW"},
                 "Pad 1: W A S D set, Pad A"},
        PadsCase{"TheDpadOverTheStick",
                 {connect(0), press(0, PadButton::Other), stick(0, 1, 0), press(0, PadButton::Down),
                  release(0, PadButton::Down)},
                 {"+KeyD", "-KeyD", "+KeyS", "-KeyS", "+KeyD"},
                 "Pad 1: W A S D set, Pad A"},
        PadsCase{"StartOrBackHeldIsTheEndKeyHeld",
                 {connect(0), press(0, PadButton::Start), press(0, PadButton::Back),
                  release(0, PadButton::Start), release(0, PadButton::Back)},
                 {"+Escape", "-Escape"},
                 "Pad 1: W A S D set, Pad A"},
        PadsCase{"APadGoneLetsGoAndItsSetGoesToTheNextToPress",
                 {connect(0),
                  connect(1),
                  press(0, PadButton::Right),
                  press(0, PadButton::Start),
                  {PadAct::Disconnect, 0},
                  press(1, PadButton::Left)},
                 {"+KeyD", "+Escape", "-KeyD", "-Escape", "+KeyA"},
                 "Pad 1: W A S D set, Pad B"},
        PadsCase{"LettingGoOfAllForgetsWhatIsPressedUntilItChanges",
                 {connect(0),
                  press(0, PadButton::Right),
                  stick(0, 0, 1),
                  {PadAct::LetGoAll, 0},
                  release(0, PadButton::Right),
                  stick(0, 0, 1)},
                 {"+KeyD", "-KeyD", "+KeyS"},
                 "Pad 1: W A S D set, Pad A"},
        // The page reads its pads whole once a wait.
        PadsCase{"AReadingChangesAPadsKeysOnceForAllItsButtons",
                 {begin, reading(0, "UD"), end, begin, reading(0, "D"), end, begin, reading(0, "DL"), end},
                 {"+KeyS", "-KeyS", "+KeyA"},
                 "Pad 1: W A S D set, Pad A"},
        PadsCase{"APadTakesAgainTheSetItTookInTheRunBefore",
                 {begin, reading(0, "R"), reading(1, "", 0.9f, 0, 0), end},
                 {"+ArrowRight", "+KeyD"},
                 "Pad 1: W A S D set, Pad B; Pad 2: arrow set, Pad A"},
        PadsCase{"APadLeftOutOfAReadingIsGone",
                 {begin, reading(0, "S"), reading(1, "R"), end, begin, reading(1, "R"), end, begin,
                  reading(0, "U"), end},
                 {"+Escape", "+ArrowRight", "-Escape", "+KeyW", "-ArrowRight"},
                 "Pad 1: W A S D set, Pad A"},
        PadsCase{"AnUnknownPadAndAPadThatPressedNothingSteerNothing",
                 {press(5, PadButton::Up), connect(0), stick(0, 1, 0)},
                 {},
                 ""}),
    testing_support::caseName);

} // namespace
