// The game's own data as a snapshot keeps it: every program-wide variable that the game's, the drawing's
// and the pictures' libraries define, as nm reads their archives, is named by programVariables() with
// its place and size, so that a variable added to the game without a line there is caught here rather
// than left out of every snapshot.
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

#include "game.h"

namespace {

// What nm lists that is no state of the game: the sanitizer's own markers, the guards of local statics,
// the list itself, and what the processor can run, asked once.
bool notTheGamesState(const std::string& name) {
    for (const char* part : {"__odr_asan", "guard variable for ", "programVariables()::", "planeDecoderRuns(",
                             "decodePlanes(unsigned char const*, unsigned char*)::fastest"})
        if (name.find(part) != std::string::npos) return true;
    return false;
}

TEST(ProgramVariables, NameEveryProgramWideVariableOfTheGameDrawingAndPictures) {
    std::map<std::string, size_t> defined;
    for (const char* archive : {FTF_GAME_ARCHIVES}) {
        const std::string command = std::string("nm --defined-only -S -C '") + archive + "'";
        FILE* nm = popen(command.c_str(), "r");
        ASSERT_NE(nm, nullptr) << command;
        char line[512];
        while (std::fgets(line, sizeof line, nm)) {
            std::istringstream fields(line);
            std::string address, size, type, name;
            if (!(fields >> address >> size >> type) || type.size() != 1 || !std::strchr("bBdDgGsS", type[0]))
                continue;
            std::getline(fields >> std::ws, name);
            if (!notTheGamesState(name)) defined[name] = std::stoul(size, nullptr, 16);
        }
        ASSERT_EQ(pclose(nm), 0) << command;
    }
    std::map<std::string, size_t> named;
    for (const NamedMemory& v : programVariables())
        named[v.name] = v.bytes;
    EXPECT_EQ(named, defined);
    EXPECT_GE(defined.size(), 7u);
}

} // namespace
