// Game controllers in the real window under a private X display: two virtual pads (SDL's virtual
// joysticks, played by the preloaded virtual_pads library) steer both figures with the very bytes of
// their keys, so the game kept with --record replays to the same trace; the first pad to press takes the
// W A S D set and the title says so; a pad pulled out mid-walk stops its figure; Start held ends the game.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "xsession.h"

namespace {

using testing_support::Background;
using testing_support::XSession;

struct Position {
    long t_us = 0;
    int x = 0, y = 0;
};

// The second figure's place at each wait of a trace.
std::vector<Position> secondFigure(const std::string& trace) {
    static const std::regex line(R"re(\{"t":(\d+),.*"second":\{"x":(-?\d+),"y":(-?\d+))re");
    std::vector<Position> places;
    std::istringstream lines(trace);
    std::string text;
    std::smatch m;
    while (std::getline(lines, text))
        if (std::regex_search(text, m, line))
            places.push_back({std::stol(m[1]), std::stoi(m[2]), std::stoi(m[3])});
    return places;
}

struct Byte {
    long ms = 0;
    std::string hex;
};

std::vector<Byte> recordedBytes(const std::string& recording) {
    std::vector<Byte> bytes;
    std::istringstream lines(recording);
    std::string text, verb;
    while (std::getline(lines, text)) {
        std::istringstream words(text);
        Byte b;
        if (words >> b.ms >> verb >> b.hex && verb == "byte") bytes.push_back(b);
    }
    return bytes;
}

TEST(PadsInTheWindow, TwoPadsSteerBothFiguresWithTheirKeysBytesAndStartEndsTheGame) {
    XSession x;
    testing_support::ScratchDir dir;
    for (const char* picture : {"a_sprita.pi1", "a_ringen.pi1"})
        std::filesystem::copy_file(std::string(FTF_DATA_DIR) + "/" + picture, dir.file(picture));
    // The first pad walks its figure right into the hedge, the second walks its own left, then up on the
    // stick, and is pulled out on the way; then the first pad's Start ends the game.
    // The pads press only a few seconds in, so that the title is looked for before it shows.
    const std::string script = "300 attach 0 First Pad;300 attach 1 Second Pad;"
                               "3800 press 0 dpright;3850 press 1 dpleft;"
                               "5800 release 0 dpright;"
                               "5900 axis 1 lefty -30000;5900 release 1 dpleft;"
                               "6180 detach 1;"
                               "6900 press 0 start";
    setenv("FTF_VIRTUAL_PADS", script.c_str(), 1);
    setenv("LD_PRELOAD", FTF_VIRTUAL_PADS_LIBRARY, 1);
    // The sanitizers' run-time comes first in a program built with them; the preloaded library uses none.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanBefore = asan ? asan : "";
    setenv("ASAN_OPTIONS", (asanBefore + ":verify_asan_link_order=0:detect_leaks=0").c_str(), 1);
    Background game({testing_support::builtProgram("programs/window/facetoface"), "--scale", "2", "--record",
                     "recorded.txt", "--trace", "live.jsonl"},
                    dir.path());
    unsetenv("FTF_VIRTUAL_PADS");
    unsetenv("LD_PRELOAD");
    setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
    const unsigned long window = x.waitForWindow(game.pid(), 20);
    ASSERT_NE(window, 0u) << game.err();
    x.activate(window);
    // A pattern, its brackets escaped.
    EXPECT_NE(x.waitForWindowNamed(
                  R"(Face to Face \(Pad 1: W A S D set, First Pad; Pad 2: arrow set, Second Pad\))", 20),
              0u);
    ASSERT_EQ(game.wait(30), 0) << game.err();
    EXPECT_EQ(game.out(), "Thanks for playing Face to Face!\r\n");

    // Exactly the bytes of the keys the pads stand for: D, Left, D up, Left up, Up, Up up (pulled out), Esc.
    const std::string recorded = testing_support::readText(dir.file("recorded.txt"));
    const std::vector<Byte> bytes = recordedBytes(recorded);
    std::string sequence;
    for (const Byte& b : bytes)
        sequence += b.hex + " ";
    EXPECT_EQ(sequence, "20 e0 4b a0 e0 cb e0 48 e0 c8 01 ") << recorded;

    const std::string live = testing_support::readText(dir.file("live.jsonl"));
    const auto replayed =
        testing_support::runProcess({testing_support::builtProgram("programs/replay/facetoface-replay"),
                                     "--trace", "replayed.jsonl", "recorded.txt"},
                                    dir.path());
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_EQ(testing_support::readText(dir.file("replayed.jsonl")), live);

    // The second figure went up while the stick held it, and stood still from the moment its pad went.
    ASSERT_EQ(bytes.size(), 11u);
    const long upFrom_us = bytes[6].ms * 1000, pulledOut_us = bytes[8].ms * 1000;
    const std::vector<Position> second = secondFigure(live);
    ASSERT_FALSE(second.empty());
    Position atUp{}, afterPull{};
    for (const Position& p : second) {
        if (p.t_us <= upFrom_us) atUp = p;
        if (p.t_us <= pulledOut_us + 100'000) afterPull = p;
    }
    EXPECT_LT(afterPull.y, atUp.y) << "the stick did not walk the second figure up";
    EXPECT_EQ(second.back().x, afterPull.x);
    EXPECT_EQ(second.back().y, afterPull.y) << "the second figure walked on after its pad was pulled out";
}

} // namespace
