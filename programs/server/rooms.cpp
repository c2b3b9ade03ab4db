// The rooms, without sockets: see rooms.h.
#include "rooms.h"

#include <algorithm>
#include <vector>

namespace server {

namespace {

// The pointer leads into the room's own list, so it holds only until an entry is added or erased.
// Null means the watcher has the whole game so far and takes live messages.
CatchingUp* behindOf(Room& room, const Occupant* occupant) {
    if (room.catchingUp.empty()) return nullptr;
    auto found = std::find_if(room.catchingUp.begin(), room.catchingUp.end(),
                              [occupant](const CatchingUp& c) { return c.watcher == occupant; });
    return found == room.catchingUp.end() ? nullptr : &*found;
}

// Cut down to whole tenths, not rounded: 1,990 ms gives 19 tenths.
std::string seconds(Clock::duration duration) {
    auto tenths_s = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() / 100;
    return tenths(tenths_s) + " s";
}

// "2 hours", "90 minutes", "45 s": the longest game, as a player reads it.
std::string gameLength(uint32_t length_s) {
    // The largest unit that divides the length evenly is taken, so nothing is rounded away: 5400
    // leaves 1800 over from hours and becomes 90 minutes, while 3601 stays in seconds.
    if (length_s % 3600 == 0)
        return std::to_string(length_s / 3600) + (length_s == 3600 ? " hour" : " hours");
    if (length_s % 60 == 0) return std::to_string(length_s / 60) + (length_s == 60 ? " minute" : " minutes");
    return std::to_string(length_s) + " s";
}

} // namespace

// A refusal comes before anything is made or counted. Otherwise the maker takes seat 0 of a
// waiting room; seats are counted from 0 here and from 1 in what players are told.
Rooms::Made Rooms::make(const std::shared_ptr<Occupant>& maker, Clock::time_point now) {
    if (draining_) return Made::Draining;
    if (rooms_.size() >= limits_.rooms) return Made::TooManyRooms;
    auto room = std::make_shared<Room>();
    do
        room->code = makeRoomCode(prefix_);
    while (rooms_.count(room->code));
    room->serial = ++roomsMade_;
    ++counts_.made;
    room->made = now;
    room->madeWall = outside_.timeOfDay();
    room->seats[0] = maker;
    for (std::string& token : room->tokens)
        token = makeToken();
    // Of the same prefix as the room's, so that a balancer sends a watcher to the room's server.
    do
        room->watchCode = makeRoomCode(prefix_);
    // The room is not in the map yet, so its own code has to be compared separately. Were the two
    // codes equal, whoever was given the code to watch could join with it.
    while (rooms_.count(room->watchCode) || watchCodes_.count(room->watchCode) ||
           room->watchCode == room->code);
    // Both maps know the room before the maker hears its codes, and endRoom takes it out of both.
    rooms_.emplace(room->code, room);
    watchCodes_.emplace(room->watchCode, room);
    maker->seat(room, 0);
    maker->sendText(seatedMessage(room->code, 1, room->tokens[0], room->watchCode));
    return Made::Seated;
}

Rooms::Joined Rooms::join(const std::shared_ptr<Occupant>& joiner, std::string_view code,
                          Clock::time_point now) {
    // Text not shaped like a code of this server's prefix is never looked up, and gets the same
    // answer as a code no room has.
    auto found = isRoomCode(code, prefix_) ? rooms_.find(std::string(code)) : rooms_.end();
    if (found == rooms_.end()) return Joined::NoSuchRoom;
    std::shared_ptr<Room> room = found->second;
    // The phase counts as well as the seat: in a game under way, seat 1 may stand empty while its
    // player is away, and only rejoin, with the seat's token, may fill it.
    if (room->phase != Room::Phase::Waiting || room->seats[1]) return Joined::Full;
    room->seats[1] = joiner;
    joiner->seat(room, 1);
    joiner->sendText(seatedMessage(room->code, 2, room->tokens[1], room->watchCode));
    // Only once both seats are filled, since the measurement reaches for both without checking.
    measure(room, now);
    return Joined::Seated;
}

Rooms::Watched Rooms::watch(const std::shared_ptr<Occupant>& watcher, std::string_view code,
                            Clock::time_point) {
    auto found = isRoomCode(code, prefix_) ? watchCodes_.find(std::string(code)) : watchCodes_.end();
    if (found == watchCodes_.end()) return Watched::NoSuchRoom;
    std::shared_ptr<Room> room = found->second;
    if (room->watchers.size() >= limits_.watchers) return Watched::Full;
    room->watchers.push_back(watcher);
    // A watcher is seated as -1, which must never be used as an index into the room's seats.
    watcher->seat(room, -1);
    watcher->sendText(bareMessage(protocol::message::watching));
    // Before the start there is nothing to catch up on: begin sends the start to the watchers
    // along with the players, and relay hands them each message from the first.
    if (room->phase != Room::Phase::Started) return Watched::Watching;
    watcher->sendText(startMessage(room->start, countdown_ms));
    // The game so far goes as the watcher reads it: all at once, a long game's would be more than a
    // connection may leave unread, and would hold the server's memory while it went.
    room->catchingUp.push_back(
        CatchingUp{watcher.get(), {}, {room->kept[0].count(), room->kept[1].count()}, 0});
    // The entry has to be in the list by now, since catchUp takes a watcher without one to have
    // caught up. The counts put in it mark where the game stood on arrival; what lies past them
    // came since.
    watcher->behind(0);
    return Watched::Watching;
}

// Gives a watcher the next piece of the kept game and returns true once nothing is left, when its
// entry goes and relay sends to it directly. The limit is checked before each message, so the last
// may pass it: with a limit of 100 and 90 given, a tagged message of 31 bytes still goes, making
// 121. The callback must not change the catching-up list, as the entry is held across its calls,
// and must not keep the view, whose string is used again.
bool Rooms::catchUp(Room& room, const Occupant* watcher, size_t most_bytes,
                    const std::function<void(std::string_view)>& take) {
    auto behind = std::find_if(room.catchingUp.begin(), room.catchingUp.end(),
                               [watcher](const CatchingUp& c) { return c.watcher == watcher; });
    if (behind == room.catchingUp.end()) return true;
    std::array<SeatMessages::Place, 2>& places = behind->places;
    size_t given = 0;
    std::string tagged;
    std::array<bool, 2> readAll{};
    while (given < most_bytes && !(readAll[0] && readAll[1])) {
        // The two seats' messages are merged by game time: the seat whose place has fewer waits
        // behind it goes next, seat 0 on a tie, and once one seat is read to its end the other
        // goes on alone.
        const size_t seat = readAll[0] ? 1 : readAll[1] ? 0 : places[1].waits() < places[0].waits() ? 1 : 0;
        bool one = false;
        readAll[seat] = room.kept[seat].read(places[seat], [&](std::string_view message) {
            // One message a read, so that the seat is chosen anew after each. Refusing the second
            // leaves it for a later read.
            if (one) return false;
            one = true;
            tagged.assign(1, static_cast<char>(seat + 1));
            tagged.append(message);
            // Only messages past the counts at arrival were added to this sum by relay, so only
            // they are taken off it. The sum is unsigned, and the smaller of the two is subtracted
            // so that it cannot wrap below zero.
            if (places[seat].messages() >= behind->cameAt[seat])
                behind->sinceCame_bytes -= std::min<uint64_t>(behind->sinceCame_bytes, tagged.size());
            take(tagged);
            given += tagged.size();
            return true;
        });
    }
    // Stopping at the limit may leave a seat's end not yet seen although nothing remains there;
    // the next call finds that out and erases the entry.
    if (!(readAll[0] && readAll[1])) return false;
    room.catchingUp.erase(behind);
    return true;
}

uint64_t Rooms::behindBy(const Room& room, const Occupant* watcher) const {
    for (const CatchingUp& c : room.catchingUp)
        if (c.watcher == watcher) return c.sinceCame_bytes;
    return 0;
}

void Rooms::watcherGone(Room& room, const Occupant* watcher) {
    std::erase_if(room.watchers,
                  [watcher](const std::shared_ptr<Occupant>& w) { return w.get() == watcher; });
    // The entry holds a bare pointer, so it must go with the watcher: a later one at the same
    // address would be taken for it.
    std::erase_if(room.catchingUp, [watcher](const CatchingUp& c) { return c.watcher == watcher; });
}

size_t Rooms::watching() const {
    size_t watchers = 0;
    for (const auto& [code, room] : rooms_)
        watchers += room->watchers.size();
    return watchers;
}

// Gives a seat back to whoever holds its token and sends what the player lacks. A wrong token, an
// unknown code and a game not under way all get the same answer. A count above what is kept is
// refused before anything changes; an equal one is fine and leaves nothing to send from that side.
Rooms::Rejoined Rooms::rejoin(const std::shared_ptr<Occupant>& player, std::string_view code,
                              std::string_view token, uint64_t partnerMessages, Clock::time_point now,
                              std::optional<uint64_t> ownMessages) {
    auto found = isRoomCode(code, prefix_) ? rooms_.find(std::string(code)) : rooms_.end();
    if (found == rooms_.end()) return Rejoined::NoSuchRoom;
    std::shared_ptr<Room> room = found->second;
    int seat = sameToken(token, room->tokens[0]) ? 0 : sameToken(token, room->tokens[1]) ? 1 : -1;
    // Only a game keeps a seat: before it, a broken connection has ended the room.
    if (seat < 0 || room->phase != Room::Phase::Started) return Rejoined::NoSuchRoom;
    const SeatMessages& partnerKept = room->kept[static_cast<size_t>(1 - seat)];
    const SeatMessages& ownKept = room->kept[static_cast<size_t>(seat)];
    if (partnerMessages > partnerKept.count() || (ownMessages && *ownMessages > ownKept.count()))
        return Rejoined::BadCount;
    // The connection the seat had is still open here, though the player has given up on it.
    if (std::shared_ptr<Occupant> old = room->seats[static_cast<size_t>(seat)]) {
        // Out of the seat before it is closed, so that the old connection's end is not taken for
        // the seat's, which the new one is about to fill.
        old->unseat();
        old->close(protocol::seatedAgain);
    }
    // Read before the next line clears it: the partner is told of a return only if the seat was
    // away, not when a new connection replaced one still open.
    const bool wasAway = room->away(seat);
    room->awayUntil[static_cast<size_t>(seat)] = {};
    room->seats[static_cast<size_t>(seat)] = player;
    ++counts_.seatsTakenBack;
    player->seat(room, seat);
    if (ownMessages) {
        player->sendText(
            rejoinedFromStartMessage(seat + 1, ownKept.count(), partnerKept.count(), room->start));
        // A whole game's messages, a few bytes each: in a few large messages, which a page takes in far
        // sooner than one message event for each.
        std::vector<std::string> batches(1);
        size_t total_bytes = 0;
        // Each message is preceded by its length in four bytes, lowest first: 300 goes as 2C 01 00
        // 00. A batch is closed when the next message would take it past the limit, but a message
        // too large for any batch still goes whole in one of its own, since an empty batch accepts
        // anything.
        const auto add = [&](std::string_view message) {
            if (!batches.back().empty() && batches.back().size() + 4 + message.size() > keptBatch_bytes)
                batches.emplace_back();
            for (int shift = 0; shift < 32; shift += 8)
                batches.back().push_back(static_cast<char>((message.size() >> shift) & 0xFF));
            batches.back().append(message);
            total_bytes += 4 + message.size();
        };
        // The player's own messages come first, then the partner's, and one batch may hold the end
        // of one and the beginning of the other. The text sent before them gives both counts.
        ownKept.each(*ownMessages, add);
        partnerKept.each(partnerMessages, add);
        // Announced before the first batch goes, length bytes included, so that the burst is
        // already allowed for when it is queued.
        player->expectBacklog(total_bytes);
        for (const std::string& batch : batches)
            if (!batch.empty()) player->relay(batch, now);
    } else {
        player->sendText(rejoinedMessage(seat + 1, ownKept.count()));
        partnerKept.each(partnerMessages, [&](std::string_view message) { player->relay(message, now); });
    }
    // Silence is counted afresh: both waited for the one who came back.
    for (auto& occupant : room->seats)
        if (occupant) occupant->heard(now);
    if (wasAway)
        if (Occupant* partner = room->seats[static_cast<size_t>(1 - seat)].get())
            partner->sendText(bareMessage(protocol::message::partnerBack));
    return Rejoined::Seated;
}

// Both seats must be filled. The first round of pings goes at once, and the room's wake-ups bring
// the others.
void Rooms::measure(const std::shared_ptr<Room>& room, Clock::time_point now) {
    room->phase = Room::Phase::Measuring;
    room->seated = now;
    // Silence is counted from here: the maker may have waited long and quietly for the partner.
    for (auto& seat : room->seats)
        seat->heard(now);
    ping(room, now);
}

// Sends one round to both seats and sets the wake-up for the next. After the last round the wait
// is the longer measureTimeout for pongs still due, and the call that follows it begins the game
// with whatever came.
void Rooms::ping(const std::shared_ptr<Room>& room, Clock::time_point now) {
    if (room->phase != Room::Phase::Measuring) return;
    if (room->pingsSent == pingsPerSeat) return begin(*room, now); // the pongs that never came
    int n = room->pingsSent++;
    // A copy, because a send may end the room and empty its seats. The phase is looked at again
    // before each send and before the wake-up is set, since an ended room must not be left among
    // the wake-ups.
    std::array<std::shared_ptr<Occupant>, 2> seats = room->seats;
    for (int seat = 0; seat < 2 && room->phase == Room::Phase::Measuring; ++seat) {
        room->pingSent[seat][n] = now;
        seats[seat]->sendText(pingMessage(n));
    }
    if (room->phase == Room::Phase::Measuring)
        wakeRoomAt(*room, now + (room->pingsSent < pingsPerSeat ? pingInterval : measureTimeout));
}

void Rooms::pong(Room& room, int seat, int n, Clock::time_point now) {
    // A pong counts once, and only for a ping already sent. Late, repeated or invented numbers are
    // dropped, so none can overwrite a time or push the count up.
    if (room.phase != Room::Phase::Measuring || n < 0 || n >= room.pingsSent || room.rtt_us[seat][n] != 0)
        return;
    auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - room.pingSent[seat][n]);
    // Zero stands for a ping not answered, so a round trip under a microsecond is kept as 1.
    room.rtt_us[seat][n] = std::max<int64_t>(1, rtt.count());
    ++room.pongs[seat];
    if (room.pongs[0] == pingsPerSeat && room.pongs[1] == pingsPerSeat) begin(room, now);
}

