// Lockstep for online play.
#include "lockstep.h"

#include <algorithm>
#include <array>

#include "controls.h"
#include "keys.h"

namespace lockstep {
namespace {

// The set-1 make codes of a key set, in the order up, down, left, right, from the game's controls (a
// release is the make code with bit 7 set). The keypad's 8 2 4 6 share the arrows' codes; the grey
// arrows add E0h, which is left as it comes.
std::array<uint8_t, 4> makeCodes(const host::Steering& set) {
    std::array<uint8_t, 4> codes{};
    const uint16_t usages[4] = {set.up, set.down, set.left, set.right};
    for (size_t i = 0; i < codes.size(); ++i) {
        const host::ScanBytes bytes = host::scanBytes(usages[i], true);
        // Only the last byte of the sequence is kept, so a prefix sent before the code is dropped.
        // The count must be at least 1, since count - 1 is the index.
        codes[i] = bytes.bytes[bytes.count - 1];
    }
    return codes;
}

// Seat 1 steers with the first key set (the W A S D set), seat 2 with the second (the arrows).
const std::array<uint8_t, 4> letterCodes = makeCodes(controls::keySets[0]);
const std::array<uint8_t, 4> arrowCodes = makeCodes(controls::keySets[1]);
// Found once at start-up in the same way as the direction codes, so isSeatKey can compare it with
// a byte whose bit 7 is cleared.
const uint8_t endCode = [] {
    const host::ScanBytes bytes = host::scanBytes(controls::endKey, true);
    return bytes.bytes[bytes.count - 1];
}();

// The byte 9Eh gives the text "9Eh": high digit, low digit, then the suffix.
std::string hexByte(uint8_t byte) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[byte >> 4], digits[byte & 15], 'h'};
}

// Least significant byte first, whatever the machine's own order: 50 goes out as 32h 00h 00h 00h.
// getU32 reads it back.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Each byte is widened before its shift, so a top byte of 80h or more never lands in the sign bit
// of an int. Four bytes must be there: callers check the size first.
uint32_t getU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t getU64(const uint8_t* p) {
    return uint64_t{getU32(p)} | uint64_t{getU32(p + 4)} << 32;
}

// Takes the running hash and returns it, so calls can be chained: hashing blocks one after another
// gives the same result as hashing them joined together.
uint64_t fnv1a(uint64_t h, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        h ^= bytes[i];
        h *= 1099511628211ULL;
    }
    return h;
}

} // namespace

// Looks the code up in the other seat's set and answers with the same index in the seat's own,
// with bit 7 put back. For seat 1 a release of Up, C8h, splits into 80h and 48h, matches index 0
// and comes back as 91h, the release of W.
uint8_t seatByte(Seat seat, uint8_t byte) {
    const uint8_t released = byte & 0x80;
    const uint8_t code = byte & 0x7F;
    const std::array<uint8_t, 4>& other = seat == Seat::First ? arrowCodes : letterCodes;
    const std::array<uint8_t, 4>& own = seat == Seat::First ? letterCodes : arrowCodes;
    for (int i = 0; i < 4; ++i)
        if (code == other[i]) return static_cast<uint8_t>(own[i] | released);
    return byte;
}

// Bit 7 is masked off, so press and release count alike. E0h becomes 60h, which is none of these
// codes, so the grey arrows' prefix is refused here.
bool isSeatKey(Seat seat, uint8_t byte) {
    const uint8_t code = byte & 0x7F;
    const std::array<uint8_t, 4>& own = seat == Seat::First ? letterCodes : arrowCodes;
    return code == endCode || std::find(own.begin(), own.end(), code) != own.end();
}

uint64_t stateHash(const uint8_t* window65536, const uint8_t* dac768, const uint8_t* keyTable128) {
    // The starting value and the order of the three blocks are part of what both sides must agree
    // on; a change to either makes equal games look different.
    uint64_t h = 14695981039346656037ULL;
    h = fnv1a(h, window65536, 65536);
    h = fnv1a(h, dac768, 768);
    return fnv1a(h, keyTable128, 128);
}

// No length is sent: the receiver takes everything after the tag and the wait as keys. An empty
// list still makes a frame, which tells the partner that the wait had no keys.
std::vector<uint8_t> keysFrame(uint32_t wait, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> frame{protocol::keysTag};
    putU32(frame, wait);
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    return frame;
}

std::vector<uint8_t> hashFrame(uint32_t wait, uint64_t hash) {
    std::vector<uint8_t> frame{protocol::hashTag};
    putU32(frame, wait);
    putU64(frame, hash);
    return frame;
}

