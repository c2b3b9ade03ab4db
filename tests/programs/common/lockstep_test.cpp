// Lockstep for online play: the seats' key sets, the frames, the hash, two seats over a fake link that
// delays what it carries, and the lockstep host over a fake host and link on one virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>

#include "lockstep.h"
#include "lockstep_host.h"
#include "support.h"

namespace {

using lockstep::Ending;
using lockstep::Lockstep;
using lockstep::Seat;

// --- key sets --------------------------------------------------------------------------------------------

struct SeatByteCase {
    const char* name;
    Seat seat;
    uint8_t in, out;
};

class SeatBytes : public ::testing::TestWithParam<SeatByteCase> {};

TEST_P(SeatBytes, AreTheSeatsOwnSet) {
    EXPECT_EQ(lockstep::seatByte(GetParam().seat, GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Lockstep, SeatBytes,
    ::testing::Values(
        // Seat 1's arrows (keypad codes and the grey arrows' own byte after E0h) steer as W S A D.
        SeatByteCase{"FirstUpIsW", Seat::First, 0x48, 0x11},
        SeatByteCase{"FirstDownIsS", Seat::First, 0x50, 0x1F},
        SeatByteCase{"FirstLeftIsA", Seat::First, 0x4B, 0x1E},
        SeatByteCase{"FirstRightIsD", Seat::First, 0x4D, 0x20},
        SeatByteCase{"FirstUpReleasedIsWReleased", Seat::First, 0xC8, 0x91},
        SeatByteCase{"FirstRightReleasedIsDReleased", Seat::First, 0xCD, 0xA0},
        SeatByteCase{"FirstKeepsW", Seat::First, 0x11, 0x11},
        SeatByteCase{"FirstKeepsD", Seat::First, 0xA0, 0xA0},
        // Seat 2's letters steer as the arrows.
        SeatByteCase{"SecondWIsUp", Seat::Second, 0x11, 0x48},
        SeatByteCase{"SecondSIsDown", Seat::Second, 0x1F, 0x50},
        SeatByteCase{"SecondAIsLeft", Seat::Second, 0x1E, 0x4B},
        SeatByteCase{"SecondDReleasedIsRightReleased", Seat::Second, 0xA0, 0xCD},
        SeatByteCase{"SecondKeepsLeft", Seat::Second, 0x4B, 0x4B},
        // Everything else passes: Esc, the grey keys' prefix, other letters.
        SeatByteCase{"FirstEsc", Seat::First, 0x01, 0x01},
        SeatByteCase{"SecondEscReleased", Seat::Second, 0x81, 0x81},
        SeatByteCase{"FirstPrefix", Seat::First, 0xE0, 0xE0},
        SeatByteCase{"SecondQ", Seat::Second, 0x10, 0x10},
        SeatByteCase{"FirstKeypad5", Seat::First, 0x4C, 0x4C}),
    testing_support::caseName);

TEST(Lockstep, NoByteOfEitherSeatSteersThePartnersSet) {
    const std::vector<uint8_t> letters{0x11, 0x1F, 0x1E, 0x20}, arrows{0x48, 0x50, 0x4B, 0x4D};
    for (int b = 0; b < 256; ++b) {
        const auto code = [](uint8_t v) { return static_cast<uint8_t>(v & 0x7F); };
        const uint8_t first = lockstep::seatByte(Seat::First, static_cast<uint8_t>(b));
        const uint8_t second = lockstep::seatByte(Seat::Second, static_cast<uint8_t>(b));
        EXPECT_EQ(std::count(arrows.begin(), arrows.end(), code(first)), 0) << b;
        EXPECT_EQ(std::count(letters.begin(), letters.end(), code(second)), 0) << b;
        EXPECT_EQ(first & 0x80, b & 0x80) << b;
        EXPECT_EQ(second & 0x80, b & 0x80) << b;
    }
}

// The set-1 codes of each seat's own keys, the oracle's copy: its set's four and Esc.
const std::vector<uint8_t> firstsKeys{0x11, 0x1F, 0x1E, 0x20, 0x01},
    secondsKeys{0x48, 0x50, 0x4B, 0x4D, 0x01};

bool ownKey(Seat seat, uint8_t byte) {
    const auto& keys = seat == Seat::First ? firstsKeys : secondsKeys;
    return std::count(keys.begin(), keys.end(), byte & 0x7F) > 0;
}

// Where a run of bytes leaves the key table.
std::array<uint8_t, 128> keyTableAfter(const std::vector<uint8_t>& bytes) {
    std::array<uint8_t, 128> table{};
    for (const uint8_t b : bytes)
        table[b & 0x7F] = b & 0x80 ? 0 : 1;
    return table;
}

TEST(Lockstep, ASeatSendsOnlyItsOwnKeysAndOfEachTheLastByteOfTheWait) {
    std::mt19937 random(11);
    for (const Seat seat : {Seat::First, Seat::Second}) {
        for (int round = 0; round < 500; ++round) {
            Lockstep me(seat, 2);
            me.waitBegins();
            // Up to a second of a keyboard: typematic repeats, grey arrows with their prefix, other keys.
            std::vector<uint8_t> asPressed;
            const int count = static_cast<int>(random() % 120);
            for (int i = 0; i < count; ++i) {
                const auto b = static_cast<uint8_t>(random());
                me.localByte(b);
                asPressed.push_back(lockstep::seatByte(seat, b));
            }
            const std::vector<uint8_t> frame = me.endLocalBytes();
            ASSERT_GE(frame.size(), 5u);
            const std::vector<uint8_t> sent(frame.begin() + 5, frame.end());
            EXPECT_LE(sent.size(), 5u);
            std::vector<uint8_t> codes;
            for (const uint8_t b : sent) {
                EXPECT_TRUE(ownKey(seat, b)) << int(b);
                codes.push_back(b & 0x7F);
            }
            std::sort(codes.begin(), codes.end());
            EXPECT_EQ(std::adjacent_find(codes.begin(), codes.end()), codes.end()) << "a key sent twice";
            // The machine ends the wait with the seat's keys where all the bytes would have left them.
            std::vector<uint8_t> own;
            std::copy_if(asPressed.begin(), asPressed.end(), std::back_inserter(own),
                         [seat](uint8_t b) { return ownKey(seat, b); });
            EXPECT_EQ(keyTableAfter(sent), keyTableAfter(own));
        }
    }
}

struct HostileCase {
    const char* name;
    Seat partner;
    std::vector<uint8_t> frame; // after a first keys frame of the partner's, for its wait 1
    Ending::Kind kind;
    const char* says;
};

class HostilePartners : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePartners, AreRefusedNamingWhatTheySent) {
    const HostileCase& c = GetParam();
    Lockstep me(c.partner == Seat::First ? Seat::Second : Seat::First, 2);
    me.waitBegins();
    ASSERT_FALSE(me.received(lockstep::keysFrame(0, {})));
    const std::optional<Ending> e = me.received(c.frame);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_NE(lockstep::endingMessage(*e).find(c.says), std::string::npos) << lockstep::endingMessage(*e);
    // Nothing of what was refused is given to a wait.
    for (uint32_t n = 1; n < 4; ++n)
        me.waitBegins();
    EXPECT_FALSE(me.ready());
}

std::vector<uint8_t> keysOf(size_t count, uint8_t byte) {
    return lockstep::keysFrame(1, std::vector<uint8_t>(count, byte));
}

INSTANTIATE_TEST_SUITE_P(
    Lockstep, HostilePartners,
    ::testing::Values(
        // The other seat's keys would steer this seat's figure on both machines alike.
        HostileCase{"SecondSendsA", Seat::Second, lockstep::keysFrame(1, {0x1E}), Ending::ForeignKey,
                    "not one of theirs (1Eh in their wait 1)"},
        HostileCase{"SecondLetsGoOfD", Seat::Second, lockstep::keysFrame(1, {0x4D, 0xA0}), Ending::ForeignKey,
                    "(A0h in their wait 1)"},
        HostileCase{"FirstSendsUp", Seat::First, lockstep::keysFrame(1, {0x48}), Ending::ForeignKey,
                    "(48h in their wait 1)"},
        HostileCase{"FirstSendsTheGreyPrefix", Seat::First, lockstep::keysFrame(1, {0xE0, 0x11}),
                    Ending::ForeignKey, "(E0h"},
        HostileCase{"SecondSendsQ", Seat::Second, lockstep::keysFrame(1, {0x10}), Ending::ForeignKey, "(10h"},
        HostileCase{"KeysPastAWait", Seat::Second, keysOf(33, 0x48), Ending::BadFrame,
                    "keys of 33 bytes for one wait, which holds at most 32"},
        HostileCase{"KeysOf130Kilobytes", Seat::First, keysOf(130'000, 0x11), Ending::BadFrame,
                    "keys of 130000 bytes"},
        HostileCase{"PicturesFromTheJoiner", Seat::Second, lockstep::picturesFrame({}, {}), Ending::BadFrame,
                    "pictures, which only the room's maker sends"},
        HostileCase{"ASecondSetOfPictures", Seat::First, lockstep::picturesFrame({}, {}), Ending::BadFrame,
                    "a second set of pictures"},
        HostileCase{"AHashTooLong",
                    Seat::First,
                    {'H', 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                    Ending::BadFrame,
                    "cannot read"},
        HostileCase{"AClockFrameTooLong", Seat::Second, std::vector<uint8_t>(4096, 'T'), Ending::BadFrame,
                    "cannot read"}),
    testing_support::caseName);

// A watcher takes both seats' frames, each after its seat's byte, seat 2's perhaps long after seat 1's
// (as a watcher's catch-up sends them), and gives each wait seat 1's bytes, then seat 2's.
TEST(Lockstep, AWatcherGivesBothSeatsBytesInTheSeatsOrder) {
    Lockstep watcher = Lockstep::watching(2);
    const auto from = [](uint8_t seat, std::vector<uint8_t> frame) {
        frame.insert(frame.begin(), seat);
        return frame;
    };
    for (uint32_t n = 0; n < 4; ++n)
        ASSERT_FALSE(
            watcher.received(from(1, lockstep::keysFrame(n, {static_cast<uint8_t>(0x11 + (n & 1) * 0x80)}))));
    ASSERT_FALSE(watcher.received(from(1, lockstep::hashFrame(0, 7))));
    EXPECT_EQ(watcher.bothKnown(), 0u);
    for (uint32_t n = 0; n < 4; ++n)
        ASSERT_FALSE(watcher.received(from(2, lockstep::keysFrame(n, {0x48}))));
    // Seat 2's hashes are not the watcher's to compare.
    ASSERT_FALSE(watcher.received(from(2, lockstep::hashFrame(0, 8))));
    EXPECT_EQ(watcher.bothKnown(), 4u);
    for (uint32_t n = 0; n < 4; ++n) {
        watcher.waitBegins();
        ASSERT_TRUE(watcher.ready());
        if (n < 2) continue;
        const std::vector<uint8_t> want{static_cast<uint8_t>(0x11 + ((n - 2) & 1) * 0x80), 0x48};
        EXPECT_EQ(watcher.bytesForWait(), want) << n;
    }
    std::optional<Ending> ending;
    Lockstep fresh = Lockstep::watching(2);
    fresh.waitBegins();
    (void)fresh.ownHash(6, ending);
    EXPECT_FALSE(ending);
    ASSERT_TRUE(fresh.received(from(1, lockstep::hashFrame(0, 7))));
}

struct WatchedCase {
    const char* name;
    std::vector<uint8_t> frame;
    Ending::Kind kind;
};

class WatchedFrames : public ::testing::TestWithParam<WatchedCase> {};

TEST_P(WatchedFrames, AreRefusedWhenNoSeatCouldHaveSentThem) {
    Lockstep watcher = Lockstep::watching(2);
    const std::optional<Ending> e = watcher.received(GetParam().frame);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Lockstep, WatchedFrames,
    ::testing::Values(WatchedCase{"NoSeat", {'K', 0, 0, 0, 0}, Ending::BadFrame},
                      WatchedCase{"Empty", {}, Ending::BadFrame},
                      WatchedCase{"SeatThree", {3, 'K', 0, 0, 0, 0}, Ending::BadFrame},
                      WatchedCase{"FirstSeatOutOfOrder", {1, 'K', 1, 0, 0, 0}, Ending::BadFrame},
                      WatchedCase{"FirstSeatWithArrows", {1, 'K', 0, 0, 0, 0, 0x48}, Ending::ForeignKey},
                      WatchedCase{"SecondSeatWithLetters", {2, 'K', 0, 0, 0, 0, 0x11}, Ending::ForeignKey},
                      WatchedCase{"SecondSeatsShortHash", {2, 'H', 0, 0, 0, 0}, Ending::BadFrame},
                      WatchedCase{"PicturesInPlay",
                                  {1, 'P', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                  Ending::BadFrame}),
    testing_support::caseName);

TEST(Lockstep, EachSeatsOwnKeysAreTakenFromThePartner) {
    for (const Seat partner : {Seat::First, Seat::Second}) {
        Lockstep me(partner == Seat::First ? Seat::Second : Seat::First, 1);
        const auto& keys = partner == Seat::First ? firstsKeys : secondsKeys;
        std::vector<uint8_t> all;
        for (const uint8_t k : keys) {
            all.push_back(k);
            all.push_back(static_cast<uint8_t>(k | 0x80));
        }
        me.waitBegins();
        EXPECT_FALSE(me.received(lockstep::keysFrame(0, all)));
        EXPECT_FALSE(me.received(lockstep::keysFrame(1, std::vector<uint8_t>(32, keys[0]))))
            << "a wait's keys frame at its largest";
        me.endLocalBytes();
        me.waitBegins();
        ASSERT_TRUE(me.ready());
        EXPECT_EQ(me.bytesForWait(), all);
    }
}

// --- the hash and the frames -------------------------------------------------------------------------------

TEST(Lockstep, StateHashIsFnv1a64OverWindowDacAndKeyTable) {
    // Values from an independent FNV-1a 64 over the 66,432 bytes laid end to end.
    static uint8_t window[65536];
    uint8_t dac[768] = {}, keys[128] = {};
    EXPECT_EQ(lockstep::stateHash(window, dac, keys), 0x714c92111255a925ULL);
    for (size_t i = 0; i < sizeof window; ++i)
        window[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < sizeof dac; ++i)
        dac[i] = static_cast<uint8_t>(i * 3 % 64);
    for (size_t i = 0; i < sizeof keys; ++i)
        keys[i] = static_cast<uint8_t>(i & 1);
    const uint64_t h = lockstep::stateHash(window, dac, keys);
    EXPECT_EQ(h, 0x126ed14e170f8525ULL);
    // The last byte of each part counts, the window's beyond the visible 64,000 too.
    for (uint8_t* last : {&window[65535], &dac[767], &keys[127]}) {
        ++*last;
        EXPECT_NE(lockstep::stateHash(window, dac, keys), h);
        --*last;
    }
}

TEST(Lockstep, FramesAreLittleEndianAfterTheirTag) {
    EXPECT_EQ(lockstep::keysFrame(0x01020304, {}), (std::vector<uint8_t>{'K', 4, 3, 2, 1}));
    EXPECT_EQ(lockstep::keysFrame(7, {0x11, 0x91}), (std::vector<uint8_t>{'K', 7, 0, 0, 0, 0x11, 0x91}));
    EXPECT_EQ(lockstep::hashFrame(50, 0x0102030405060708ULL),
              (std::vector<uint8_t>{'H', 50, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(lockstep::picturesFrame(std::vector<uint8_t>{9, 8}, std::nullopt),
              (std::vector<uint8_t>{'P', 2, 0, 0, 0, 9, 8, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Lockstep, PicturesFrameRoundTripsAndRefusesWhatIsNotWhole) {
    const std::vector<uint8_t> sheet(32034, 0x5A), huge(70000, 1);
    lockstep::Pictures got;
    ASSERT_TRUE(lockstep::parsePicturesFrame(lockstep::picturesFrame(sheet, std::nullopt), got));
    EXPECT_EQ(got.spriteSheet, sheet);
    EXPECT_FALSE(got.playfield);
    // A file larger than a frame may carry is cut at 65,536 bytes.
    ASSERT_TRUE(lockstep::parsePicturesFrame(lockstep::picturesFrame(huge, huge), got));
    EXPECT_EQ(got.playfield->size(), lockstep::maxPicture_bytes);

    const std::vector<uint8_t> whole = lockstep::picturesFrame(std::vector<uint8_t>{1, 2, 3}, sheet);
    std::vector<std::vector<uint8_t>> bad = {
        {},
        {'P'},
        {'K', 0, 0, 0, 0, 0, 0, 0, 0},
        {whole.begin(), whole.end() - 1},
        whole,
        // a length past the largest picture
        {'P', 0x01, 0x00, 0x01, 0x00},
    };
    bad[4].push_back(0); // a byte after both pictures
    for (const auto& frame : bad) {
        got = {};
        EXPECT_FALSE(lockstep::parsePicturesFrame(frame, got)) << frame.size();
    }
}

struct ClosedCase {
    const char* name;
    uint16_t code;
    const char* reason;
    Ending::Kind kind;
    const char* message;
};

class ClosedEndings : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedEndings, SayWhichSideWentAway) {
    const Ending e = lockstep::closedEnding(GetParam().code, GetParam().reason);
    EXPECT_EQ(e.kind, GetParam().kind);
    EXPECT_EQ(lockstep::endingMessage(e), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Lockstep, ClosedEndings,
    ::testing::Values(
        ClosedCase{"PartnerLeft", 4009, "partner left", Ending::PartnerLeft, "your partner left the game"},
        ClosedCase{"PartnerLost", 4010, "partner lost", Ending::PartnerLost,
                   "the connection to your partner was lost"},
        ClosedCase{"Broken", 0, "", Ending::ConnectionLost, "the connection to the server was lost"},
        ClosedCase{"Abnormal", 1006, "", Ending::ConnectionLost, "the connection to the server was lost"},
        ClosedCase{"ShuttingDown", 1001, "server shutting down", Ending::ServerClosed,
                   "the server ended the game: server shutting down"},
        ClosedCase{"Idle", 4005, "idle", Ending::ServerClosed, "the server ended the game: idle"}),
    testing_support::caseName);

TEST(Lockstep, StallsAreShownAfterAQuarterSecondAndEndTheGameAfterTenSeconds) {
    using lockstep::StallWatch;
    const std::pair<uint64_t, StallWatch::State> table[] = {
        {0, StallWatch::Playing},         {249'999, StallWatch::Playing}, {250'000, StallWatch::Waiting},
        {9'999'999, StallWatch::Waiting}, {10'000'000, StallWatch::Lost},
    };
    for (const auto& [after_us, state] : table) {
        StallWatch watch;
        EXPECT_EQ(watch.stalled(1'000'000), StallWatch::Playing);
        EXPECT_EQ(watch.stalled(1'000'000 + after_us), state) << after_us;
        watch.resumed();
        EXPECT_EQ(watch.stalled(50'000'000), StallWatch::Playing) << "a new stall counts from its own start";
    }
}

TEST(Lockstep, BothSeatsStartTogetherWhateverTheirClocksAndTheStartsDelays) {
    // Seat 1's clock runs 5 s ahead of seat 2's; the start reached seat 1 40 ms before seat 2; the
    // link takes 30 to 70 ms each way. On one true time line (us):
    std::mt19937 random(3);
    const auto trip_us = [&] { return uint64_t{30'000} + random() % 40'001; };
    const int64_t firstAhead_us = 5'000'000;
    lockstep::StartAlignment first(3'010'000 + firstAhead_us), second(3'050'000);
    struct InFlight {
        uint64_t at_us;
        bool toFirst;
        std::vector<uint8_t> frame;
    };
    std::vector<InFlight> flying;
    for (uint64_t t = 100'000; t < 2'400'000; t += 20'000) {
        flying.push_back({t + trip_us(), false, first.clockFrame(t + firstAhead_us)});
        flying.push_back({t + 7'000 + trip_us(), true, second.clockFrame(t + 7'000)});
    }
    std::sort(flying.begin(), flying.end(),
              [](const InFlight& a, const InFlight& b) { return a.at_us < b.at_us; });
    for (const InFlight& f : flying)
        EXPECT_TRUE(f.toFirst ? first.received(f.frame, f.at_us + firstAhead_us)
                              : second.received(f.frame, f.at_us));
    // Each plans its start on its own clock: seat 1 as it stands, seat 2 40 ms later.
    const std::vector<uint8_t> toSecond = first.summaryFrame(), toFirst = second.summaryFrame();
    EXPECT_EQ(lockstep::StartAlignment(0).start_us(), 0u) << "alone, the planned start";
    EXPECT_EQ(first.start_us(), 3'010'000 + firstAhead_us)
        << "without the partner's summary, the planned start";
    EXPECT_TRUE(first.received(toFirst, 2'600'000 + firstAhead_us));
    EXPECT_TRUE(second.received(toSecond, 2'600'000));
    const int64_t firstStarts_us = static_cast<int64_t>(first.start_us()) - firstAhead_us;
    const int64_t secondStarts_us = static_cast<int64_t>(second.start_us());
    EXPECT_LE(std::abs(firstStarts_us - secondStarts_us), 2'000) << firstStarts_us << " " << secondStarts_us;
    EXPECT_GE(secondStarts_us, 3'050'000 - 2'000) << "the later planned start, never the earlier";
    EXPECT_FALSE(first.received(lockstep::keysFrame(0, {}), 0));
}

// --- two seats over a fake link ----------------------------------------------------------------------------

// Frames each way, each arriving a number of waits after it was sent.
struct FakeLink {
    struct InFlight {
        uint32_t due;
        std::vector<uint8_t> frame;
    };
    std::deque<InFlight> toFirst, toSecond;
};

// Plays waits on both seats, each wait's local bytes random, frames delayed by `lag` waits; returns the
// bytes each seat gave each wait.
struct Played {
    std::map<uint32_t, std::vector<uint8_t>> first, second, sentFirst, sentSecond;
    std::optional<Ending> ending;
};

Played playBoth(uint32_t delay, uint32_t waits, uint32_t lag, uint32_t seed, uint32_t corruptHashAt = ~0u) {
    std::mt19937 random(seed);
    Lockstep seats[2] = {Lockstep(Seat::First, delay), Lockstep(Seat::Second, delay)};
    FakeLink link;
    Played played;
    for (uint32_t n = 0; n < waits && !played.ending; ++n) {
        for (int s = 0; s < 2 && !played.ending; ++s) {
            Lockstep& me = seats[s];
            auto& inbox = s == 0 ? link.toFirst : link.toSecond;
            auto& outbox = s == 0 ? link.toSecond : link.toFirst;
            me.waitBegins();
            EXPECT_EQ(me.wait(), n);
            std::vector<uint8_t> pressed;
            const int count = static_cast<int>(random() % 4);
            for (int i = 0; i < count; ++i) {
                // Keys of the seat's own set or either set's, and now and then one the game does not read.
                const uint8_t keys[] = {0x11, 0x1F, 0x1E, 0x20, 0x48, 0x50, 0x4B, 0x4D, 0x01, 0x10};
                const auto b = static_cast<uint8_t>(keys[random() % std::size(keys)] | (random() & 0x80));
                const uint8_t own = lockstep::seatByte(me.seat(), b);
                std::erase_if(pressed, [own](uint8_t p) { return (p & 0x7F) == (own & 0x7F); });
                if (ownKey(me.seat(), own)) pressed.push_back(own);
                me.localByte(b);
            }
            (s == 0 ? played.sentFirst : played.sentSecond)[n] = pressed;
            outbox.push_back({n + lag, me.endLocalBytes()});
            while (!inbox.empty() && inbox.front().due <= n) {
                if (auto e = me.received(inbox.front().frame)) played.ending = e;
                inbox.pop_front();
            }
            if (played.ending) break;
            EXPECT_EQ(me.ready(), lag <= delay || n < delay) << "seat " << s + 1 << " wait " << n;
            if (!me.ready()) return played;
            (s == 0 ? played.first : played.second)[n] = me.bytesForWait();
            if (me.hashDue()) {
                std::optional<Ending> e;
                const uint64_t h = n == corruptHashAt && s == 1 ? 2 : 1;
                outbox.push_back({n + lag, me.ownHash(h, e)});
                if (e) played.ending = e;
            }
        }
    }
    return played;
}

TEST(Lockstep, BothSeatsGiveEachWaitTheBytesOfDWaitsBeforeSeatOnesFirst) {
    for (const uint32_t delay : {1u, 2u, 5u}) {
        const Played p = playBoth(delay, 300, delay, 17 + delay);
        ASSERT_FALSE(p.ending);
        ASSERT_EQ(p.first.size(), 300u);
        EXPECT_EQ(p.first, p.second) << "delay " << delay;
        for (uint32_t n = 0; n < 300; ++n) {
            std::vector<uint8_t> want;
            if (n >= delay) {
                want = p.sentFirst.at(n - delay);
                want.insert(want.end(), p.sentSecond.at(n - delay).begin(), p.sentSecond.at(n - delay).end());
            }
            EXPECT_EQ(p.first.at(n), want) << "delay " << delay << " wait " << n;
        }
    }
}

TEST(Lockstep, AWaitIsNotReadyWhileThePartnersBytesAreLate) {
    const Played p = playBoth(2, 50, 3, 5);
    EXPECT_FALSE(p.ending);
    // Seat 1 plays waits 0 and 1 on nothing and must stop at wait 2, whose bytes are a wait late.
    EXPECT_EQ(p.first.size(), 2u);
}

TEST(Lockstep, ADifferentHashEndsBothSeatsNamingItsWait) {
    const Played p = playBoth(2, 300, 1, 9, 150);
    ASSERT_TRUE(p.ending);
    EXPECT_EQ(p.ending->kind, Ending::Desync);
    EXPECT_EQ(p.ending->wait, 150u);
    EXPECT_NE(lockstep::endingMessage(*p.ending).find("wait 150"), std::string::npos);
    // The other seat finds it as well, whichever hash comes second.
    Lockstep first(Seat::First, 1);
    first.waitBegins();
    std::optional<Ending> e;
    first.ownHash(1, e);
    EXPECT_FALSE(e);
    e = first.received(lockstep::hashFrame(0, 2));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Ending::Desync);
    EXPECT_EQ(e->wait, 0u);
}

TEST(Lockstep, FramesOutOfOrderOrMalformedAreRefused) {
    const std::vector<std::vector<uint8_t>> bad = {
        lockstep::keysFrame(1, {}),      // wait 0 skipped
        lockstep::hashFrame(1, 0),       // not a wait whose hash is sent
        lockstep::hashFrame(50, 0),      // wait 0's skipped
        {'H', 0, 0, 0, 0, 1},            // short
        {'K', 0, 0},                     // short
        {'X', 0, 0, 0, 0},               // unknown tag
        lockstep::picturesFrame({}, {}), // pictures only come before the game
    };
    for (const auto& frame : bad) {
        Lockstep seat(Seat::Second, 2);
        seat.waitBegins();
        const auto e = seat.received(frame);
        ASSERT_TRUE(e) << frame.size();
        EXPECT_EQ(e->kind, Ending::BadFrame);
    }
}

// --- the lockstep host over a fake host and a fake link
// ------------------------------------------------------

// Virtual time that moves only in waits, and keys pressed at set times, as a real-time host would hand
// them over.
class FakeHost : public host::Host {
  public:
    std::deque<std::pair<uint64_t, uint8_t>> keys;
    uint64_t now = 0;
    int finished = -1;
    // The process stands still (stopped) for a while in the first wait for the keyboard past a time.
    std::optional<std::pair<uint64_t, uint64_t>> standStill;
    void attach(const host::Display&) override {}
    uint64_t now_us() override { return now; }
    void waitForKeyboard(uint64_t deadline_us, host::KeyBytes& arrived) override {
        if (standStill && deadline_us >= standStill->first) {
            now = std::max(now, deadline_us) + standStill->second;
            standStill.reset();
            return;
        }
        if (!keys.empty() && keys.front().first <= deadline_us) {
            now = std::max(now, keys.front().first);
            // Every key that has come by now, in one call.
            while (!keys.empty() && keys.front().first <= now) {
                arrived.add(now, keys.front().second);
                keys.pop_front();
            }
            return;
        }
        now = std::max(now, deadline_us);
    }
    void finish(int status) override { finished = status; }
};

class FakeHostLink : public lockstep::Link {
  public:
    explicit FakeHostLink(FakeHost& clock) : clock_(clock) {}
    std::vector<std::vector<uint8_t>> sent;
    std::deque<std::pair<uint64_t, lockstep::LinkEvent>> coming; // in time order
    bool closed = false;
    void send(const std::vector<uint8_t>& frame) override { sent.push_back(frame); }
    // The end of the link, once come, is all it tells from then on, as the page's link does.
    std::optional<lockstep::LinkEvent> poll() override {
        if (coming.empty() || coming.front().first > clock_.now) return std::nullopt;
        lockstep::LinkEvent e = coming.front().second;
        if (e.kind != lockstep::LinkEvent::Closed) coming.pop_front();
        return e;
    }
    void close() override { closed = true; }
    void partnerKeys(uint64_t at_us, uint32_t wait, std::vector<uint8_t> bytes) {
        coming.push_back({at_us, {lockstep::LinkEvent::Frame, lockstep::keysFrame(wait, bytes), 0, {}}});
    }

  private:
    FakeHost& clock_;
};

struct RunEnded : std::runtime_error {
    int status;
    explicit RunEnded(int s) : std::runtime_error("run ended"), status(s) {}
};

// The machine's side of a wait, as the emulated PC plays it: every byte until the deadline.
struct Given {
    uint32_t wait;
    uint8_t byte;
    uint64_t at_us;
};

void machineWait(lockstep::LockstepHost& host, uint32_t n, std::vector<Given>& given,
                 uint32_t wait_us = 20'000) {
    const uint64_t deadline = host.waitBegins(wait_us) + wait_us;
    host.waitEnds(deadline);
    for (;;) {
        host::KeyBytes arrived;
        host.waitForKeyboard(deadline, arrived);
        if (arrived.empty()) return;
        for (const host::KeyByte& k : arrived)
            given.push_back({n, k.byte, k.at_us});
    }
}

struct HostFixture {
    FakeHost inner;
    FakeHostLink link{inner};
    lockstep::LockstepHost host;
    std::vector<bool> stalls;
    std::vector<Ending> endings;
    explicit HostFixture(Seat seat, uint32_t delay) : host(inner, link, seat, delay) {
        host.onStall = [this](bool waiting) { stalls.push_back(waiting); };
        host.onEnding = [this](const Ending& e) {
            endings.push_back(e);
            return 69;
        };
        host.stateHash = [] { return uint64_t{42}; };
        host::Display display;
        display.endRun = [](int status) { throw RunEnded(status); };
        host.attach(display);
    }
};

TEST(LockstepHost, GivesBothSeatsBytesAtTheEndOfTheWaitDWaitsLater) {
    HostFixture f(Seat::Second, 2);
    // Seat 2's player presses W (taken as Up) in wait 0 and lets go of it in wait 1.
    f.inner.keys = {{5'000, 0x11}, {30'000, 0x91}};
    f.link.partnerKeys(10'000, 0, {0x20});
    f.link.partnerKeys(30'000, 1, {});
    f.link.partnerKeys(50'000, 2, {0xA0, 0x01});
    std::vector<Given> given;
    for (uint32_t n = 0; n < 5; ++n)
        machineWait(f.host, n, given);
    // Nothing reaches the machine but through the lockstep, at the end of wait n + 2: seat 1's first.
    const std::vector<Given> want = {
        {2, 0x20, 60'000}, {2, 0x48, 60'000}, {3, 0xC8, 80'000}, {4, 0xA0, 100'000}, {4, 0x01, 100'000}};
    ASSERT_EQ(given.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(given[i].wait, want[i].wait) << i;
        EXPECT_EQ(given[i].byte, want[i].byte) << i;
        EXPECT_EQ(given[i].at_us, want[i].at_us) << i;
    }
    // A keys frame for every wait, and the hash after wait 0.
    std::vector<std::vector<uint8_t>> sentKeys;
    for (const auto& frame : f.link.sent)
        if (frame[0] == 'K') sentKeys.push_back(frame);
    ASSERT_EQ(sentKeys.size(), 5u);
    EXPECT_EQ(sentKeys[0], lockstep::keysFrame(0, {0x48}));
    EXPECT_EQ(sentKeys[1], lockstep::keysFrame(1, {0xC8}));
    EXPECT_EQ(f.link.sent[1], lockstep::hashFrame(0, 42));
    EXPECT_TRUE(f.stalls.empty());
    EXPECT_EQ(f.host.stats().stalledWaits, 0u);
    EXPECT_EQ(f.host.stats().maxLate_us, 0u);
}

TEST(LockstepHost, AWaitWhoseBytesAreLateGoesOnUntilTheyComeAndSaysSoPastAQuarterSecond) {
    HostFixture f(Seat::First, 1);
    f.link.partnerKeys(0, 0, {0x48});
    f.link.partnerKeys(340'000, 1, {}); // wait 2 ends at 60 ms: 280 ms late
    std::vector<Given> given;
    for (uint32_t n = 0; n < 3; ++n)
        machineWait(f.host, n, given);
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].wait, 1u);
    EXPECT_EQ(f.stalls, (std::vector<bool>{true, false}));
    EXPECT_GE(f.inner.now, 340'000u);
    EXPECT_LT(f.inner.now, 345'000u);
    EXPECT_EQ(f.host.stats().stalledWaits, 1u);
    EXPECT_GE(f.host.stats().maxStall_us, 280'000u);
}

TEST(LockstepHost, APartnerSilentForTenSecondsEndsTheGame) {
    HostFixture f(Seat::First, 1);
    std::vector<Given> given;
    machineWait(f.host, 0, given);
    try {
        machineWait(f.host, 1, given);
        FAIL() << "the run went on";
    } catch (const RunEnded& e) {
        EXPECT_EQ(e.status, 69);
    }
    ASSERT_EQ(f.endings.size(), 1u);
    EXPECT_EQ(f.endings[0].kind, Ending::PartnerSilent);
    EXPECT_GE(f.inner.now, 10'040'000u);
    EXPECT_LT(f.inner.now, 10'050'000u);
}

// Plays waits until the run ends; false if it never did.
bool playUntilTheEnd(HostFixture& f, uint32_t waits) {
    std::vector<Given> given;
    try {
        for (uint32_t n = 0; n < waits; ++n)
            machineWait(f.host, n, given);
    } catch (const RunEnded& e) {
        EXPECT_EQ(e.status, 69);
        return true;
    }
    return false;
}

TEST(LockstepHost, APartnerWhoSendsTheOtherSeatsKeysEndsTheGameBeforeTheyReachTheMachine) {
    HostFixture f(Seat::First, 1);
    f.link.partnerKeys(0, 0, {0x48});
    f.link.partnerKeys(20'000, 1, {0x1E, 0x4B}); // seat 1's A, which would walk seat 1's figure
    std::vector<Given> given;
    try {
        for (uint32_t n = 0; n < 4; ++n)
            machineWait(f.host, n, given);
        FAIL() << "the run went on";
    } catch (const RunEnded& e) {
        EXPECT_EQ(e.status, 69);
    }
    ASSERT_EQ(f.endings.size(), 1u);
    EXPECT_EQ(f.endings[0].kind, Ending::ForeignKey);
    EXPECT_EQ(f.endings[0].byte, 0x1E);
    for (const Given& g : given)
        EXPECT_NE(g.byte & 0x7F, 0x1E) << "wait " << g.wait;
}

TEST(LockstepHost, AGameEndedInAWaitForThePartnerCountsThatWait) {
    HostFixture f(Seat::First, 1);
    ASSERT_TRUE(playUntilTheEnd(f, 3));
    ASSERT_EQ(f.endings.size(), 1u);
    EXPECT_EQ(f.endings[0].kind, Ending::PartnerSilent);
    EXPECT_EQ(f.host.stats().stalledWaits, 1u);
    EXPECT_GE(f.host.stats().stalled_us, 10'000'000u);
    EXPECT_GE(f.host.stats().maxStall_us, 10'000'000u);
}

TEST(LockstepHost, ASideThatStoodStillIsToldSoWhenItsPartnerGaveUpOnIt) {
    struct Case {
        const char* name;
        lockstep::LinkEvent closed;
    };
    const Case cases[] = {
        {"PartnerLeft", {lockstep::LinkEvent::Closed, {}, 4009, "partner left"}},
        {"ServerIdle", {lockstep::LinkEvent::Closed, {}, 4005, "idle"}},
    };
    for (const Case& c : cases) {
        HostFixture f(Seat::Second, 1);
        f.link.partnerKeys(0, 0, {});
        // Stopped for 12 s in wait 1; the partner gave up on it after 10 s.
        f.inner.standStill = {30'000, 12'000'000};
        f.link.coming.push_back({10'040'000, c.closed});
        ASSERT_TRUE(playUntilTheEnd(f, 5)) << c.name;
        ASSERT_EQ(f.endings.size(), 1u) << c.name;
        EXPECT_EQ(f.endings[0].kind, Ending::WentSilent) << c.name;
        EXPECT_EQ(lockstep::endingMessage(f.endings[0]),
                  "this game did not run for 12 seconds (was it stopped?), and your partner's stopped "
                  "waiting for it")
            << c.name;
    }
    // Stopped between two waits, in the game's own steps: the same.
    {
        HostFixture f(Seat::Second, 1);
        f.link.partnerKeys(0, 0, {});
        std::vector<Given> given;
        machineWait(f.host, 0, given);
        f.inner.now += 12'000'000;
        f.link.coming.push_back({f.inner.now, {lockstep::LinkEvent::Closed, {}, 4009, "partner left"}});
        ASSERT_TRUE(playUntilTheEnd(f, 3));
        ASSERT_EQ(f.endings.size(), 1u);
        EXPECT_EQ(f.endings[0].kind, Ending::WentSilent);
    }
    // A partner who leaves long after a stop is told as a partner who left.
    HostFixture f(Seat::Second, 1);
    f.inner.standStill = {30'000, 6'000'000};
    for (uint32_t n = 0; n < 700; ++n)
        f.link.partnerKeys(0, n, {});
    f.link.coming.push_back(
        {6'000'000 + 700 * 20'000, {lockstep::LinkEvent::Closed, {}, 4009, "partner left"}});
    ASSERT_TRUE(playUntilTheEnd(f, 800));
    ASSERT_EQ(f.endings.size(), 1u);
    EXPECT_EQ(f.endings[0].kind, Ending::PartnerLeft);
}

TEST(LockstepHost, AClosedLinkEndsTheGameOnlyWhenItsBytesAreMissing) {
    HostFixture f(Seat::Second, 2);
    f.link.partnerKeys(0, 0, {});
    f.link.coming.push_back({0, {lockstep::LinkEvent::Closed, {}, 4009, "partner left"}});
    std::vector<Given> given;
    for (uint32_t n = 0; n < 3; ++n)
        machineWait(f.host, n, given); // wait 2 has what it needs
    EXPECT_TRUE(f.endings.empty());
    try {
        machineWait(f.host, 3, given);
        FAIL() << "the run went on";
    } catch (const RunEnded& e) {
        EXPECT_EQ(e.status, 69);
    }
    ASSERT_EQ(f.endings.size(), 1u);
    EXPECT_EQ(f.endings[0].kind, Ending::PartnerLeft);
    EXPECT_EQ(f.inner.now, 80'000u) << "at once, not after ten seconds";
}

TEST(LockstepHost, APartnersDifferentHashEndsTheGameWithTheDesync) {
    HostFixture f(Seat::First, 1);
    f.link.coming.push_back({0, {lockstep::LinkEvent::Frame, lockstep::hashFrame(0, 41), 0, {}}});
    std::vector<Given> given;
    try {
        machineWait(f.host, 0, given);
        FAIL() << "the run went on";
    } catch (const RunEnded& e) {
        EXPECT_EQ(e.status, 69);
    }
    ASSERT_EQ(f.endings.size(), 1u);
    EXPECT_EQ(f.endings[0].kind, Ending::Desync);
}

} // namespace