// Reached from the last pong or from the wake-up after the last ping, whichever is first; the
// phase check makes the other do nothing.
void Rooms::begin(Room& room, Clock::time_point now) {
    if (room.phase != Room::Phase::Measuring) return;
    room.phase = Room::Phase::Started;
    room.started = now;
    ++counts_.started;
    stopWaking(room);
    std::array<int64_t, 2> seatRtt_us{};
    for (int seat = 0; seat < 2; ++seat) {
        std::vector<int64_t> answered;
        for (int64_t rtt : room.rtt_us[seat])
            if (rtt != 0) answered.push_back(rtt);
        // A single pong missing is enough for the seat to be given the fixed figure for unanswered
        // pings in place of its measured times.
        seatRtt_us[seat] = answered.size() == pingsPerSeat ? percentile95_us(answered) : unansweredRtt_us;
    }
    room.start = startFor(seatRtt_us[0], seatRtt_us[1]);
    // Two seats that roll back cover the round trip with their guesses: a small delay of their own.
    if (room.seats[0]->rollsBack() && room.seats[1]->rollsBack())
        room.start.delay = static_cast<int>(limits_.rollbackDelay_waits);
    std::array<std::shared_ptr<Occupant>, 2> seats = room.seats;
    for (auto& seat : seats)
        if (room.phase == Room::Phase::Started) seat->sendText(startMessage(room.start, countdown_ms));
    // Copied only after the seats were told: had that ended the room, this list would be empty and
    // no watcher would be sent a start.
    std::vector<std::shared_ptr<Occupant>> watchers = room.watchers;
    for (auto& watcher : watchers)
        watcher->sendText(startMessage(room.start, countdown_ms));
}