std::vector<uint8_t> picturesFrame(const std::optional<std::vector<uint8_t>>& spriteSheet,
                                   const std::optional<std::vector<uint8_t>>& playfield) {
    std::vector<uint8_t> frame{protocol::picturesTag};
    for (const auto* file : {&spriteSheet, &playfield}) {
        // This tests the optional, not the pointer to it. An empty file that could be read is sent
        // with length 0 and so stays distinct from an unreadable one.
        if (!*file) {
            putU32(frame, unreadablePicture);
            continue;
        }
        const size_t n = std::min((*file)->size(), maxPicture_bytes);
        putU32(frame, static_cast<uint32_t>(n));
        frame.insert(frame.end(), (*file)->begin(), (*file)->begin() + static_cast<std::ptrdiff_t>(n));
    }
    return frame;
}

bool parsePicturesFrame(const std::vector<uint8_t>& frame, Pictures& pictures) {
    if (frame.empty() || frame[0] != protocol::picturesTag) return false;
    size_t at = 1;
    // Filled in on the side and moved to the caller only at the end, so a refused frame leaves
    // pictures unchanged.
    Pictures got;
    for (auto* file : {&got.spriteSheet, &got.playfield}) {
        // The position never passes the end of the frame, so this unsigned subtraction cannot
        // wrap.
        if (frame.size() - at < 4) return false;
        const uint32_t n = getU32(frame.data() + at);
        at += 4;
        // Must come before the size limit below, which would refuse the marker as a length. The
        // picture stays nullopt.
        if (n == unreadablePicture) continue;
        // Compared with what remains instead of adding n to the position, so a huge length cannot
        // overflow the sum.
        if (n > maxPicture_bytes || frame.size() - at < n) return false;
        const auto from = frame.begin() + static_cast<std::ptrdiff_t>(at);
        *file = std::vector<uint8_t>(from, from + n);
        at += n;
    }
    // Bytes left over after the second picture make the whole frame malformed.
    if (at != frame.size()) return false;
    pictures = std::move(got);
    return true;
}

