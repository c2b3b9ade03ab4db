// What a room keeps of a game: every seat's messages come back byte for byte and in order, from any one
// on, whatever they are; and a game of waits without keys takes next to nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kept_game.h"
#include "support.h"

namespace {

using namespace std::string_literals;
using server::SeatMessages;

std::string u32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(v >> (8 * i));
    return out;
}

std::string keys(uint32_t wait, const std::string& bytes = "") {
    return "K" + u32(wait) + bytes;
}

std::string hash(uint32_t wait, char fill = '\x5a') {
    return "H" + u32(wait) + std::string(8, fill);
}

std::vector<std::string> keptFrom(const SeatMessages& kept, uint64_t from) {
    std::vector<std::string> out;
    kept.each(from, [&](std::string_view m) { out.emplace_back(m); });
    return out;
}

struct KeptCase {
    const char* name;
    std::vector<std::string> messages;
};

std::vector<std::string> aGame() {
    std::vector<std::string> game{"T"s + std::string(8, '\1'), "M"s + std::string(16, '\xff'),
                                  "P"s + u32(3) + "abc" + u32(0xffffffff)};
    for (uint32_t wait = 0; wait < 400; ++wait) {
        game.push_back(keys(wait, wait % 37 == 5   ? "\x11\x9e"s
                                  : wait % 91 == 0 ? std::string(32, '\x1f')
                                                   : ""));
        if (wait % 50 == 0) game.push_back(hash(wait, static_cast<char>(wait)));
    }
    return game;
}

class KeptGame : public testing::TestWithParam<KeptCase> {};

TEST_P(KeptGame, EveryMessageComesBackAsItCameFromAnyOneOn) {
    const std::vector<std::string>& messages = GetParam().messages;
    SeatMessages kept;
    uint64_t waits = 0;
    for (const std::string& m : messages) {
        kept.add(m);
        waits += m.size() >= 5 && m[0] == 'K';
    }
    EXPECT_EQ(kept.count(), messages.size());
    EXPECT_EQ(kept.waits(), waits);
    EXPECT_EQ(keptFrom(kept, 0), messages);
    for (uint64_t from : {uint64_t{1}, messages.size() / 2, messages.size() - 1, messages.size()}) {
        SCOPED_TRACE(from);
        EXPECT_EQ(
            keptFrom(kept, from),
            std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end()));
    }
}

// A reader who takes a few messages at a time while the game goes on (a run of waits without keys
// growing under it, a record that follows it) reads every message once, in order.
TEST_P(KeptGame, AReaderInPiecesWhileTheGameGoesOnReadsEachMessageOnce) {
    const std::vector<std::string>& messages = GetParam().messages;
    for (size_t piece : {size_t{1}, size_t{3}, size_t{40}}) {
        SCOPED_TRACE(piece);
        SeatMessages kept;
        SeatMessages::Place place;
        std::vector<std::string> read;
        const auto readPiece = [&] {
            size_t taken = 0;
            return kept.read(place, [&](std::string_view m) {
                if (taken == piece) return false;
                ++taken;
                read.emplace_back(m);
                return true;
            });
        };
        for (size_t i = 0; i < messages.size(); ++i) {
            kept.add(messages[i]);
            if (i % 2 == 0) readPiece();
        }
        while (!readPiece()) {
        }
        EXPECT_EQ(read, messages);
        EXPECT_EQ(place.messages(), kept.count());
        EXPECT_EQ(place.waits(), kept.waits());
        EXPECT_TRUE(readPiece());
        EXPECT_EQ(read.size(), messages.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Seat, KeptGame,
    testing::Values(KeptCase{"AGameOfClockPicturesKeysAndHashes", aGame()},
                    KeptCase{"ARunLongerThanOneRecordHolds",
                             [] {
                                 std::vector<std::string> run;
                                 for (uint32_t wait = 0; wait < 300; ++wait)
                                     run.push_back(keys(wait));
                                 return run;
                             }()},
                    // What the server cannot keep short it keeps as it came: keys out of their order or
                    // past 32 bytes, a hash out of its spacing, a tag cut short, a tag of no game's.
                    KeptCase{"MessagesOutOfTheGamesWay",
                             {keys(0), keys(5), keys(6, "\x48"s), keys(6), keys(7, std::string(33, '\x50')),
                              keys(8), hash(3), hash(53), hash(100), "K"s, "K\0\0"s, "H"s, ""s, "Z"s + u32(8),
                              std::string(70'000, '\xfe'), keys(0xffffffff), keys(0), keys(1)}}),
    testing_support::caseName);

TEST(KeptGameSize, AWaitWithoutKeysTakesAtMostAByteAndAKeyOneMore) {
    constexpr uint32_t twoHours_waits = 2 * 3600 * 50;
    SeatMessages idle, walking;
    for (uint32_t wait = 0; wait < twoHours_waits; ++wait) {
        idle.add(keys(wait));
        walking.add(keys(wait, wait % 4 == 0 ? "\x11"s : ""));
        if (wait % 50 == 0) {
            idle.add(hash(wait));
            walking.add(hash(wait));
        }
    }
    EXPECT_EQ(idle.waits(), twoHours_waits);
    // A hash every 50 waits is 9 bytes; the waits between two, one byte (and one more for the last).
    EXPECT_LE(idle.bytes(), twoHours_waits / 50 * 10 + 1);
    // A wait with a key: the key and its record's byte, and one for the run of waits after it.
    EXPECT_LE(walking.bytes(), twoHours_waits / 50 * 10 + twoHours_waits / 4 * 3 + 1);
}

} // namespace
