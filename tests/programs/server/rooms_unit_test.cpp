// The rooms without sockets, on a clock the tests step a millisecond at a time: seating, the measured
// start, the relay and what the room keeps of it, a partner who goes, the rooms' idle limits and the
// line each room leaves in the log.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "rooms.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using server::Clock;
using server::Room;
using server::Rooms;

// An hour past the clock's zero, so times before the start can still be told from a zero time
// point.
const Clock::time_point epoch = Clock::time_point{} + 1h;

// Takes down what the rooms ask of the world around them, so a test can read it back.
// RoomLogic::run plays the timer: it looks at wake at each step and calls the rooms when that time
// has come.
struct Outside : server::RoomsOutside {
    std::optional<Clock::time_point> wake;
    std::vector<std::string> lines;
    void wakeAt(Clock::time_point when) override {
        // The earliest time asked for wins. A later request must not push back one that is still
        // pending, or run would wake the rooms too late for it.
        if (!wake || when < *wake) wake = when;
    }
    void log(const std::string& line) override { lines.push_back(line); }
    // A fixed time, so that the first test can compare a room's line as a whole.
    std::string timeOfDay() override { return "2027-01-03T01:57:09Z"; }
    int ended = 0;
    void roomEnded() override { ++ended; }
};

// A player that answers each ping after its round trip (none: never), and leaves its room as a real
// connection does when refused.
struct Seat : server::Occupant, std::enable_shared_from_this<Seat> {
    explicit Seat(Rooms& rooms, std::optional<std::chrono::milliseconds> rtt = 1ms)
        : rooms(rooms), rtt(rtt) {}
    Rooms& rooms;
    std::optional<std::chrono::milliseconds> rtt;
    // Set while the seat is in a room or watches one, and null otherwise. go and refuse take it as
    // the sign that the rooms must still be told of the seat's going.
    std::shared_ptr<Room> room;
    int seatIndex = -1;
    std::vector<std::string> texts, relayed;
    // Keyed by the time the pong is due. The pings come 20 ms apart and the round trip is fixed,
    // so no two of them share a key.
    std::map<Clock::time_point, int> pongsDue;
    // 0 means the connection is still open; tests compare with it to see that nobody was closed.
    uint16_t closeCode = 0;
    std::string closeReason;
    // The seat's copy of the fixture's clock, set by player and by each step of run. The second
    // value is what lastHeard gives, moved on by a pong or by heard; it begins at epoch even for a
    // seat made later.
    Clock::time_point now = epoch, last = epoch;
    bool rollback = false;

    bool rollsBack() const override { return rollback; }
    void seat(const std::shared_ptr<Room>& r, int s) override {
        room = r;
        seatIndex = s;
    }
    void unseat() override { room.reset(); }
    void sendText(std::string text) override {
        std::smatch ping;
        // The whole text has to match, so other messages such as the start bring no pong.
        if (rtt && std::regex_match(text, ping, std::regex(R"(\{"type":"ping","n":(\d+)\})")))
            pongsDue[now + *rtt] = std::stoi(ping[1]);
        // The match points into text, so the ping's number has to be read before the text is moved
        // away.
        texts.push_back(std::move(text));
    }
    void relay(std::string_view bytes, Clock::time_point) override { relayed.emplace_back(bytes); }
    // Tells the rooms that the seat is gone before the connection closes. Code 4005 is reported as
    // Idle and other codes as Refused, which decides the ending the room is counted under.
    void refuse(uint16_t code, std::string reason) override {
        if (closeCode) return;
        if (room) {
            // Moving the pointer out keeps the room alive through seatGone and empties the member
            // at once, so a later go finds no room and cannot report the same seat twice.
            auto left = std::move(room);
            rooms.seatGone(left, seatIndex, code == 4005 ? server::Ending::Idle : server::Ending::Refused,
                           "seat " + std::to_string(seatIndex + 1) + " " + reason, now);
        }
        close(code, std::move(reason));
    }
    // Used when the rooms themselves close the connection: it lets go of the room without calling
    // seatGone. The first close wins, so a test reads the code that really ended the connection.
    void close(uint16_t code, std::string reason) override {
        if (closeCode) return;
        room.reset();
        closeCode = code;
        closeReason = std::move(reason);
    }
    Clock::time_point lastHeard() const override { return last; }
    void heard(Clock::time_point at) override { last = at; }
    // A watcher come late reads the game so far at once, or only when the test has it read a piece.
    bool readsAtOnce = true, isBehind = false;
    uint64_t behindBy = 0;
    // Called when a watcher is let in, and again as messages come while it is behind, with the
    // bytes that came since it began. With readsAtOnce the whole game so far is read inside this
    // very call.
    void behind(uint64_t sinceCame_bytes) override {
        isBehind = true;
        behindBy = sinceCame_bytes;
        if (readsAtOnce) readPiece(SIZE_MAX);
    }
    // Reads on by about most_bytes through catchUp, which returns true when nothing is left. The
    // result says whether the watcher has caught up; without a room it reads nothing and answers
    // from isBehind as it stands.
    bool readPiece(size_t most_bytes) {
        if (room &&
            rooms.catchUp(*room, this, most_bytes, [&](std::string_view m) { relayed.emplace_back(m); }))
            isBehind = false;
        return !isBehind;
    }
    // The player goes of its own accord: left (a normal close) or lost.
    void go(bool left) {
        // Going a second time does nothing; PartnerGoes counts on this to show that a room leaves
        // one line.
        if (!room) return;
        auto was = std::move(room);
        // Seats count from 0 in the code and from 1 in the log and the messages, hence the added
        // 1.
        rooms.seatGone(was, seatIndex, left ? server::Ending::Left : server::Ending::Lost,
                       "seat " + std::to_string(seatIndex + 1) + (left ? " left" : " lost"), now);
    }
};

// Gives a test its own Rooms, a clock and the seats. The members handed to rooms are declared
// before it, so they exist when it is built and outlive it; seats comes after it and is destroyed
// first, since its players hold a reference to rooms.
class RoomLogic : public testing::Test {
  protected:
    // Tests change these in their bodies, when rooms is already built, and the changes count. A
    // limit has to be set before the step it governs.
    server::Limits limits;
    Outside outside;
    std::string prefix;
    Rooms rooms{limits, prefix, outside};
    Clock::time_point now = epoch;
    std::vector<std::shared_ptr<Seat>> seats;

