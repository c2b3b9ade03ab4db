// Who holds each key, without any window: a table of what the keyboard and the controls do to keys, and
// the presses and releases that reach the machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_holds.h"
#include "keys.h"
#include "support.h"

namespace {

using namespace host::usage;

// One step of a case, which the test turns into one call on KeyHolds: keyboard presses and repeats
// go to keyboard(), a control's presses to control(), and the loss of the whole keyboard to
// releaseKeyboard().
struct Act {
    enum Who { Keyboard, Repeat, Control, KeyboardGone } who;
    // KeyboardGone reads neither this nor pressed, so its row gives 0 and false only to fill the
    // fields.
    uint16_t usage;
    bool pressed;
};

// "+W" a press of W sent, "-W" its release.
struct HoldsCase {
    const char* name;
    std::vector<Act> acts;
    // The exact sequence that must go out. An act that changes only who holds a key leaves no
    // entry here.
    std::vector<std::string> sent;
};

std::string shown(uint16_t u, bool pressed) {
    // Appended rather than added to a literal, which GCC 12 at -O3 takes for an overlapping copy.
    std::string text(1, pressed ? '+' : '-');
    // append returns a reference to the local text; the return by value copies it before text goes
    // away.
    return text.append(host::keyCodeOfUsage(u));
}

class Holds : public ::testing::TestWithParam<HoldsCase> {};

TEST_P(Holds, SendOnlyTheFirstHoldersPressAndTheLastOnesRelease) {
    host::KeyHolds holds;
    std::vector<std::string> sent;
    for (const Act& a : GetParam().acts) {
        // Starts false for each act because KeyboardGone reports through its callback instead. A
        // true kept from the act before would add an entry for usage 0 below.
        bool goes = false;
        switch (a.who) {
        case Act::Keyboard:
        case Act::Repeat:
            // The third argument tells a typematic repeat from a fresh press, which matters for
            // Pause: its repeat must send nothing, while a repeat of S is sent.
            goes = holds.keyboard(a.usage, a.pressed, a.who == Act::Repeat);
            break;
        case Act::Control:
            goes = holds.control(a.usage, a.pressed);
            break;
        case Act::KeyboardGone:
            // Losing the keyboard can end several holds at once, so the keys come one by one
            // through the callback rather than as a result. A key that a control still holds must
            // not be among them.
            holds.releaseKeyboard([&sent](uint16_t u) { sent.push_back(shown(u, false)); });
            break;
        }
        // The result says whether this act is to be passed on to the machine, not whether the
        // holder was accepted.
        if (goes) sent.push_back(shown(a.usage, a.pressed));
    }
    EXPECT_EQ(sent, GetParam().sent);
    // Each row must therefore let go of everything it presses. This also catches a hold that stays
    // counted although its release was sent.
    EXPECT_FALSE(holds.anyHeld());
}

// The two mixed rows differ on purpose. With D held by the keyboard, a control's press adds
// nothing; with Left held by a control, the keyboard's press is sent again, so two "+ArrowLeft"
// stand before one release. In the last row the lost keyboard gives up W at once, but A waits for
// the control, and the late keyboard release of W sends nothing. GoogleTest needs the names from
// the last argument to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, Holds,
                         ::testing::Values(HoldsCase{"AKeyOfTheKeyboardAlone",
                                                     {{Act::Keyboard, W, true}, {Act::Keyboard, W, false}},
                                                     {"+KeyW", "-KeyW"}},
                                           HoldsCase{"APadAndTheKeyboardOnOneKeyMakeOnePress",
                                                     {{Act::Keyboard, D, true},
                                                      {Act::Control, D, true},
                                                      {Act::Keyboard, D, false},
                                                      {Act::Control, D, false}},
                                                     {"+KeyD", "-KeyD"}},
                                           HoldsCase{"TheKeyboardLettingGoLastReleasesIt",
                                                     {{Act::Control, Left, true},
                                                      {Act::Keyboard, Left, true},
                                                      {Act::Control, Left, false},
                                                      {Act::Keyboard, Left, false}},
                                                     {"+ArrowLeft", "+ArrowLeft", "-ArrowLeft"}},
                                           HoldsCase{"TwoControlsOnOneKey",
                                                     {{Act::Control, Up, true},
                                                      {Act::Control, Up, true},
                                                      {Act::Control, Up, false},
                                                      {Act::Control, Up, false}},
                                                     {"+ArrowUp", "-ArrowUp"}},
                                           HoldsCase{"LettingGoOfAKeyNobodyHeldSendsNothing",
                                                     {{Act::Keyboard, A, false},
                                                      {Act::Control, A, false},
                                                      {Act::Control, S, true},
                                                      {Act::Control, S, false},
                                                      {Act::Control, S, false}},
                                                     {"+KeyS", "-KeyS"}},
                                           HoldsCase{"PauseHasNoTypematicRepeatOtherKeysDo",
                                                     {{Act::Keyboard, Pause, true},
                                                      {Act::Repeat, Pause, true},
                                                      {Act::Repeat, S, true},
                                                      {Act::Keyboard, Pause, false},
                                                      {Act::Keyboard, S, false}},
                                                     {"+Pause", "+KeyS", "-Pause", "-KeyS"}},
                                           HoldsCase{"TheKeyboardGoneLetsGoOfItsKeysButNotThePads",
                                                     {{Act::Keyboard, W, true},
                                                      {Act::Keyboard, A, true},
                                                      {Act::Control, A, true},
                                                      {Act::KeyboardGone, 0, false},
                                                      {Act::Keyboard, W, false},
                                                      {Act::Control, A, false}},
                                                     {"+KeyW", "+KeyA", "-KeyW", "-KeyA"}}),
                         testing_support::caseName);

// Runs as plain Holds, while the table runs as Keys/Holds, so a filter of "Holds.*" selects this
// test alone.
TEST(Holds, AKeyTakesAtMost255HoldersAndGoesUpWithTheLastOfThem) {
    host::KeyHolds holds;
    EXPECT_TRUE(holds.control(W, true));
    // These 299 presses bring the total to 300. A count that wrapped at 256 would be back at zero
    // after 256 presses, and the next one would wrongly return true as a first press.
    for (int i = 1; i < 300; ++i)
        EXPECT_FALSE(holds.control(W, true)) << i;
    // 254 releases, which must all leave the key down. The 255th, just below, lets it go, so the
    // presses beyond 255 were not counted.
    for (int i = 1; i < 255; ++i)
        EXPECT_FALSE(holds.control(W, false)) << i;
    EXPECT_TRUE(holds.control(W, false));
    // A release with no holder left must not take the count below zero.
    EXPECT_FALSE(holds.control(W, false));
    // Valid usages end at usages - 1, so this is the first value outside.
    EXPECT_FALSE(holds.keyboard(host::KeyHolds::usages, true, false)) << "a usage beyond the table";
}

} // namespace