// Keeps a message, then passes it to the partner and the watchers. Pictures are taken once a game
// and only from seat 0; anything refused is neither kept nor passed on.
Rooms::Relayed Rooms::relay(Room& room, int seat, std::string_view bytes, Clock::time_point received) {
    if (room.phase != Room::Phase::Started) return Relayed::NotStarted;
    if (!bytes.empty() && static_cast<uint8_t>(bytes.front()) == protocol::picturesTag) {
        if (seat != 0 || room.picturesSent) return Relayed::PicturesOutOfPlace;
        room.picturesSent = true;
    }
    // Kept before it is sent, whoever is there to take it: a partner who is away gets it from
    // rejoin, and a watcher behind from catchUp.
    room.kept[static_cast<size_t>(seat)].add(bytes);
    const uint64_t mostWaits = uint64_t{limits_.gameLength_s} * waitsPerSecond;
    // Worked out now but acted on at the end, so the message that crosses a limit is still
    // delivered. Reaching a limit exactly is allowed.
    const bool over = room.kept[0].waits() > mostWaits || room.kept[1].waits() > mostWaits ||
                      room.kept[0].bytes() + room.kept[1].bytes() > limits_.gameBytes;
    if (Occupant* partner = room.seats[1 - seat].get()) {
        ++counts_.messagesRelayed;
        counts_.bytesRelayed += bytes.size();
        partner->relay(bytes, received);
    }
    if (!room.watchers.empty()) {
        std::string tagged(1, static_cast<char>(seat + 1));
        tagged.append(bytes);
        // A watcher that reads too slowly leaves the list as it is dropped.
        std::vector<std::shared_ptr<Occupant>> watchers = room.watchers;
        for (auto& watcher : watchers) {
            // One behind is handed it in its turn: it only counts against what it may leave unread.
            CatchingUp* behind = behindOf(room, watcher.get());
            // The entry is looked up afresh for each watcher, because dropping one changes the
            // list. Sending directly to one still behind would put this message ahead of older
            // ones it has not had.
            if (!behind) {
                watcher->relay(tagged, received);
                continue;
            }
            behind->sinceCame_bytes += tagged.size();
            watcher->behind(behind->sinceCame_bytes);
        }
    }
    // The partner may have gone meanwhile (it read nothing), which has ended the room.
    if (over && room.phase == Room::Phase::Started) outgrown(room, received);
    return Relayed::Relayed;
}

