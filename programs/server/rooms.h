// The rooms, without sockets. A room seats its maker (seat 1) and one joiner (seat 2), measures both
// round trips with pings, tells both the start, and from then on hands every binary message to the
// partner and keeps it (kept_game.h) until the game ends; it runs no game. Time is passed in, and the rooms
// ask to be woken for their next ping, so that tests step time as they please; a player is an Occupant,
// whatever carries its messages.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control.h"
#include "kept_game.h"
#include "options.h"
#include "protocol.h"

namespace server {

using Clock = std::chrono::steady_clock;

inline constexpr int pingsPerSeat = 10;
inline constexpr std::chrono::milliseconds pingInterval{20};
// How long the pongs of a room's last ping are waited for.
inline constexpr std::chrono::milliseconds measureTimeout{5'000};
inline constexpr int countdown_ms = 3'000;
// The game's pace: a wait of 20 ms for each figure's step.
inline constexpr uint64_t waitsPerSecond = 50;
// What a seat that answered no ping at all counts as: the longest input delay.
inline constexpr int64_t unansweredRtt_us = 1'000'000;
// A seat taken back from the start is sent the kept messages in binary messages of about this size (one
// larger only for a message that is larger alone), each message within as u32 length and its bytes.
inline constexpr size_t keptBatch_bytes = 64 * 1024;

struct Room;

// How a room ended: a player left (a normal close), was lost (its connection broke, or it read nothing),
// was idle too long, was refused (a limit, a message out of place), or the server stopped.
enum class Ending { Left, Lost, Idle, Refused, Stopped };
inline constexpr size_t endings = 5;

// A player as its room sees it.
class Occupant {
  public:
    virtual ~Occupant() = default;
    // Seated in the room (0 the maker, 1 the joiner); the seated message follows.
    virtual void seat(const std::shared_ptr<Room>& room, int seat) = 0;
    // The room is over for this player: it is no longer told anything of it.
    virtual void unseat() = 0;
    virtual void sendText(std::string text) = 0;
    // The partner's binary message, to be sent on as it is; received: when the server had it whole.
    virtual void relay(std::string_view bytes, Clock::time_point received) = 0;
    // The room is about to send this many bytes at once (a whole game's kept messages, to a seat taken
    // back from the start): they do not count against what the player may leave unread.
    virtual void expectBacklog(size_t bytes) { (void)bytes; }
    // Ends the player's connection with the code and reason; its room learns at once (through seatGone).
    virtual void refuse(uint16_t code, std::string reason) = 0;
    // Ends the player's connection after the partner went: the room has ended already.
    virtual void close(uint16_t code, std::string reason) = 0;
    // The same with one of the protocol's closes and its reason.
    void refuse(const protocol::Close& how) { refuse(how.code, std::string(how.reason)); }
    void close(const protocol::Close& how) { close(how.code, std::string(how.reason)); }
    // When the player was last heard from; heard() starts its silence afresh.
    virtual Clock::time_point lastHeard() const = 0;
    virtual void heard(Clock::time_point now) = 0;
    // Whether the player said in its hello that it rolls back (plays on a guess of its partner's keys and
    // is put back when they say otherwise): two such seats need no more than a small input delay.
    virtual bool rollsBack() const { return false; }
    // A watcher come in a game under way: the game so far waits in the room, to be asked for a piece at
    // a time (Rooms::catchUp) as the watcher reads; the game's messages as they come follow once it has
    // caught up. Told again with every message that comes meanwhile: the bytes of those that came since
    // it began to watch and it has not been handed yet, which count as unread, as a message relayed to it
    // and not read would (the game it came to never does).
    virtual void behind(uint64_t sinceCame_bytes) = 0;
};

// A watcher still reading the game so far: how far it has come in each seat's messages, how many each
// seat had sent when it came, and the bytes of those sent since that it has not been handed yet.
struct CatchingUp {
    const Occupant* watcher = nullptr;
    std::array<SeatMessages::Place, 2> places;
    std::array<uint64_t, 2> cameAt{};
    uint64_t sinceCame_bytes = 0;
};

struct Room {
    uint64_t serial = 0;
    std::string code;
    enum class Phase { Waiting, Measuring, Started, Ended } phase = Phase::Waiting;
    Clock::time_point made, seated, started;
    std::string madeWall;
    std::array<std::shared_ptr<Occupant>, 2> seats;
    std::array<std::array<Clock::time_point, pingsPerSeat>, 2> pingSent{};
    std::array<std::array<int64_t, pingsPerSeat>, 2> rtt_us{};
    std::array<int, 2> pongs{};
    int pingsSent = 0;
    Start start;
    bool picturesSent = false;        // seat 1's pictures, sent once
    Clock::time_point wakeAt{};       // while measuring: the next ping, or the end of the wait for pongs
    std::array<SeatMessages, 2> kept; // each seat's binary messages since the start
    // Each seat's secret, given with its seat, that takes the seat back after a broken connection.
    std::array<std::string, 2> tokens;
    // A seat whose connection broke in the game is kept for it until then (or is not away: {}).
    std::array<Clock::time_point, 2> awayUntil{};
    bool away(int seat) const { return awayUntil[static_cast<size_t>(seat)] != Clock::time_point{}; }
    // A code of its own that lets one watch the game and gives no seat, and those watching.
    std::string watchCode;
    std::vector<std::shared_ptr<Occupant>> watchers;
    std::vector<CatchingUp> catchingUp; // watchers among them not yet sent the game so far

    // The room as its log line names it: never its whole code, which is its key.
    std::string name() const { return "room " + std::to_string(serial) + " (" + code.substr(0, 2) + "...)"; }
};

// What the rooms need from outside.
class RoomsOutside {
  public:
    virtual ~RoomsOutside() = default;
    // Rooms::wake is wanted at this time (or soon after); a wake before it does no harm.
    virtual void wakeAt(Clock::time_point when) = 0;
    // One line of the server's log (a room's end).
    virtual void log(const std::string& line) = 0;
    // The time of day, for the log: "2027-01-03T01:57:09Z".
    virtual std::string timeOfDay() = 0;
    // A room is over (and no longer counted open).
    virtual void roomEnded() {}
};

// What the rooms have done since the server started, for its metrics.
struct RoomCounts {
    uint64_t made = 0, started = 0;
    std::array<uint64_t, endings> gamesEnded{};     // rooms whose game had started, by how they ended
    std::array<uint64_t, endings> endedUnstarted{}; // rooms that ended before their game started
    uint64_t messagesRelayed = 0, bytesRelayed = 0; // binary messages handed to a partner
    uint64_t lonelyClosed = 0, silentClosed = 0;    // players closed idle by each limit
    uint64_t seatsKept = 0, seatsTakenBack = 0;     // seats whose connection broke in a game, and came back
};

class Rooms {
  public:
    // prefix: what every code made here begins with (--room-prefix), or empty.
    Rooms(const Limits& limits, std::string prefix, RoomsOutside& outside)
        : limits_(limits), prefix_(std::move(prefix)), outside_(outside) {}

    enum class Made { Seated, TooManyRooms, Draining };
    Made make(const std::shared_ptr<Occupant>& maker, Clock::time_point now);
    enum class Joined { Seated, NoSuchRoom, Full };
    Joined join(const std::shared_ptr<Occupant>& joiner, std::string_view code, Clock::time_point now);
    // A player whose connection broke takes its seat back (its old connection, if the server still
    // holds it, is closed with protocol::seatedAgain): given the token of the seat and how many of the
    // partner's messages it has, it is told "rejoined" with how many of its own the room holds, and sent the
    // partner's it lacks. A wrong token finds no such room, as a wrong code does. A player that lost its own
    // messages too (ownMessages: how many it still has, 0 for a page reloaded) is sent those first, and
    // told the game's start with the counts, so that it plays the game again from its first wait; the
    // messages go to it in batches (keptBatch_bytes).
    enum class Rejoined { Seated, NoSuchRoom, BadCount };
    Rejoined rejoin(const std::shared_ptr<Occupant>& player, std::string_view code, std::string_view token,
                    uint64_t partnerMessages, Clock::time_point now,
                    std::optional<uint64_t> ownMessages = std::nullopt);
    // A watcher of the room whose watch code is given (seated as seat -1): told "watching", then, once
    // the game has started, its start and every message of both seats so far, each after a byte naming
    // its seat (1 or 2), and the game's messages as they come. A slow watcher is its own connection's to
    // drop: nobody waits for it. At most --max-watchers a room. One that comes in a game under way is
    // told it is behind, and asks for the game so far through catchUp.
    enum class Watched { Watching, NoSuchRoom, Full };
    Watched watch(const std::shared_ptr<Occupant>& watcher, std::string_view code, Clock::time_point now);
    // The next piece of the game so far for a watcher behind: messages of both seats, each after its
    // seat's byte, the seat whose waits are fewer first (so that both come in step), handed to take until
    // they hold most_bytes or more. True once the watcher has had all of it: from then on it is sent
    // the game's messages as they come (and a watcher not behind is told true at once).
    bool catchUp(Room& room, const Occupant* watcher, size_t most_bytes,
                 const std::function<void(std::string_view)>& take);
    // What a watcher behind was last told it is behind by, less what it has been handed since (0 for one
    // not behind).
    uint64_t behindBy(const Room& room, const Occupant* watcher) const;
    void watcherGone(Room& room, const Occupant* watcher);
    // The watchers of the rooms open.
    size_t watching() const;
    void pong(Room& room, int seat, int n, Clock::time_point now);
    // A seat's binary message, handed to the partner and kept, unless the room has not started (where no
    // binary message belongs) or it is pictures other than seat 1's first. A game that outgrows what a
    // room keeps (--max-game-s, --max-game-bytes) ends there for both, closed with protocol::gameTooLong
    // or gameTooBig. The caller keeps
    // the room alive through the call.
    enum class Relayed { Relayed, NotStarted, PicturesOutOfPlace };
    Relayed relay(Room& room, int seat, std::string_view bytes, Clock::time_point received);
    // A seated player went: the partner is told (that it left, for Left; that it was lost otherwise) and
    // closed, and the room ends. Past the count down, a player lost or idle keeps its seat for --reconnect-ms
    // instead: the partner is told "partner-away", and the room waits. So does one that left saying it
    // may come back (mayReturn: a page closed or reloaded, whose browser says it is going away).
    void seatGone(const std::shared_ptr<Room>& room, int seat, Ending how, const std::string& why,
                  Clock::time_point now, bool mayReturn = false);
    // Sends the pings that are due, and starts the rooms whose pongs are in or no longer waited for.
    void wake(Clock::time_point now);
    // Closes a room waiting too long for its second player, a seated player silent too long, and a room
    // whose player away did not come back in time (its partner is closed with protocol::partnerNotBack).
    void sweep(Clock::time_point now);
    // Ends every room (the server is stopping): each one's line is logged, nobody is told.
    void endAll(const std::string& why, Clock::time_point now);
    size_t open() const { return rooms_.size(); }
    // The players in the rooms open.
    size_t seated() const;
    const RoomCounts& counts() const { return counts_; }
    // No room is made from now on; the rooms open play on, and joins to them are taken.
    void drain() { draining_ = true; }
    bool draining() const { return draining_; }

  private:
    void measure(const std::shared_ptr<Room>& room, Clock::time_point now);
    void ping(const std::shared_ptr<Room>& room, Clock::time_point now);
    void begin(Room& room, Clock::time_point now);
    void endRoom(Room& room, const std::string& why, Ending how, Clock::time_point now);
    // The game has outgrown what a room keeps: both are closed, and the room ends.
    void outgrown(Room& room, Clock::time_point now);
    void notBack(Room& room, int seat, Clock::time_point now);
    void wakeRoomAt(Room& room, Clock::time_point when);
    void stopWaking(Room& room);

    const Limits& limits_;
    const std::string prefix_;
    RoomsOutside& outside_;
    uint64_t roomsMade_ = 0;
    bool draining_ = false;
    RoomCounts counts_;
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;
    std::unordered_map<std::string, std::shared_ptr<Room>> watchCodes_;
    struct EarlierWake {
        bool operator()(const std::pair<Clock::time_point, Room*>& a,
                        const std::pair<Clock::time_point, Room*>& b) const {
            return a.first != b.first ? a.first < b.first : std::less<Room*>()(a.second, b.second);
        }
    };
    std::set<std::pair<Clock::time_point, Room*>, EarlierWake> wakes_;
};

} // namespace server