    // A room and its seats hold one another until it ends.
    void TearDown() override { rooms.endAll("the test is over", now); }
    // Makes a connection that sits in no room yet. It is also kept in seats, because run moves the
    // clock and delivers the pongs of the seats listed there and of no others.
    std::shared_ptr<Seat> player(std::optional<std::chrono::milliseconds> rtt = 1ms) {
        seats.push_back(std::make_shared<Seat>(rooms, rtt));
        seats.back()->now = now;
        return seats.back();
    }
    // Steps the clock, waking the rooms and delivering pongs when each is due.
    void run(std::chrono::milliseconds span) {
        // In each step the seats get the new time first, then the pongs that are due go in, and
        // the rooms are woken last. A pong due in the same millisecond as a deadline therefore
        // counts before the deadline does.
        for (auto end = now + span; now < end;) {
            now += 1ms;
            for (auto& seat : seats) {
                seat->now = now;
                while (!seat->pongsDue.empty() && seat->pongsDue.begin()->first <= now) {
                    int n = seat->pongsDue.begin()->second;
                    seat->pongsDue.erase(seat->pongsDue.begin());
                    seat->last = now;
                    // A pong that comes due after the seat lost its room is dropped, as there is
                    // no room to give it to.
                    if (seat->room) rooms.pong(*seat->room, seat->seatIndex, n, now);
                }
            }
            if (outside.wake && *outside.wake <= now) {
                // Cleared before the call, because the rooms may ask for their next wake from
                // inside it; clearing afterwards would throw that request away.
                outside.wake.reset();
                rooms.wake(now);
            }
        }
    }
    // Reads the first text, so it needs a seat filled by make or join; the answer to a rejoin
    // carries no token. When nothing matches, the test is marked failed and an empty string comes
    // back.
    static std::string tokenOf(const Seat& seat) {
        std::smatch token;
        EXPECT_TRUE(std::regex_search(seat.texts.front(), token, std::regex(R"re("token":"([^"]+)")re")));
        return token[1];
    }
    std::string codeOf(const Seat& seat) {
        std::smatch code;
        EXPECT_TRUE(std::regex_search(seat.texts.front(), code, std::regex(R"re("room":"([^"]+)")re")));
        return code[1];
    }
    // A room made and joined, and run until both are told the start.
    std::pair<std::shared_ptr<Seat>, std::shared_ptr<Seat>> started(std::chrono::milliseconds rtt1 = 1ms,
                                                                    std::chrono::milliseconds rtt2 = 1ms) {
        auto maker = player(rtt1), joiner = player(rtt2);
        // ASSERT macros need a function that returns void, so a failure in this helper is recorded
        // and the helper runs on.
        EXPECT_EQ(rooms.make(maker, now), Rooms::Made::Seated);
        EXPECT_EQ(rooms.join(joiner, codeOf(*maker), now), Rooms::Joined::Seated);
        // The last ping goes out 180 ms after the join and its pong takes at most the longer round
        // trip, so this is past the start. For two 1 ms seats the start falls at 181 ms and the
        // run ends at 202 ms, which leaves the game 21 ms into its countdown.
        run(rtt1 + rtt2 + 200ms);
        return {maker, joiner};
    }
};

TEST_F(RoomLogic, SeatsTwoMeasuresBothAndTellsBothTheStartOnceTheLastPongIsIn) {
    // Different round trips show that the start waits for the slower seat and that the two are
    // added: 30 + 45 = 75 ms.
    auto maker = player(30ms), joiner = player(45ms);
    ASSERT_EQ(rooms.make(maker, now), Rooms::Made::Seated);
    std::string code = codeOf(*maker);
    EXPECT_TRUE(server::isRoomCode(code)) << code;
    ASSERT_EQ(maker->texts.size(), 1u);
    // The alphabet of tokens and watch codes leaves out l, 0 and 1. The room code can go into the
    // pattern as it is, since letters and digits mean nothing special there.
    EXPECT_TRUE(std::regex_match(
        maker->texts[0], std::regex(R"(\{"type":"seated","room":")" + code +
                                    R"(","seat":1,"token":"[a-km-z2-9]{26}","watch":"[a-km-z2-9]{12}"\})")))
        << maker->texts[0];
    EXPECT_FALSE(outside.wake) << "nothing to measure before the partner comes";
    // These 100 ms alone appear in the log line as "seated 2 after 0.1 s".
    run(100ms);
    ASSERT_EQ(rooms.join(joiner, code, now), Rooms::Joined::Seated);
    EXPECT_TRUE(
        std::regex_match(joiner->texts.front(),
                         std::regex(R"(\{"type":"seated","room":")" + code +
                                    R"(","seat":2,"token":"[a-km-z2-9]{26}","watch":"[a-km-z2-9]{12}"\})")))
        << joiner->texts.front();
    EXPECT_NE(tokenOf(*maker), tokenOf(*joiner));
    // Ten pings 20 ms apart; the last pong (ping 9 at 180 ms, answered 45 ms later) starts the game.
    run(224ms);
    EXPECT_EQ(joiner->texts.size(), 11u) << "the seat, the ten pings and nothing else yet";
    run(1ms);
    const std::string start = "{\"type\":\"start\",\"delay\":3,\"rtt_ms\":75.0,\"countdown_ms\":3000}";
    for (auto& seat : {maker, joiner}) {
        ASSERT_EQ(seat->texts.size(), 12u);
        for (int n = 0; n < 10; ++n)
            EXPECT_EQ(seat->texts[1 + n], "{\"type\":\"ping\",\"n\":" + std::to_string(n) + "}");
        EXPECT_EQ(seat->texts.back(), start);
    }
    maker->go(true);
    ASSERT_EQ(outside.lines.size(), 1u);
    // Each time has its own starting point. The start is counted from the join, 225 ms, hence 0.2
    // s; the end is counted from the making, 100 + 225 = 325 ms, hence 0.3 s. Of the room's code,
    // the line shows the first two characters.
    EXPECT_EQ(outside.lines[0],
              "room 1 (" + code.substr(0, 2) +
                  "...): made 2027-01-03T01:57:09Z, seated 2 after 0.1 s, started after "
                  "0.2 s with round trip 75.0 ms and delay 3, ended after 0.3 s: seat 1 left");
    EXPECT_EQ(rooms.open(), 0u);
}

// One pairing of seats that do or do not roll back, with the server's input delay and the delay
// both seats should be told in the start.
struct DelayCase {
    const char* name;
    bool makerRollsBack, joinerRollsBack;
    uint32_t inputDelay; // --input-delay
    int delay;
};

class StartDelay : public RoomLogic, public testing::WithParamInterface<DelayCase> {};

// Two seats that roll back are given the server's input delay whatever their round trip (150 ms here,
// which lockstep needs 5 waits for); a room with a seat that does not roll back keeps the round trip's.
TEST_P(StartDelay, IsTheServersWhenBothSeatsRollBackAndTheRoundTripsOtherwise) {
    const DelayCase& c = GetParam();
    limits.rollbackDelay_waits = c.inputDelay;
    // The round trips add up to the 150.0 that the start message names.
    auto maker = player(70ms), joiner = player(80ms);
    maker->rollback = c.makerRollsBack;
    joiner->rollback = c.joinerRollsBack;
    rooms.make(maker, now);
    rooms.join(joiner, codeOf(*maker), now);
    // The slower seat's last pong is in 180 + 80 = 260 ms after the join, so the start has been
    // sent well before this ends.
    run(500ms);
    const std::string start = "{\"type\":\"start\",\"delay\":" + std::to_string(c.delay) +
                              ",\"rtt_ms\":150.0,\"countdown_ms\":3000}";
    EXPECT_EQ(maker->texts.back(), start);
    EXPECT_EQ(joiner->texts.back(), start);
}

// The case with 2 shows that the delay follows the server's setting and is no constant. The two
// mixed cases show that both seats are asked, whichever of them made the room.
INSTANTIATE_TEST_SUITE_P(RoomLogic, StartDelay,
                         testing::Values(DelayCase{"BothRollBack", true, true, 1, 1},
                                         DelayCase{"BothRollBackAtTheServersDelay", true, true, 2, 2},
                                         DelayCase{"OnlyTheMakerRollsBack", true, false, 1, 5},
                                         DelayCase{"OnlyTheJoinerRollsBack", false, true, 1, 5},
                                         DelayCase{"NeitherRollsBack", false, false, 1, 5}),
                         testing_support::caseName);

TEST_F(RoomLogic, ASeatThatAnswersNoPingCountsAsTheLongestRoundTripFiveSecondsAfterTheLast) {
    auto maker = player(2ms), joiner = player(std::nullopt);
    rooms.make(maker, now);
    rooms.join(joiner, codeOf(*maker), now);
    // The tenth ping goes out at 180 ms, so the five seconds are over at 5180 ms. One millisecond
    // earlier the maker still has its seat message and ten pings, 11 texts in all.
    run(5179ms);
    EXPECT_EQ(maker->texts.size(), 11u) << maker->texts.back();
    run(1ms);
    // The silent seat counts as 1000 ms, and with the maker's 2 ms that makes 1002.0.
    EXPECT_EQ(maker->texts.back(),
              "{\"type\":\"start\",\"delay\":25,\"rtt_ms\":1002.0,\"countdown_ms\":3000}");
    EXPECT_EQ(joiner->texts.back(), maker->texts.back());
}

TEST_F(RoomLogic, JoinsToNoRoomAFullOneOrOneStartedAreRefusedAndRoomsAreCounted) {
    limits.rooms = 2;
    auto maker = player();
    rooms.make(maker, now);
    std::string code = codeOf(*maker);
    std::string other = code;
    // Both letters belong to the codes' alphabet, so this one is refused because no such room is
    // open, not because of its form.
    other[0] = other[0] == 'a' ? 'b' : 'a';
    // An unknown code of the right form, one a character short, one a character long, and one in
    // capitals. All four get the same answer.
    for (const std::string& wrong : {other, code.substr(0, 11), code + "a", std::string("ABCDEFGHIJKM")})
        EXPECT_EQ(rooms.join(player(), wrong, now), Rooms::Joined::NoSuchRoom) << wrong;
    EXPECT_EQ(rooms.join(player(), code, now), Rooms::Joined::Seated);
    EXPECT_EQ(rooms.join(player(), code, now), Rooms::Joined::Full) << "measuring";
    run(200ms);
    EXPECT_EQ(rooms.join(player(), code, now), Rooms::Joined::Full) << "started";
    // The started room still takes one of the two places, so this second room fits and the next
    // one does not.
    EXPECT_EQ(rooms.make(player(), now), Rooms::Made::Seated);
    EXPECT_EQ(rooms.make(player(), now), Rooms::Made::TooManyRooms);
    EXPECT_EQ(rooms.open(), 2u);
}

TEST_F(RoomLogic, BinaryMessagesGoToThePartnerOnlyOnceStarted) {
    auto maker = player(), joiner = player();
    rooms.make(maker, now);
    EXPECT_EQ(rooms.relay(*maker->room, 0, "K\0\0\0\0", now), Rooms::Relayed::NotStarted);
    rooms.join(joiner, codeOf(*maker), now);
    EXPECT_EQ(rooms.relay(*joiner->room, 1, "K", now), Rooms::Relayed::NotStarted) << "measuring";
    run(200ms);
    using namespace std::string_literals;
    // The s suffix keeps the zero byte in the message; read as a plain C string, it would end
    // before it.
    EXPECT_EQ(rooms.relay(*joiner->room, 1, "P\xff\0"s, now), Rooms::Relayed::PicturesOutOfPlace)
        << "seat 2 sends no pictures";
    EXPECT_EQ(rooms.relay(*maker->room, 0, "P\xff\0"s, now), Rooms::Relayed::Relayed);
    EXPECT_EQ(rooms.relay(*maker->room, 0, "P\xff\0"s, now), Rooms::Relayed::PicturesOutOfPlace)
        << "seat 1 sends them once";
    EXPECT_EQ(rooms.relay(*joiner->room, 1, "K\1\0\0\0"s, now), Rooms::Relayed::Relayed);
    // The lists hold one message each, so the refused pictures reached nobody.
    EXPECT_EQ(joiner->relayed, (std::vector<std::string>{"P\xff\0"s}));
    EXPECT_EQ(maker->relayed, (std::vector<std::string>{"K\1\0\0\0"s}));
}

// Copies out what the room has kept of one seat, in order from message 0 on. They are copies
// because the store is emptied when the game ends.
std::vector<std::string> keptOf(const Room& room, int seat) {
    std::vector<std::string> out;
    room.kept[static_cast<size_t>(seat)].each(0, [&](std::string_view m) { out.emplace_back(m); });
    return out;
}

TEST_F(RoomLogic, TheRoomKeepsEachSeatsMessagesOfTheGameAndForgetsThemWhenItEnds) {
    auto [maker, joiner] = started();
    // Held by the test because the seats let go of the room when the game ends, and its emptied
    // store is read after that.
    std::shared_ptr<Room> room = maker->room;
    using namespace std::string_literals;
    const std::vector<std::string> first{"P\xff\xff\xff\xff\xff\xff\xff\xff"s, "K\0\0\0\0"s,
                                         "K\1\0\0\0\x11"s},
        second{"K\0\0\0\0\x48"s, "H\0\0\0\0\1\2\3\4\5\6\7\x08"s};
    for (const std::string& m : first)
        rooms.relay(*room, 0, m, now);
    for (const std::string& m : second)
        rooms.relay(*room, 1, m, now);
    // Each seat's messages are kept apart from the other's, byte for byte, the pictures included.
    EXPECT_EQ(keptOf(*room, 0), first);
    EXPECT_EQ(keptOf(*room, 1), second);
    EXPECT_EQ(joiner->relayed, first);
    joiner->go(true);
    EXPECT_EQ(room->kept[0].count() + room->kept[1].count(), 0u);
}

TEST_F(RoomLogic, ALostSeatIsKeptAndTakenBackByItsTokenWithThePartnersMessagesItLacks) {
    using namespace std::string_literals;
    auto [maker, joiner] = started();
    // A lost seat is kept once the countdown is over. started leaves the game 21 ms into it, so
    // 3000 ms more is enough.
    run(3'000ms); // the count down
    std::shared_ptr<Room> room = maker->room;
    const std::string code = codeOf(*maker), token = tokenOf(*joiner);
    std::vector<std::string> fromMaker;
    // The four bytes after K hold the wait's number, lowest byte first, so these are waits 0, 1
    // and 2.
    for (char wait = 0; wait < 3; ++wait)
        fromMaker.push_back("K"s + wait + "\0\0\0"s);
    for (const std::string& m : fromMaker)
        rooms.relay(*room, 0, m, now);
    rooms.relay(*room, 1, "K\0\0\0\0"s, now);
    rooms.relay(*room, 1, "K\1\0\0\0\x48"s, now);
    joiner->go(false);
    EXPECT_EQ(maker->texts.back(), "{\"type\":\"partner-away\",\"ms\":30000}");
    EXPECT_EQ(maker->closeCode, 0);
    EXPECT_EQ(rooms.open(), 1u);
    // The game goes on being kept while the seat is empty.
    fromMaker.push_back("K\3\0\0\0\x1e"s);
    // Nobody is there to receive this one, yet the room must store it, or the returning player
    // would have a gap.
    rooms.relay(*room, 0, fromMaker.back(), now);
    std::string wrongToken = token;
    wrongToken[0] = wrongToken[0] == 'a' ? 'b' : 'a';
    std::string wrongCode = code;
    wrongCode[0] = wrongCode[0] == 'a' ? 'b' : 'a';
    // A wrong token and a wrong code get the same answer, so a caller does not learn which of them
    // was wrong.
    EXPECT_EQ(rooms.rejoin(player(), code, wrongToken, 0, now), Rooms::Rejoined::NoSuchRoom);
    EXPECT_EQ(rooms.rejoin(player(), code, "", 0, now), Rooms::Rejoined::NoSuchRoom);
    EXPECT_EQ(rooms.rejoin(player(), wrongCode, token, 0, now), Rooms::Rejoined::NoSuchRoom);
    // The count says how many of the partner's messages the player already has. More than the
    // partner sent cannot be right, and the refusal leaves the seat free for the proper attempt
    // below.
    EXPECT_EQ(rooms.rejoin(player(), code, token, 5, now), Rooms::Rejoined::BadCount) << "only 4 were sent";
    auto back = player();
    // With a count of 1 the player has wait 0, so waits 1, 2 and 3 are sent again. The "yours":2
    // in the answer is the number of the seat's own messages that the room has.
    ASSERT_EQ(rooms.rejoin(back, code, token, 1, now), Rooms::Rejoined::Seated);
    EXPECT_EQ(back->texts, (std::vector<std::string>{"{\"type\":\"rejoined\",\"seat\":2,\"yours\":2}"}));
    EXPECT_EQ(back->relayed, std::vector<std::string>(fromMaker.begin() + 1, fromMaker.end()));
    EXPECT_EQ(maker->texts.back(), "{\"type\":\"partner-back\"}");
    rooms.relay(*back->room, 1, "K\2\0\0\0"s, now);
    EXPECT_EQ(maker->relayed.back(), "K\2\0\0\0"s);
    // The four refused attempts change neither count.
    EXPECT_EQ(rooms.counts().seatsKept, 1u);
    EXPECT_EQ(rooms.counts().seatsTakenBack, 1u);
    // The room goes on, so it has no line yet. The text after << is evaluated if the check fails,
    // so lines[0] is not touched while the list is empty.
    EXPECT_TRUE(outside.lines.empty()) << outside.lines[0];
}

TEST_F(RoomLogic, ASeatTakenBackFromAConnectionStillOpenClosesThatOneAndTellsThePartnerNothing) {
    auto [maker, joiner] = started();
    const size_t told = joiner->texts.size();
    auto back = player();
    // This is still within the countdown. A seat whose connection is open can change hands as soon
    // as the game has started, though a seat lost this early would not be kept.
    ASSERT_EQ(rooms.rejoin(back, codeOf(*maker), tokenOf(*maker), 0, now), Rooms::Rejoined::Seated);
    EXPECT_EQ(maker->closeCode, 4013);
    EXPECT_EQ(maker->closeReason, "seated again on another connection");
    // The old connection has let go of the room, so its own going can no longer end the game.
    EXPECT_FALSE(maker->room);
    EXPECT_EQ(joiner->texts.size(), told);
    EXPECT_EQ(back->texts, (std::vector<std::string>{"{\"type\":\"rejoined\",\"seat\":1,\"yours\":0}"}));
    // The token stays good after use: the same one takes the seat again, now from the second
    // connection.
    EXPECT_EQ(rooms.rejoin(player(), codeOf(*maker), tokenOf(*maker), 0, now), Rooms::Rejoined::Seated);
    EXPECT_EQ(back->closeCode, 4013);
}

TEST_F(RoomLogic, BeforeTheGameNoSeatIsKeptNorTakenBack) {
    auto maker = player(), joiner = player();
    rooms.make(maker, now);
    // The code and the token are both right here; the rejoin fails because the game has not
    // started.
    EXPECT_EQ(rooms.rejoin(player(), codeOf(*maker), tokenOf(*maker), 0, now), Rooms::Rejoined::NoSuchRoom);
    rooms.join(joiner, codeOf(*maker), now);
    joiner->go(false);
    EXPECT_EQ(maker->closeCode, 4010) << "measuring";
    auto [counting, lost] = started();
    // 21 + 2700 = 2721 ms into a countdown of 3000, so the game has not begun and the loss ends
    // the room at once.
    run(2'700ms);
    lost->go(false);
    EXPECT_EQ(counting->closeCode, 4010) << "counting down";
    EXPECT_EQ(rooms.open(), 0u);
}

TEST_F(RoomLogic, ASeatNotTakenBackInTimeEndsTheGameForThePartnerWhoWaitedUnclosedForSilence) {
    limits.reconnect_ms = 1'000;
    // Shorter than the wait for the lost player, so the one who stayed passes the silence limit
    // well before that wait is over.
    limits.silence_ms = 300;
    auto [maker, joiner] = started();
    run(3'000ms);
    // Sets the partner's silence to begin at the loss. At the first sweep it has been silent for
    // 999 ms, more than three times the limit.
    maker->heard(now);
    joiner->go(false);
    EXPECT_EQ(maker->texts.back(), "{\"type\":\"partner-away\",\"ms\":1000}");
    run(999ms);
    rooms.sweep(now);
    EXPECT_EQ(maker->closeCode, 0) << "the one who stayed is silent while it waits";
    run(1ms);
    rooms.sweep(now);
    EXPECT_EQ(maker->texts.back(), "{\"type\":\"partner-lost\"}");
    EXPECT_EQ(maker->closeCode, 4014);
    EXPECT_EQ(maker->closeReason, "partner did not come back");
    ASSERT_EQ(outside.lines.size(), 1u);
    EXPECT_TRUE(outside.lines[0].ends_with(": seat 2 lost and did not come back in 1.0 s"))
        << outside.lines[0];
    // Once the wait has run out the seat's token is worth nothing, even though it was right.
    EXPECT_EQ(rooms.rejoin(player(), codeOf(*maker), tokenOf(*joiner), 0, now), Rooms::Rejoined::NoSuchRoom);
    EXPECT_EQ(rooms.counts().gamesEnded[static_cast<size_t>(server::Ending::Lost)], 1u);
}

TEST_F(RoomLogic, AWatcherByTheWatchCodeCatchesUpOnBothSeatsThenSeesTheGameLiveAndSitsInNoSeat) {
    using namespace std::string_literals;
    // One place for watchers, so the second watcher is turned away until the first has gone.
    limits.watchers = 1;
    auto early = player();
    auto [maker, joiner] = started();
    std::shared_ptr<Room> room = maker->room;
    std::smatch watch;
    ASSERT_TRUE(std::regex_search(maker->texts.front(), watch, std::regex(R"re("watch":"([^"]+)")re")));
    const std::string code = watch[1];
    EXPECT_TRUE(server::isRoomCode(code)) << code;
    EXPECT_NE(code, codeOf(*maker));
    EXPECT_NE(joiner->texts.front().find("\"watch\":\"" + code + "\""), std::string::npos);
    rooms.relay(*room, 0, "K\0\0\0\0\x11"s, now);
    rooms.relay(*room, 1, "K\0\0\0\0"s, now);
    EXPECT_EQ(rooms.watch(player(), codeOf(*maker), now), Rooms::Watched::NoSuchRoom)
        << "the room's own code";
    auto watcher = player();
    // The watcher reads at once, so the game so far reaches it inside this call and the next
    // relayed message comes to it live.
    ASSERT_EQ(rooms.watch(watcher, code, now), Rooms::Watched::Watching);
    EXPECT_EQ(watcher->texts.size(), 2u);
    EXPECT_EQ(watcher->texts[0], "{\"type\":\"watching\"}");
    EXPECT_EQ(watcher->texts[1], joiner->texts.back()) << "the start";
    EXPECT_EQ(watcher->texts.size(), 2u);
    rooms.relay(*room, 1, "K\1\0\0\0\x48"s, now);
    // A byte in front of each message names its seat, 1 or 2. The first two come from the game so
    // far, the third came live.
    EXPECT_EQ(watcher->relayed,
              (std::vector<std::string>{"\1K\0\0\0\0\x11"s, "\2K\0\0\0\0"s, "\2K\1\0\0\0\x48"s}));
    EXPECT_EQ(rooms.watch(early, code, now), Rooms::Watched::Full);
    EXPECT_EQ(rooms.watching(), 1u);
    EXPECT_EQ(rooms.seated(), 2u) << "a watcher takes no seat";
    rooms.watcherGone(*room, watcher.get());
    EXPECT_EQ(rooms.watch(early, code, now), Rooms::Watched::Watching);
    maker->go(true);
    // A seat keeps its first close code, so 4015 also shows that the earlier answer Full did not
    // close this connection.
    EXPECT_EQ(early->closeCode, 4015);
    EXPECT_EQ(early->closeReason, "the game is over");
    EXPECT_EQ(rooms.watch(player(), code, now), Rooms::Watched::NoSuchRoom) << "the room is over";
}

// A long game's watcher reads the game so far in pieces while the game goes on: every message of both
// seats once and in its seat's order, the two seats in step, and the game's messages as they come once
// it has caught up; a watcher who goes or a game that ends while it reads leaves nothing behind.
TEST_F(RoomLogic, AWatcherComeLateReadsTheGameSoFarInPiecesInStepAndThenLive) {
    auto [maker, joiner] = started();
    std::shared_ptr<Room> room = maker->room;
    std::smatch watch;
    ASSERT_TRUE(std::regex_search(maker->texts.front(), watch, std::regex(R"re("watch":"([^"]+)")re")));
    std::array<std::vector<std::string>, 2> sent;
    std::array<uint32_t, 2> waits{};
    uint64_t sinceCame_bytes = 0; // of what came after the watchers, each after its seat's byte
    bool watched = false;
    // Sends a message as a seat would and notes it, so that what a watcher receives can be
    // compared with it. From the moment somebody watches, it also adds up what a watcher who reads
    // nothing falls behind by.
    const auto send = [&](int seat, const std::string& message) {
        sent[static_cast<size_t>(seat)].push_back(message);
        if (watched) sinceCame_bytes += 1 + message.size();
        ASSERT_EQ(rooms.relay(*room, seat, message, now), Rooms::Relayed::Relayed);
    };
    const auto play = [&](int seat, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t wait = waits[static_cast<size_t>(seat)]++;
            std::string keys{'K', static_cast<char>(wait & 0xff), static_cast<char>(wait >> 8), 0, 0};
            // Waits 3, 10, 17 and so on carry a key and are a byte longer, so the pieces do not
            // break at even places.
            if (wait % 7 == 3) keys += static_cast<char>(0x11 + seat);
            send(seat, keys);
            // Waits 0, 50, 100 and so on are followed by an H message, so a seat's messages are
            // not all waits and the two seats cannot be kept in step by a plain count of messages.
            if (wait % 50 == 0) {
                std::string hash{'H', static_cast<char>(wait & 0xff), static_cast<char>(wait >> 8), 0, 0};
                hash.append(8, static_cast<char>(seat));
                send(seat, hash);
            }
        }
    };
    // At 301 bytes this is longer than a piece of 200. It has to get through all the same, or the
    // reading would never move on.
    send(0, "P" + std::string(300, 'Z'));
    // One seat plays all its waits before the other begins, so the order of arrival is far out of
    // step and the reading has to interleave the two.
    play(0, 400);
    play(1, 400);
    auto watcher = player(), quitter = player(), toTheEnd = player();
    for (auto& w : {watcher, quitter, toTheEnd}) {
        // Set before watch, because watch reports the game so far from inside the call and a seat
        // that reads at once would take all of it there.
        w->readsAtOnce = false;
        ASSERT_EQ(rooms.watch(w, watch[1].str(), now), Rooms::Watched::Watching);
        EXPECT_TRUE(w->isBehind);
    }
    watched = true;
    EXPECT_TRUE(watcher->relayed.empty()) << "nothing before it reads";
    int pieces = 0;
    // Four waits, about 24 bytes with their seat bytes, come in between two pieces of 200, so the
    // reader gains on the game. The limit of 1,000 pieces makes a reader that never catches up
    // fail instead of running for ever.
    for (; !watcher->readPiece(200); ++pieces) {
        ASSERT_LT(pieces, 1'000);
        const size_t had = watcher->relayed.size();
        play(0, 2); // the game goes on meanwhile
        play(1, 2);
        ASSERT_EQ(watcher->relayed.size(), had) << "nothing live while it is behind";
    }
    // The first 400 waits of both seats and the pictures come to more than 4,600 bytes, far more
    // than ten pieces of 200 hold.
    EXPECT_GT(pieces, 10);
    // In step: neither seat's waits run ahead of the other's by more than a wait.
    std::array<std::vector<std::string>, 2> got;
    for (const std::string& m : watcher->relayed) {
        ASSERT_TRUE(m[0] == 1 || m[0] == 2);
        got[static_cast<size_t>(m[0] - 1)].push_back(m.substr(1));
        const auto keysOf = [&](size_t seat) {
            return std::count_if(got[seat].begin(), got[seat].end(), [](auto& k) { return k[0] == 'K'; });
        };
        // Checked after each message, so the seats must stay in step all along the reading and not
        // just at its end.
        EXPECT_LE(std::abs(keysOf(0) - keysOf(1)), 1);
    }
    // Three waits make three messages as long as none of their numbers is a multiple of 50, which
    // would bring an H as well. The lines below take exactly the last three, so other counts above
    // must keep clear of that.
    play(1, 2);
    play(0, 1);
    for (const std::string& m : std::vector<std::string>(watcher->relayed.end() - 3, watcher->relayed.end()))
        got[static_cast<size_t>(m[0] - 1)].push_back(m.substr(1));
    // Equality shows that nothing was lost, sent twice or put out of order where the reading
    // passes into the live game.
    EXPECT_EQ(got[0], sent[0]);
    EXPECT_EQ(got[1], sent[1]);
    EXPECT_TRUE(watcher->readPiece(200)) << "caught up: nothing more to read";
    // What came since counts against one who reads nothing, the game it came to never.
    EXPECT_EQ(quitter->behindBy, sinceCame_bytes);
    EXPECT_EQ(rooms.behindBy(*room, quitter.get()), sinceCame_bytes);
    EXPECT_EQ(rooms.behindBy(*room, watcher.get()), 0u);
    // One who goes while behind, and one still behind when the game ends.
    EXPECT_FALSE(quitter->readPiece(100));
    EXPECT_EQ(rooms.behindBy(*room, quitter.get()), sinceCame_bytes) << "a piece of the game it came to";
    rooms.watcherGone(*room, quitter.get());
    // Asking on behalf of a watcher who has gone answers that nothing is left and hands over no
    // message.
    EXPECT_TRUE(rooms.catchUp(*room, quitter.get(), 100, [](std::string_view) { ADD_FAILURE(); }));
    EXPECT_FALSE(toTheEnd->readPiece(100));
    maker->go(true);
    EXPECT_EQ(toTheEnd->closeCode, 4015);
    EXPECT_TRUE(room->catchingUp.empty());
}

// A pair of limits on a game's length and size, of which one is meant to be reached, with the
// reason the players should then be given.
struct OutgrownCase {
    const char* name;
    uint32_t length_s, bytes;
    size_t keyBytes; // in each wait's keys message
    const char* reason;
};

class GameOutgrows : public RoomLogic, public testing::WithParamInterface<OutgrownCase> {};

TEST_P(GameOutgrows, PastTheLongestGameBothAreClosedWithTheReasonAndTheRoomEnds) {
    const OutgrownCase& c = GetParam();
    limits.gameLength_s = c.length_s;
    limits.gameBytes = c.bytes;
    auto [maker, joiner] = started();
    std::shared_ptr<Room> room = maker->room;
    uint32_t wait = 0;
    // The bound lets a game that never ends fail the check below instead of looping for ever. The
    // phase can still be read after the end because the test holds the room itself.
    for (; wait < 1'000 && room->phase == Room::Phase::Started; ++wait) {
        std::string keys{'K', static_cast<char>(wait & 0xff), static_cast<char>(wait >> 8), 0, 0};
        keys.append(c.keyBytes, '\x11');
        // The message that goes past the limit is also answered with Relayed; the closing shows in
        // the seats.
        EXPECT_EQ(rooms.relay(*room, 0, keys, now), Rooms::Relayed::Relayed);
    }
    EXPECT_LT(wait, 1'000u) << "the game never ended";
    for (auto& seat : {maker, joiner}) {
        EXPECT_EQ(seat->closeCode, 4012);
        EXPECT_EQ(seat->closeReason, c.reason);
    }
    // wait has been raised past the last message sent, so it equals the number of messages.
    EXPECT_EQ(joiner->relayed.size(), wait) << "the last message still reaches the partner";
    ASSERT_EQ(outside.lines.size(), 1u);
    EXPECT_TRUE(outside.lines[0].ends_with(std::string(": ") + c.reason)) << outside.lines[0];
    EXPECT_EQ(rooms.open(), 0u);
    EXPECT_EQ(rooms.counts().gamesEnded[static_cast<size_t>(server::Ending::Refused)], 1u);
}

// Each case leaves the other limit far off. At 5 bytes a wait, 1,000 waits stay below 1 << 20
// bytes. With 32 key bytes a message is 37 bytes, so nine make 333 and pass 300 long before 7,200
// s of play.
INSTANTIATE_TEST_SUITE_P(RoomLogic, GameOutgrows,
                         testing::Values(OutgrownCase{"PastItsWaits", 2, 1 << 20, 0,
                                                      "the game reached this server's longest, 2 s"},
                                         OutgrownCase{
                                             "PastItsBytes", 7'200, 300, 32,
                                             "the game's keys outgrew what this server keeps of a game"}),
                         testing_support::caseName);

// One way for a player to go, with what the partner should be told and how the room's line should
// end. In the case without a partner, news, code and reason are not looked at.
struct GoingCase {
    const char* name;
    bool joined, left;
    int going; // 0 the maker, 1 the joiner
    const char* news;
    uint16_t code;
    const char* reason;
    const char* why; // the end of the room's line
};

class PartnerGoes : public RoomLogic, public testing::WithParamInterface<GoingCase> {};

TEST_P(PartnerGoes, ThePartnerIsToldAndClosedAndTheRoomLeavesOneLine) {
    const GoingCase& c = GetParam();
    limits.reconnect_ms = 0; // as a server that keeps no seat for a player lost
    // A maker alone is paired with a null seat, which then becomes staying, so the checks on the
    // partner are skipped.
    auto pair = c.joined ? started() : std::pair{player(), std::shared_ptr<Seat>()};
    if (!c.joined) rooms.make(pair.first, now);
    std::shared_ptr<Seat> going = c.going == 0 ? pair.first : pair.second;
    std::shared_ptr<Seat> staying = c.going == 0 ? pair.second : pair.first;
    going->go(c.left);
    if (staying) {
        EXPECT_EQ(staying->texts.back(), c.news);
        EXPECT_EQ(staying->closeCode, c.code);
        EXPECT_EQ(staying->closeReason, c.reason);
        EXPECT_FALSE(staying->room);
    }
    ASSERT_EQ(outside.lines.size(), 1u);
    EXPECT_TRUE(outside.lines[0].ends_with(c.why)) << outside.lines[0];
    EXPECT_EQ(rooms.open(), 0u);
    // The seat let go of its room the first time, so this second going does not reach the rooms.
    going->go(c.left);
    EXPECT_EQ(outside.lines.size(), 1u) << "a room ends once";
}

INSTANTIATE_TEST_SUITE_P(
    RoomLogic, PartnerGoes,
    testing::Values(GoingCase{"MakerLeaves", true, true, 0, "{\"type\":\"partner-left\"}", 4009,
                              "partner left", ": seat 1 left"},
                    GoingCase{"JoinerIsLost", true, false, 1, "{\"type\":\"partner-lost\"}", 4010,
                              "partner lost", ": seat 2 lost"},
                    GoingCase{"MakerAloneLeaves", false, true, 0, "", 0, "",
                              "nobody joined, ended after 0.0 s: its maker "
                              "went before anyone joined (seat 1 left)"}),
    testing_support::caseName);

TEST_F(RoomLogic, ALonelyRoomAndASilentSeatAreClosedIdleAndTheSilentOnesPartnerLost) {
    limits.lonelyRoom_ms = 1'000;
    limits.silence_ms = 500;
    limits.reconnect_ms = 0;
    auto lonely = player();
    rooms.make(lonely, now);
    auto [maker, joiner] = started();
    // The joiner's last pong came as the game started; the maker goes on talking, the joiner not.
    run(300ms);
    // 502 ms have passed. The lone maker has been silent all that time, beyond the 500 ms, and is
    // left open: while it waits, the limit for lonely rooms applies. The other two were last heard
    // at 181 ms, 321 ms ago.
    rooms.sweep(now);
    for (auto& seat : {lonely, maker, joiner})
        EXPECT_EQ(seat->closeCode, 0);
    // Now the lonely room is 1002 ms old, past its 1,000, and the joiner has been silent for 821
    // ms, past its 500. The maker is heard just before the sweep, so it is closed for its
    // partner's loss and not as idle.
    run(500ms);
    maker->heard(now);
    rooms.sweep(now);
    EXPECT_EQ(lonely->closeCode, 4005);
    EXPECT_EQ(lonely->closeReason, "idle");
    EXPECT_EQ(joiner->closeCode, 4005);
    EXPECT_EQ(maker->closeCode, 4010);
    EXPECT_EQ(maker->texts.back(), "{\"type\":\"partner-lost\"}");
    ASSERT_EQ(outside.lines.size(), 2u);
    // Both rooms end in the same sweep and the test does not fix their order, so either line may
    // come first. The brackets mark the room that nobody joined.
    EXPECT_TRUE(outside.lines[0].ends_with("(seat 1 idle)") || outside.lines[1].ends_with("(seat 1 idle)"));
    EXPECT_TRUE(outside.lines[0].ends_with(": seat 2 idle") || outside.lines[1].ends_with(": seat 2 idle"));
    EXPECT_EQ(rooms.open(), 0u);
}

TEST_F(RoomLogic, APrefixBeginsEveryCodeMadeAndAJoinToACodeWithoutItFindsNoRoom) {
    for (std::string own : {"q", "s2", "abcdefgh"}) {
        SCOPED_TRACE(own);
        // A second set of rooms, because the fixture's own was built with another prefix.
        Rooms prefixed{limits, own, outside};
        auto maker = player();
        prefixed.make(maker, now);
        std::string code = codeOf(*maker);
        EXPECT_TRUE(code.starts_with(own)) << code;
        // Eleven characters follow the prefix, and a code has at least 12: "q" gives 12, "s2"
        // gives 13 and "abcdefgh" gives 19.
        EXPECT_EQ(code.size(), std::max<size_t>(12, own.size() + 11)) << code;
        EXPECT_TRUE(server::isRoomCode(code, own)) << code;
        std::string elsewhere = code;
        elsewhere[0] = elsewhere[0] == 'r' ? 't' : 'r';
        // Another first letter, the code with its prefix cut off, and the code shifted by one
        // place, which keeps the length but moves the prefix.
        for (const std::string& wrong : {elsewhere, code.substr(own.size()), code.substr(1) + "a"})
            EXPECT_EQ(prefixed.join(player(), wrong, now), Rooms::Joined::NoSuchRoom) << wrong;
        EXPECT_EQ(prefixed.join(player(), code, now), Rooms::Joined::Seated);
        // TearDown ends the rooms of the fixture and not these. They have to be ended while they
        // still exist, because a room and its seats hold one another.
        prefixed.endAll("the test is over", now);
    }
}

TEST_F(RoomLogic, DrainedTheRoomsMakeNoneButTheOpenOnesTakeTheirPartnerAndPlayOn) {
    auto waiting = player();
    rooms.make(waiting, now);
    auto [maker, joiner] = started();
    rooms.drain();
    EXPECT_EQ(rooms.make(player(), now), Rooms::Made::Draining);
    // Draining stops new rooms. One that was already waiting still takes its partner.
    EXPECT_EQ(rooms.join(player(), codeOf(*waiting), now), Rooms::Joined::Seated);
    EXPECT_EQ(rooms.relay(*maker->room, 0, "K", now), Rooms::Relayed::Relayed);
    EXPECT_EQ(joiner->relayed.size(), 1u);
    maker->go(true);
    EXPECT_EQ(outside.ended, 1);
    // The waiting room, which now has both its players, is the one still open.
    EXPECT_EQ(rooms.open(), 1u);
}

TEST_F(RoomLogic, TheCountsFollowAGameAndARoomNobodyJoined) {
    limits.lonelyRoom_ms = 1'000;
    limits.reconnect_ms = 0;
    auto lonely = player();
    rooms.make(lonely, now);
    auto [maker, joiner] = started();
    EXPECT_EQ(rooms.seated(), 3u);
    // 5 bytes here and 3 in the next message make the 8 that bytesRelayed should show.
    rooms.relay(*maker->room, 0, "K\1\2\3\4", now);
    rooms.relay(*joiner->room, 1, "K\1\2", now);
    run(1'000ms);
    // Both players are heard just before the sweep, so it closes the lonely room alone, and that
    // closing is not counted as a silent one.
    maker->heard(now);
    joiner->heard(now);
    rooms.sweep(now);
    joiner->go(false);
    const server::RoomCounts& counts = rooms.counts();
    EXPECT_EQ(counts.made, 2u);
    EXPECT_EQ(counts.started, 1u);
    EXPECT_EQ(counts.messagesRelayed, 2u);
    EXPECT_EQ(counts.bytesRelayed, 8u);
    EXPECT_EQ(counts.lonelyClosed, 1u);
    EXPECT_EQ(counts.silentClosed, 0u);
    // The arrays are indexed by Ending. The joiner's loss counts at place 1 among the games, and
    // the lonely room, closed as idle, at place 2 among those that never started.
    EXPECT_EQ(counts.gamesEnded, (std::array<uint64_t, server::endings>{0, 1, 0, 0, 0}));
    EXPECT_EQ(counts.endedUnstarted, (std::array<uint64_t, server::endings>{0, 0, 1, 0, 0}));
    EXPECT_EQ(rooms.seated(), 0u);
}

} // namespace