// If both limits are passed, the length is the one named. The players are closed here with that
// reason, because endRoom only unseats them; the watchers are left to it.
void Rooms::outgrown(Room& room, Clock::time_point now) {
    const bool long_ = room.kept[0].waits() > uint64_t{limits_.gameLength_s} * waitsPerSecond ||
                       room.kept[1].waits() > uint64_t{limits_.gameLength_s} * waitsPerSecond;
    const protocol::Close how = long_ ? protocol::gameTooLong : protocol::gameTooBig;
    const std::string reason =
        std::string(how.reason) + (long_ ? ", " + gameLength(limits_.gameLength_s) : std::string());
    std::array<std::shared_ptr<Occupant>, 2> seats = room.seats;
    for (auto& seat : seats)
        if (seat) {
            seat->unseat();
            seat->close(how.code, reason);
        }
    endRoom(room, reason, Ending::Refused, now);
}

// A seat's connection is gone: either the seat is held for a while or the room ends. It is held
// for a player lost or idle, or one who may return, but not for one who left. Sweep ends the room
// if nobody takes the seat back in time.
void Rooms::seatGone(const std::shared_ptr<Room>& room, int seat, Ending how, const std::string& why,
                     Clock::time_point now, bool mayReturn) {
    if (room->phase == Room::Phase::Ended) return;
    const bool left = how == Ending::Left;
    std::shared_ptr<Occupant> partner = room->seats[1 - seat];
    // Only a game under way keeps a seat: a player who comes back catches up on its waits, and a
    // count down missed cannot be caught up on.
    if (room->phase == Room::Phase::Started &&
        now - room->started >= std::chrono::milliseconds(countdown_ms) &&
        (how == Ending::Lost || how == Ending::Idle || mayReturn) && limits_.reconnect_ms > 0 &&
        !room->away(seat)) {
        ++counts_.seatsKept;
        room->seats[static_cast<size_t>(seat)].reset();
        room->awayUntil[static_cast<size_t>(seat)] = now + std::chrono::milliseconds(limits_.reconnect_ms);
        // Both may be away at once (the server's own network gone for a moment): each is waited for.
        if (partner)
            partner->sendText("{\"type\":\"" + std::string(protocol::message::partnerAway) +
                              "\",\"ms\":" + std::to_string(limits_.reconnect_ms) + "}");
        return;
    }
    // Null if the partner is away itself. Otherwise it leaves its seat first, so that its own
    // closing does not come back here as a second loss, and is told why before the close.
    if (partner) {
        partner->unseat();
        partner->sendText(
            bareMessage(left ? protocol::message::partnerLeft : protocol::message::partnerLost));
        partner->close(left ? protocol::partnerLeft : protocol::partnerLost);
    }
    endRoom(*room, room->seats[1] ? why : "its maker went before anyone joined (" + why + ")", how, now);
}

