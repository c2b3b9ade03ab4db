// The game's controls as the programs hand them to their hosts: each key set's directions are the keys
// whose PC make codes the game steers by (written out here from the PC keyboard's code chart), the end
// key is Esc, and every one of them is a game key that replay scripts name.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "controls.h"
#include "keys.h"

namespace {

std::vector<uint8_t> makeCode(uint16_t usage) {
    const host::ScanBytes s = host::scanBytes(usage, true);
    return std::vector<uint8_t>(s.bytes, s.bytes + s.count);
}

TEST(Controls, KeySetsAreTheKeysTheGameSteersBy) {
    const std::vector<std::vector<std::vector<uint8_t>>> expected = {
        {{0x11}, {0x1F}, {0x1E}, {0x20}},                         // W, S, A, D: the first pad's, seat 1's
        {{0xE0, 0x48}, {0xE0, 0x50}, {0xE0, 0x4B}, {0xE0, 0x4D}}, // arrows: up, down, left, right
    };
    const std::vector<std::string> names = {"W A S D set", "arrow set"}, shortNames = {"W A S D", "arrows"};
    const host::Controls& controls = controls::forHosts();
    ASSERT_EQ(controls.keySets.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const host::Steering& s = controls.keySets[i];
        const std::vector<std::vector<uint8_t>> made = {makeCode(s.up), makeCode(s.down), makeCode(s.left),
                                                        makeCode(s.right)};
        EXPECT_EQ(made, expected[i]) << "key set " << i;
        EXPECT_EQ(s.name, names[i]);
        EXPECT_EQ(s.shortName, shortNames[i]);
        for (const uint16_t u : {s.up, s.down, s.left, s.right})
            EXPECT_TRUE(controls.isGameKey(u)) << "usage " << u;
    }
    EXPECT_EQ(makeCode(controls.endKey), std::vector<uint8_t>{0x01});
    EXPECT_TRUE(controls.isGameKey(controls.endKey));
}

TEST(Controls, EveryGameKeyHasOneScriptNameAndNoOtherKeyIsTheGames) {
    std::set<std::string> names;
    for (const controls::NamedKey& k : controls::gameKeys) {
        EXPECT_TRUE(names.insert(k.name).second) << k.name;
        EXPECT_TRUE(controls::forHosts().isGameKey(k.usage)) << k.name;
    }
    EXPECT_EQ(controls::forHosts().keys.size(), std::size(controls::gameKeys));
    for (const uint16_t other : {uint16_t{0x2C}, uint16_t{0x28}, uint16_t{0x44}, host::usage::Pause})
        EXPECT_FALSE(controls::forHosts().isGameKey(other)) << "usage " << other;
}

} // namespace