std::string endingMessage(const Ending& ending) {
    switch (ending.kind) {
    case Ending::PartnerLeft:
        return "your partner left the game";
    case Ending::PartnerLost:
        return "the connection to your partner was lost";
    case Ending::PartnerSilent:
        // The seconds are written out here, so a change to stallEnds_us needs this text changed
        // with it.
        return "your partner has not answered for 10 seconds";
    case Ending::ServerClosed:
        return "the server ended the game: " + ending.reason;
    case Ending::ConnectionLost:
        return "the connection to the server was lost";
    case Ending::Desync:
        return "the two games went apart at wait " + std::to_string(ending.wait) +
               " (desync: the same keys no longer give the same picture)";
    case Ending::BadFrame:
        return "your partner sent something this game cannot read" +
               (ending.reason.empty() ? std::string() : " (" + ending.reason + ")");
    case Ending::ForeignKey:
        return "your partner's game sent a key that is not one of theirs (" + hexByte(ending.byte) +
               " in their wait " + std::to_string(ending.wait) + "), which this game refuses";
    case Ending::PartnerNotBack:
        return "your partner's connection broke, and they did not come back";
    case Ending::NotBack:
        return "the connection to the server broke and could not be made again" +
               (ending.reason.empty() ? std::string(" within 30 seconds") : " (" + ending.reason + ")");
    case Ending::GameOver:
        return "the game is over";
    case Ending::WentSilent:
        // Adding half a second rounds to the nearest: 12,600,000 us reads as 13 seconds,
        // 12,400,000 us as 12.
        return "this game did not run for " + std::to_string((ending.silent_us + 500'000) / 1'000'000) +
               " seconds (was it stopped?), and your partner's stopped waiting for it";
    }
    return "the online game ended";
}

Ending closedEnding(uint16_t code, const std::string& reason) {
    Ending e;
    switch (code) {
    case protocol::partnerLeft.code:
        e.kind = Ending::PartnerLeft;
        break;
    case protocol::partnerLost.code:
        e.kind = Ending::PartnerLost;
        break;
    case protocol::partnerNotBack.code:
        e.kind = Ending::PartnerNotBack;
        break;
    case protocol::gameOver.code:
        e.kind = Ending::GameOver;
        break;
    // Neither of these codes carries a word from the server, so any reason is dropped.
    case 0:
    case protocol::abnormalClosure:
        e.kind = Ending::ConnectionLost;
        break;
    default:
        e.kind = Ending::ServerClosed;
        // The player needs something to read even when the server gave no words, so the number
        // stands in for them.
        e.reason = reason.empty() ? "close code " + std::to_string(code) : reason;
        break;
    }
    return e;
}

Lockstep::Lockstep(Seat seat, uint32_t delay_waits)
    : seat_(seat), delay_(std::clamp<uint32_t>(delay_waits, 1, maxDelay_waits)) {}

void Lockstep::waitBegins() {
    // The first call only marks the start and leaves the count at 0; later calls advance it.
    if (begun_) ++wait_;
    begun_ = true;
    // What was given to earlier waits is not needed again.
    const auto done = [this](const WaitBytes& w) { return w.wait + delay_ < wait_; };
    // Both queues are in wait order, so looking at the front is enough. With a delay of 3, wait 10
    // drops wait 6 and keeps wait 7, whose bytes it is about to use.
    while (!own_.empty() && done(own_.front()))
        own_.pop_front();
    while (!partner_.empty() && done(partner_.front()))
        partner_.pop_front();
}

void Lockstep::localByte(uint8_t byte) {
    addSeatByte(seat_, local_, byte);
}

void Lockstep::addSeatByte(Seat seat, std::vector<uint8_t>& wait, uint8_t byte) {
    // Translated before the test, so an arrow pressed by seat 1 is kept as a W A S D key instead
    // of being refused as the partner's.
    const uint8_t own = seatByte(seat, byte);
    if (!isSeatKey(seat, own)) return;
    // The machine takes a wait's bytes together: only the last of each key changes what it holds.
    std::erase_if(wait, [own](uint8_t kept) { return (kept & 0x7F) == (own & 0x7F); });
    // With the earlier byte of the same key gone, a wait holds at most one byte for each of the
    // seat's keys. A press and release of W, 11h then 91h, leaves just 91h.
    wait.push_back(own);
}

// A frame taken here is gone from the queue that ready and bytesForWait search, so a caller uses
// either this way or theirs for the partner's keys.
bool Lockstep::takePartnerKeys(uint32_t& wait, std::vector<uint8_t>& bytes) {
    if (partner_.empty()) return false;
    wait = partner_.front().wait;
    bytes.assign(partner_.front().bytes.begin(), partner_.front().bytes.end());
    partner_.pop_front();
    return true;
}

std::vector<uint8_t> Lockstep::endLocalBytes() {
    // Built before the bytes are moved into the queue below. It is due once for every wait, even
    // without keys, because the receiver accepts only the next wait in sequence.
    std::vector<uint8_t> frame = keysFrame(wait_, local_);
    own_.push_back({wait_, std::move(local_)});
    // A moved-from vector has no promised content, so it is emptied explicitly before the next
    // wait's bytes.
    local_.clear();
    return frame;
}

Lockstep Lockstep::watching(uint32_t delay_waits) {
    // Taking seat 1 makes own_ hold seat 1's keys and partner_ seat 2's, which gives bytesForWait
    // the right order without a case for watchers.
    Lockstep l(Seat::First, delay_waits);
    l.watching_ = true;
    // Starts the count of seat 1's frames. For a player it stays at UINT32_MAX, so that bothKnown
    // depends on the partner's count alone.
    l.ownNext_ = 0;
    return l;
}

std::optional<Ending> Lockstep::received(const std::vector<uint8_t>& frame) {
    // A player's link carries frames without a seat byte, so the sender is simply the other seat.
    if (!watching_) return receivedBy(seat_ == Seat::First ? Seat::Second : Seat::First, frame);
    if (frame.empty() || (frame[0] != 1 && frame[0] != 2))
        return Ending{Ending::BadFrame, 0, "a frame that names no seat"};
    const Seat from = frame[0] == 1 ? Seat::First : Seat::Second;
    const std::vector<uint8_t> seatFrame(frame.begin() + 1, frame.end());
    // Seat 2's hashes are its partner's business; seat 1's are compared with ours.
    if (from == Seat::Second && !seatFrame.empty() && seatFrame[0] == protocol::hashTag) {
        // Checked for size and then dropped. If kept, it would enter the list that is paired with
        // our own hashes and upset the pairing with seat 1's.
        if (seatFrame.size() != hashFrame_bytes) return Ending{Ending::BadFrame, 0, {}};
        return std::nullopt;
    }
    // Seat 2's keys and all but the keys of seat 1's are taken as a seat takes its partner's.
    if (from == Seat::Second || seatFrame.empty() || seatFrame[0] != protocol::keysTag)
        return receivedBy(from, seatFrame);
    // Seat 1's keys are kept where a seat keeps its own, so that both are given in the seats' order.
    const uint32_t wait = seatFrame.size() >= protocol::waitHead_bytes ? getU32(seatFrame.data() + 1) : 0;
    // A frame too short for its head had its wait read as 0 above, to avoid reading past its end;
    // the size test here is what refuses it.
    if (seatFrame.size() < protocol::waitHead_bytes || wait != ownNext_ ||
        seatFrame.size() > maxKeysFrame_bytes)
        return Ending{Ending::BadFrame, 0, {}};
    for (size_t i = protocol::waitHead_bytes; i < seatFrame.size(); ++i)
        if (!isSeatKey(Seat::First, seatFrame[i])) {
            Ending foreign{Ending::ForeignKey, wait, {}};
            foreign.byte = seatFrame[i];
            return foreign;
        }
    // Advanced only after every byte has passed, so bothKnown counts accepted frames.
    ++ownNext_;
    own_.push_back(
        {wait, std::vector<uint8_t>(seatFrame.begin() + protocol::waitHead_bytes, seatFrame.end())});
    return std::nullopt;
}

std::optional<Ending> Lockstep::receivedBy(Seat partner, const std::vector<uint8_t>& frame) {
    Ending bad{Ending::BadFrame, 0, {}};
    if (frame.size() < protocol::waitHead_bytes) return bad;
    // For clock and summary frames these four bytes are part of a time, not a wait, and the value
    // goes unused.
    const uint32_t wait = getU32(frame.data() + 1);
    switch (frame[0]) {
    case protocol::clockTag:
    case protocol::summaryTag:
        // The count down's clock frames may still come once the game has begun here.
        if (frame.size() !=
            (frame[0] == protocol::clockTag ? protocol::clockFrame_bytes : protocol::summaryFrame_bytes))
            return bad;
        return std::nullopt;
    case protocol::keysTag:
        // Only the very next wait will do: a repeated or skipped one ends the game. This keeps
        // partner_ in order and without gaps.
        if (wait != remoteNext_) return bad;
        if (frame.size() > maxKeysFrame_bytes) {
            bad.reason = "keys of " + std::to_string(frame.size() - protocol::waitHead_bytes) +
                         " bytes for one wait, which holds at most " + std::to_string(maxWaitKeys_bytes);
            return bad;
        }
        // All bytes are checked before the frame is queued, so no part of a refused frame reaches
        // the machine.
        for (size_t i = protocol::waitHead_bytes; i < frame.size(); ++i)
            if (!isSeatKey(partner, frame[i])) {
                Ending foreign{Ending::ForeignKey, wait, {}};
                foreign.byte = frame[i];
                return foreign;
            }
        ++remoteNext_;
        partner_.push_back(
            {wait, std::vector<uint8_t>(frame.begin() + protocol::waitHead_bytes, frame.end())});
        return std::nullopt;
    case protocol::hashTag:
        // Hashes are due at waits 0, 50, 100 and so on, and one for any other wait is refused.
        if (frame.size() != hashFrame_bytes || wait != partnerHashNext_) return bad;
        partnerHashNext_ += hashEvery_waits;
        partnerHashes_.push_back({wait, getU64(frame.data() + protocol::waitHead_bytes)});
        // Whichever hash of a pair comes second triggers the comparison, here or in ownHash.
        return compareHashes();
    case protocol::picturesTag:
        bad.reason =
            seat_ == Seat::First ? "pictures, which only the room's maker sends" : "a second set of pictures";
        return bad;
    default:
        return bad;
    }
}

bool Lockstep::ready() const {
    // The first waits have no earlier wait to draw on and run without keys; with a delay of 3
    // these are waits 0 to 2, and wait 3 takes the bytes of wait 0.
    if (wait_ < delay_) return true;
    const uint32_t from = wait_ - delay_;
    const auto has = [from](const std::deque<WaitBytes>& q) {
        return std::any_of(q.begin(), q.end(), [from](const WaitBytes& w) { return w.wait == from; });
    };
    // An entry without bytes counts as known: it is the entry that tells "no keys made" from "not
    // arrived yet".
    return has(own_) && has(partner_);
}

std::vector<uint8_t> Lockstep::bytesForWait() const {
    std::vector<uint8_t> bytes;
    if (wait_ < delay_) return bytes;
    const uint32_t from = wait_ - delay_;
    // Ordered by seat, not by own and partner, so that both machines get the identical sequence.
    // Nothing is removed here; waitBegins does that later.
    const auto& first = seat_ == Seat::First ? own_ : partner_;
    const auto& second = seat_ == Seat::First ? partner_ : own_;
    for (const auto* q : {&first, &second})
        for (const WaitBytes& w : *q)
            if (w.wait == from) bytes.insert(bytes.end(), w.bytes.begin(), w.bytes.end());
    return bytes;
}

std::vector<uint8_t> Lockstep::ownHash(uint64_t hash, std::optional<Ending>& ending) {
    ownHashes_.push_back({wait_, hash});
    // Overwrites whatever the caller's variable held, with nullopt when there is nothing to
    // report.
    ending = compareHashes();
    return hashFrame(wait_, hash);
}

std::optional<Ending> Lockstep::compareHashes() {
    // Both lists come in wait order, so their fronts pair up.
    while (!ownHashes_.empty() && !partnerHashes_.empty()) {
        const WaitHash ours = ownHashes_.front(), theirs = partnerHashes_.front();
        // Fronts of different waits mean the two lists no longer pair up, for instance after
        // ownHash was called at a wait where hashDue is false.
        if (ours.wait != theirs.wait) return Ending{Ending::BadFrame, 0, {}};
        ownHashes_.pop_front();
        partnerHashes_.pop_front();
        if (ours.hash != theirs.hash) return Ending{Ending::Desync, ours.wait, {}};
    }
    return std::nullopt;
}

std::vector<uint8_t> StartAlignment::clockFrame(uint64_t now_us) const {
    std::vector<uint8_t> frame{protocol::clockTag};
    putU64(frame, now_us);
    return frame;
}

std::vector<uint8_t> StartAlignment::summaryFrame() const {
    std::vector<uint8_t> frame{protocol::summaryTag};
    // The difference may be negative, since the two clocks need not agree. The cast keeps its bits
    // and received casts them back to a signed value.
    putU64(frame, static_cast<uint64_t>(leastDelay_us_.value_or(0)));
    putU64(frame, planned_us_);
    // A side that saw no clock frame says so with a planned start of zero: nothing is aligned then.
    if (!leastDelay_us_) std::fill(frame.begin() + 9, frame.end(), 0);
    return frame;
}

bool StartAlignment::received(const std::vector<uint8_t>& frame, uint64_t now_us) {
    if (frame.size() == protocol::clockFrame_bytes && frame[0] == protocol::clockTag) {
        // Offset of the clocks plus the trip time. A delayed frame can only make it larger, which
        // is why the least one is kept.
        const int64_t d = static_cast<int64_t>(now_us) - static_cast<int64_t>(getU64(frame.data() + 1));
        leastDelay_us_ = leastDelay_us_ ? std::min(*leastDelay_us_, d) : d;
        return true;
    }
    if (frame.size() == protocol::summaryFrame_bytes && frame[0] == protocol::summaryTag) {
        partnerPlanned_us_ = getU64(frame.data() + 9);
        // Zero is the partner's sign that it measured nothing; its delay then stays unset and
        // start_us keeps our own plan.
        if (partnerPlanned_us_ != 0) partnerLeastDelay_us_ = static_cast<int64_t>(getU64(frame.data() + 1));
        return true;
    }
    return false;
}

uint64_t StartAlignment::start_us() const {
    constexpr int64_t alignedAtMost_us = int64_t{protocol::alignedAtMost_ms} * 1'000;
    if (!leastDelay_us_ || !partnerLeastDelay_us_) return planned_us_;
    // Our clock less the partner's.
    const int64_t offset_us = (*leastDelay_us_ - *partnerLeastDelay_us_) / 2;
    // Say our clock is 1,000 us ahead and each trip takes 200 us: we measure 1,200, the partner
    // -800, and half the difference is 1,000. Its planned start of 50,000 is then 51,000 on our
    // clock.
    const int64_t partnerStart_us = static_cast<int64_t>(partnerPlanned_us_) + offset_us;
    // Never more than a second either way: anything further is no measure of the link.
    const int64_t later_us =
        std::clamp<int64_t>(partnerStart_us - static_cast<int64_t>(planned_us_), 0, alignedAtMost_us);
    // The lower bound of 0 means a start is only ever put off. With our plan at 50,400 in that
    // example we add 600, while the partner finds our plan earlier than its own and adds nothing.
    return planned_us_ + static_cast<uint64_t>(later_us);
}

StallWatch::State StallWatch::stalled(uint64_t now_us) {
    // The first call of a stall sets its beginning and later calls measure from it, until resumed
    // clears it.
    if (!since_us_) since_us_ = now_us;
    const uint64_t for_us = now_us - *since_us_;
    // Both limits must have passed. Without a reconnection awaitUntil_us_ is 0 and the length
    // alone decides: a stall begun at 2 s is Waiting from 2.25 s and Lost from 12 s.
    if (for_us >= stallEnds_us && now_us >= awaitUntil_us_) return Lost;
    return for_us >= stallShown_us ? Waiting : Playing;
}

} // namespace lockstep