// Called by sweep when a seat's time to come back has run out. A partner missing here is away too,
// and then the whole game counts as lost by both, even if that partner had time left.
void Rooms::notBack(Room& room, int seat, Clock::time_point now) {
    std::shared_ptr<Occupant> partner = room.seats[static_cast<size_t>(1 - seat)];
    if (partner) {
        partner->unseat();
        partner->sendText(bareMessage(protocol::message::partnerLost));
        partner->close(protocol::partnerNotBack);
    }
    const bool both = !partner;
    endRoom(room,
            both ? "both seats lost"
                 : "seat " + std::to_string(seat + 1) + " lost and did not come back in " +
                       seconds(std::chrono::milliseconds(limits_.reconnect_ms)),
            Ending::Lost, now);
}

// Ends a room once, whatever the cause. Players are unseated but not closed, which is up to the
// caller; watchers are closed here.
void Rooms::endRoom(Room& room, const std::string& why, Ending how, Clock::time_point now) {
    if (room.phase == Room::Phase::Ended) return;
    // The phase before the end picks the tally and the wording of the log line, so both come
    // before it is changed.
    ++(room.phase == Room::Phase::Started ? counts_.gamesEnded
                                          : counts_.endedUnstarted)[static_cast<size_t>(how)];
    std::string line = room.name() + ": made " + room.madeWall;
    if (room.phase == Room::Phase::Waiting) {
        line += ", nobody joined";
    } else {
        line += ", seated 2 after " + seconds(room.seated - room.made);
        if (room.phase == Room::Phase::Started)
            line += ", started after " + seconds(room.started - room.seated) + " with round trip " +
                    tenths(room.start.rtt_tenths_ms) + " ms and delay " + std::to_string(room.start.delay);
        else
            line += ", never started";
    }
    line += ", ended after " + seconds(now - room.made) + ": " + why;
    outside_.log(line);
    // Set before anyone is unseated or closed: a call that comes back to seatGone or endRoom from
    // those then returns at once.
    room.phase = Room::Phase::Ended;
    for (SeatMessages& kept : room.kept)
        kept.clear();
    room.awayUntil = {};
    // The wake-ups hold bare pointers to rooms, so none may remain once the room can be freed.
    stopWaking(room);
    for (auto& seat : room.seats)
        if (seat) seat->unseat();
    room.seats = {};
    // Moved out first, so that a watcher taken off the room's list while it is being closed does
    // not disturb this loop.
    std::vector<std::shared_ptr<Occupant>> watchers = std::move(room.watchers);
    room.watchers.clear();
    room.catchingUp.clear();
    for (auto& watcher : watchers) {
        watcher->unseat();
        watcher->close(protocol::gameOver);
    }
    watchCodes_.erase(room.watchCode);
    // The map may hold the last reference to the room, so nothing after this line may touch it.
    rooms_.erase(room.code);
    outside_.roomEnded();
}

