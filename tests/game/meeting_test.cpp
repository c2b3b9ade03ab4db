// Meetings end to end: the figures are walked from their start positions until the first stands at
// (100, 50) facing down and the second at (100, 80) facing up; the first then strides down and they meet.
#include <gtest/gtest.h>

#include "game_fixture.h"

namespace game_test {
namespace {

// The meeting is found after the first figure's step of pass 26, at 1,040 ms; every later pass comes
// 1,000 ms later than it would without it.
constexpr int meetingPass = 26;
constexpr uint64_t meeting_us = 1'040'000;
constexpr uint64_t shift_ms = 1000;

Playfield meetingPlayfield() {
    // Walls away from the figures' ways, so that a restored playfield is more than colour 0.
    return Playfield{}.wall(200, 20, 250, 40, 5).wall(10, 100, 40, 140, 14).wall(300, 0, 319, 5, 1);
}

Script toTheMeeting() {
    Script s;
    s.first("d", 1, 9).first("s", 10, 13);        // first: (100, 10), then down to (100, 50)
    s.second("left", 0, 17).second("up", 18, 25); // second: (100, 160), then up to (100, 80)
    s.first("s", meetingPass, meetingPass);       // first: (100, 60), released during the meeting
    return s;
}

TEST(Meeting, TurnsExchangesShowsTheSecondFiguresPictureForOneSecondAndRestores) {
    GameDir dir(meetingPlayfield());
    Script script = toTheMeeting();
    script.at(1039, "shot before.png").at(1041, "shot begun.png").at(2039, "shot ending.png");
    script.at(2041, "shot restored.png").at(1500, "down esc");
    const ReplayRun run = replay(dir, script.text());
    expectSignedOff(run);

    // Face to face 30 pixels apart is no meeting yet.
    EXPECT_EQ(run.at(1'020'000).first, (Position{100, 50, "Down"}));
    EXPECT_EQ(run.at(1'020'000).second, (Position{100, 80, "Up"}));
    for (const TraceLine& l : run.trace) {
        if (l.t >= meeting_us) break;
        EXPECT_EQ(l.arrangement, 0) << l.t;
        EXPECT_EQ(l.wait, 20000u) << l.t;
    }
    // Both turned round; the first figure's step took it to (100, 60).
    const TraceLine& meeting = run.at(meeting_us);
    EXPECT_EQ(meeting.wait, 1'000'000u);
    EXPECT_EQ(meeting.first, (Position{100, 60, "Up"}));
    EXPECT_EQ(meeting.second, (Position{100, 80, "Down"}));
    EXPECT_EQ(meeting.arrangement, 1);
    // One second later the pass goes on with its first 20 ms wait, then the second figure's step.
    EXPECT_EQ(run.at(meeting_us + 1'000'000).wait, 20000u);
    EXPECT_EQ(run.at(meeting_us + 1'020'000).wait, 20000u);
    // Esc held during the meeting ends the run at the end of that pass.
    EXPECT_EQ(run.trace.back().t, meeting_us + 1'020'000);

    const std::vector<uint8_t> before = dir.shot("before.png"), begun = dir.shot("begun.png");
    EXPECT_TRUE(showsImage(before, figureImage(Who::First, 0, Facing::Down), 100, 50));
    EXPECT_FALSE(showsImage(before, meetingPicture(Who::Second), 135, 75));
    // The picture over both figures, which stand as they met: old looks, facing each other.
    EXPECT_TRUE(showsImage(begun, meetingPicture(Who::Second), 135, 75));
    EXPECT_TRUE(showsImage(begun, figureImage(Who::First, 0, Facing::Down), 100, 60));
    EXPECT_TRUE(showsImage(begun, figureImage(Who::Second, 0, Facing::Up), 100, 80, 1, 20));
    EXPECT_EQ(begun, dir.shot("ending.png"));
    EXPECT_TRUE(sameFrame(dir.shot("restored.png"), Frame::of(dir.playfield())));
}

TEST(Meeting, EscDuringTheSecondEndsThePassAfterTheRestore) {
    GameDir dir(meetingPlayfield());
    Script script = toTheMeeting();
    script.at(1500, "down esc").at(meeting_us / 1000 + 1030, "shot last.png");
    const ReplayRun run = replay(dir, script.text());
    expectSignedOff(run);
    // Only the second figure has been drawn since the restore, in its new look and facing.
    Frame expected = Frame::of(dir.playfield());
    expected.place(figureImage(Who::Second, 1, Facing::Down), 100, 80);
    EXPECT_TRUE(sameFrame(dir.shot("last.png"), expected));
}

TEST(Meeting, KeySetsAndLooksAreExchanged) {
    GameDir dir(meetingPlayfield());
    Script script = toTheMeeting();
    // Arrows now steer the first figure, letters the second.
    script.first("right", meetingPass + 1, meetingPass + 1, shift_ms);
    script.second("a", meetingPass + 1, meetingPass + 1, shift_ms);
    script.at(40 * (meetingPass + 1) + shift_ms + 25, "shot after.png");
    script.at(40 * (meetingPass + 1) + shift_ms + 30, "down esc");
    const ReplayRun run = replay(dir, script.text());
    expectSignedOff(run);
    const TraceLine& last = run.trace.back();
    EXPECT_EQ(last.first, (Position{110, 60, "Right"}));
    EXPECT_EQ(last.second, (Position{90, 80, "Left"}));
    EXPECT_EQ(last.arrangement, 1);
    const std::vector<uint8_t> shot = dir.shot("after.png");
    EXPECT_TRUE(showsImage(shot, figureImage(Who::First, 1, Facing::Right), 110, 60, 0, 19));
    EXPECT_TRUE(showsImage(shot, figureImage(Who::Second, 1, Facing::Left), 90, 80));
}

TEST(Meeting, TwoInARowTakeTurnsWithThePictures) {
    GameDir dir(meetingPlayfield());
    Script script = toTheMeeting();
    // The second figure goes round to (130, 60) facing left; the first turns right to (110, 60) and they
    // meet again, after the first figure's step of pass 34.
    script.second("d", 27, 30, shift_ms).second("w", 31, 32, shift_ms).second("a", 33, 33, shift_ms);
    script.first("right", 34, 34, shift_ms);
    const uint64_t second_us = 40'000 * 34 + 1'000'000 * shift_ms / 1000;
    script.at(second_us / 1000 + 1, "shot second.png").at(second_us / 1000 + 40, "down esc");
    const ReplayRun run = replay(dir, script.text());
    expectSignedOff(run);

    std::vector<int> arrangements;
    std::vector<uint64_t> meetings;
    for (const TraceLine& l : run.trace) {
        if (arrangements.empty() || arrangements.back() != l.arrangement)
            arrangements.push_back(l.arrangement);
        if (l.wait != 20000u) meetings.push_back(l.t);
        EXPECT_TRUE(l.wait == 20000u || l.wait == 1'000'000u) << l.t;
    }
    EXPECT_EQ(arrangements, (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(meetings, (std::vector<uint64_t>{meeting_us, second_us}));
    const TraceLine& again = run.at(second_us);
    EXPECT_EQ(again.first, (Position{110, 60, "Left"}));
    EXPECT_EQ(again.second, (Position{130, 60, "Right"}));
    EXPECT_TRUE(showsImage(dir.shot("second.png"), meetingPicture(Who::First), 135, 75));
}

// This time the second figure makes the last stride, and the test after its step finds the meeting: the
// first figure at (80, 60) facing left, the second coming right to (60, 60).
TEST(Meeting, FoundAfterTheSecondFiguresStep) {
    GameDir dir(meetingPlayfield());
    Script script;
    script.first("d", 1, 9).first("s", 10, 14).first("a", 15, 16); // (80, 60) facing left
    script.second("left", 0, 22).second("up", 23, 32);             // (50, 60) facing up
    script.second("right", 33, 33);                                // (60, 60)
    const uint64_t found_us = 40'000 * 33 + 40'000;                // after the pass's second wait
    script.at(found_us / 1000 + 1, "shot picture.png");
    script.at(found_us / 1000 + 1010, "shot first.png").at(found_us / 1000 + 1030, "shot second.png");
    script.at(found_us / 1000 + 1035, "down esc");
    const ReplayRun run = replay(dir, script.text());
    expectSignedOff(run);
    EXPECT_EQ(run.at(found_us - 20'000).second, (Position{60, 60, "Right"}));
    EXPECT_EQ(run.at(found_us - 20'000).arrangement, 0);
    const TraceLine& meeting = run.at(found_us);
    EXPECT_EQ(meeting.wait, 1'000'000u);
    EXPECT_EQ(meeting.first, (Position{80, 60, "Right"}));
    EXPECT_EQ(meeting.second, (Position{60, 60, "Left"}));
    EXPECT_EQ(meeting.arrangement, 1);
    // The Esc test follows; the next pass begins one second later with the first figure's step.
    EXPECT_EQ(run.at(found_us + 1'000'000).wait, 20000u);
    EXPECT_EQ(run.trace.back().t, found_us + 1'020'000);
    EXPECT_TRUE(showsImage(dir.shot("picture.png"), meetingPicture(Who::Second), 135, 75));
    // Each is drawn again in look 1 and its own new facing, the first before the second.
    Frame first = Frame::of(dir.playfield());
    first.place(figureImage(Who::First, 1, Facing::Right), 80, 60);
    EXPECT_TRUE(sameFrame(dir.shot("first.png"), first));
    Frame both = first;
    both.place(figureImage(Who::Second, 1, Facing::Left), 60, 60);
    EXPECT_TRUE(sameFrame(dir.shot("second.png"), both));
}

TEST(Meeting, FaceToFaceButTenPixelsAsideIsNone) {
    GameDir dir(meetingPlayfield());
    Script script;
    script.first("d", 1, 9).first("s", 10, 13);        // (100, 50) facing down
    script.second("left", 0, 16).second("up", 17, 25); // (110, 70) facing up
    script.at(40 * 27 + 30, "down esc");
    const ReplayRun run = replay(dir, script.text());
    expectSignedOff(run);
    EXPECT_EQ(run.trace.back().first, (Position{100, 50, "Down"}));
    EXPECT_EQ(run.trace.back().second, (Position{110, 70, "Up"}));
    for (const TraceLine& l : run.trace) {
        EXPECT_EQ(l.arrangement, 0) << l.t;
        EXPECT_EQ(l.wait, 20000u) << l.t;
    }
}

// Start-up allocates the work buffer, 18 cuts and the background, releases the work buffer and opens, reads
// and closes the two pictures three times in all; after it, strides and a meeting allocate nothing and
// touch no file, and the sign-off line is the one file operation left.
TEST(Meeting, NothingIsAllocatedOrTouchedAfterStartUp) {
    GameDir dir(meetingPlayfield());
    Script script = toTheMeeting();
    script.second("a", meetingPass + 1, meetingPass + 3, shift_ms);
    script.at(40 * (meetingPass + 4) + shift_ms, "down esc");
    const ProbeRun run = probe(dir, script.text());
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.out, signOff);
    EXPECT_EQ(run.report.at("startup"), "20 1 9");
    EXPECT_GT(std::stoi(run.report.at("waits")), 2 * (meetingPass + 4));
    EXPECT_EQ(run.report.at("running-changes"), "0");
    EXPECT_EQ(run.report.at("finish"), "20 1 10");
}

} // namespace
} // namespace game_test