// A room has at most one wake-up: the earlier one is removed before the time is overwritten, as
// that time is needed to find it.
void Rooms::wakeRoomAt(Room& room, Clock::time_point when) {
    stopWaking(room);
    room.wakeAt = when;
    wakes_.emplace(when, &room);
    outside_.wakeAt(when);
}

void Rooms::stopWaking(Room& room) {
    // The empty time means no wake-up is set, which makes a second call harmless.
    if (room.wakeAt == Clock::time_point{}) return;
    wakes_.erase({room.wakeAt, &room});
    room.wakeAt = {};
}

void Rooms::wake(Clock::time_point now) {
    while (!wakes_.empty() && wakes_.begin()->first <= now) {
        Room& room = *wakes_.begin()->second;
        // Removed before the ping, which may set a new one for the same room. Removing it
        // afterwards would lose the next round, and leaving it would keep this loop on the same
        // entry.
        stopWaking(room);
        auto found = rooms_.find(room.code);
        if (found != rooms_.end()) ping(found->second, now);
    }
    if (!wakes_.empty()) outside_.wakeAt(wakes_.begin()->first);
}

// Rooms are only looked through at first and acted on afterwards, since refusing a player or
// ending a room can erase from the map being walked. The lists hold shared pointers, so what they
// name lives until its turn.
void Rooms::sweep(Clock::time_point now) {
    std::vector<std::shared_ptr<Occupant>> idle;
    std::vector<std::pair<std::shared_ptr<Room>, int>> gone;
    for (auto& [code, room] : rooms_) {
        if (room->away(0) || room->away(1)) {
            // The one who stayed waits, saying nothing, for the one away.
            for (int seat = 0; seat < 2; ++seat)
                if (room->away(seat) && now >= room->awayUntil[static_cast<size_t>(seat)])
                    gone.emplace_back(room, seat);
            continue;
        }
        // A maker alone is judged by the room's age, not by silence; measure starts the silence
        // afresh when a partner comes.
        if (room->phase == Room::Phase::Waiting) {
            if (now - room->made >= std::chrono::milliseconds(limits_.lonelyRoom_ms)) {
                idle.push_back(room->seats[0]);
                ++counts_.lonelyClosed;
            }
            continue;
        }
        for (auto& seat : room->seats)
            if (seat && now - seat->lastHeard() >= std::chrono::milliseconds(limits_.silence_ms)) {
                idle.push_back(seat);
                ++counts_.silentClosed;
            }
    }
    for (auto& occupant : idle)
        occupant->refuse(protocol::idle);
    for (auto& [room, seat] : gone)
        if (room->phase != Room::Phase::Ended) notBack(*room, seat, now);
}

void Rooms::endAll(const std::string& why, Clock::time_point now) {
    // A copy of the list, because endRoom erases each room from the map. The players' connections
    // stay open for the caller to close.
    std::vector<std::shared_ptr<Room>> open;
    for (auto& [code, room] : rooms_)
        open.push_back(room);
    for (auto& room : open)
        endRoom(*room, why, Ending::Stopped, now);
}

// Counts players present: a seat held for someone away is empty and adds nothing, and watchers are
// counted apart.
size_t Rooms::seated() const {
    size_t players = 0;
    for (const auto& [code, room] : rooms_)
        for (const auto& seat : room->seats)
            players += seat ? 1 : 0;
    return players;
}

} // namespace server
