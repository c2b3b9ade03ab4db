// Lockstep for online play, as pure logic: no clock of its own, no sockets, no host. Two machines play
// the same game when they give the machine the same keyboard bytes at the same wait. Every wait n, each
// seat sends the bytes its player's keys made during wait n; both machines give them to wait n + D,
// seat 1's before seat 2's, and a wait ends only once both seats' bytes for it are known. Every 50 waits
// each side sends a hash of what the machine shows and holds (the 65,536-byte video window, the 768 DAC
// bytes, the 128-byte key table) so that two games gone apart are caught at the wait it shows.
//
// The frames between the two seats (little-endian, the first byte a tag, written down in protocol.h):
//   'P' u32 length, bytes, u32 length, bytes   seat 1's two pictures (sprite sheet, playfield); a length
//                                              of FFFFFFFFh: that file could not be read
//   'K' u32 wait, 0..N set-1 bytes             the bytes one seat's keys made in that wait
//   'H' u32 wait, u64 hash                     FNV-1a 64 at the end of that wait, for every 50th
//   'T' u64 sent                               during the count down: the sender's clock (us) as sent
//   'M' i64 least delay, u64 planned start     after those: the least (arrival - sent) it saw of the
//                                              partner's 'T' frames, and when it means to start
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "protocol.h"

namespace lockstep {

// Seat 1 made the room and steers with the W A S D set; seat 2 joined it and steers with the arrows.
enum class Seat : uint8_t { First = 1, Second = 2 };

inline constexpr uint32_t hashEvery_waits = protocol::hashEvery_waits;
inline constexpr uint32_t maxDelay_waits = protocol::maxDelay_waits;
// A stall this long is shown to the player; one this long ends the game.
inline constexpr uint64_t stallShown_us = 250'000;
inline constexpr uint64_t stallEnds_us = 10'000'000;
inline constexpr size_t maxPicture_bytes = protocol::maxPicture_bytes;
inline constexpr uint32_t unreadablePicture = protocol::unreadablePicture;
// What a wait's keys frame can hold: a seat sends at most one byte for each of its keys (the four of its
// set and Esc) in a wait, the last the key made, since the machine is given a wait's bytes together and
// only where they leave the key table counts. The frames' own sizes follow; the pictures frame is the
// largest of the game's.
inline constexpr size_t maxWaitKeys_bytes = protocol::maxWaitKeys_bytes;
inline constexpr size_t maxKeysFrame_bytes = protocol::maxKeysFrame_bytes;
inline constexpr size_t hashFrame_bytes = protocol::hashFrame_bytes;
inline constexpr size_t maxPicturesFrame_bytes = protocol::maxPicturesFrame_bytes;

// A set-1 byte of the player's keyboard as the keys of the player's seat: the other set's W A S D or
// arrow (keypad 8 4 6 2 alike) becomes the same direction of the seat's own set, press or release, so
// either set on one keyboard steers the seat's figure and never the partner's. Any other byte, the E0h
// prefix of the grey arrows among them, is kept as it is.
uint8_t seatByte(Seat seat, uint8_t byte);

// Whether a set-1 byte is a press or release of one of the seat's own keys: the four of its set (the
// arrows' codes for seat 2, the keypad's among them) or Esc. Nothing else of a seat's ever reaches
// either machine: its partner's set would steer the partner's figure, and the rest the game never reads.
bool isSeatKey(Seat seat, uint8_t byte);

// FNV-1a 64 over the video window, the DAC and the key table, in that order.
uint64_t stateHash(const uint8_t* window65536, const uint8_t* dac768, const uint8_t* keyTable128);

// The frames.
std::vector<uint8_t> keysFrame(uint32_t wait, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> hashFrame(uint32_t wait, uint64_t hash);
// A missing picture (nullopt) is sent as unreadable; one larger than maxPicture_bytes is cut there.
std::vector<uint8_t> picturesFrame(const std::optional<std::vector<uint8_t>>& spriteSheet,
                                   const std::optional<std::vector<uint8_t>>& playfield);
struct Pictures {
    std::optional<std::vector<uint8_t>> spriteSheet, playfield;
};
// False for anything but a whole, well-formed pictures frame.
bool parsePicturesFrame(const std::vector<uint8_t>& frame, Pictures& pictures);

// Why an online game ends before either player held Esc.
struct Ending {
    enum Kind {
        PartnerLeft,
        PartnerLost,
        PartnerSilent,
        ServerClosed,
        ConnectionLost,
        Desync,
        BadFrame,
        ForeignKey,
        WentSilent,
        PartnerNotBack,
        NotBack,
        GameOver
    };
    Kind kind = ConnectionLost;
    uint32_t wait = 0;      // for Desync: the first wait whose hashes differ; ForeignKey: the partner's wait
    std::string reason;     // for ServerClosed: the server's words; BadFrame: what was wrong, if known;
                            // NotBack: why the seat could not be taken back, if the server said
    uint8_t byte = 0;       // for ForeignKey: the byte refused
    uint64_t silent_us = 0; // for WentSilent: how long this side did not run
};

// The message a player is shown for an ending, without the program's name.
std::string endingMessage(const Ending& ending);

// The ending for a closed connection to the server, from its close code and reason (code 0 when the
// connection broke without a close).
Ending closedEnding(uint16_t code, const std::string& reason);

class Lockstep {
  public:
    Lockstep(Seat seat, uint32_t delay_waits);
    // A watcher's: no seat and nothing sent, both seats' frames taken from the link, each after a byte
    // naming its seat (01h or 02h); the hash is compared with seat 1's.
    static Lockstep watching(uint32_t delay_waits);

    bool isWatching() const { return watching_; }
    // The waits whose bytes both seats' frames have given so far: where the players stand, near enough.
    uint32_t bothKnown() const { return std::min(ownNext_, remoteNext_); }

    Seat seat() const { return seat_; }
    uint32_t delay() const { return delay_; }
    // The wait under way, counting from 0; waitBegins moves to the next (the first call to 0).
    uint32_t wait() const { return wait_; }
    void waitBegins();

    // A byte the player's keyboard made during the current wait: taken as the seat's key set, and kept
    // only if it is one of the seat's keys, as the last byte of its key in this wait.
    void localByte(uint8_t byte);
    // The player's bytes of the current wait are complete: the frame that sends them.
    std::vector<uint8_t> endLocalBytes();
    // localByte's rule for a wait's bytes kept elsewhere (a rollback's own keys): byte is taken as the
    // seat's key set and, if it is one of the seat's keys, becomes the last of its key in `wait`.
    static void addSeatByte(Seat seat, std::vector<uint8_t>& wait, uint8_t byte);

    // The oldest of the partner's keys frames that received has taken, with the wait it was made in,
    // taken out (a rollback's way: it gives them to the machine itself); false when none is left.
    bool takePartnerKeys(uint32_t& wait, std::vector<uint8_t>& bytes);

    // A frame from the partner. Keys and hashes are taken; an ending comes back for a frame out of
    // order, malformed or larger than the game's, for a byte that is not one of the partner's keys, or
    // for a hash that differs from ours at the same wait.
    std::optional<Ending> received(const std::vector<uint8_t>& frame);

    // Both seats' bytes for the current wait are known (always for the first D waits).
    bool ready() const;
    // Those bytes: seat 1's, then seat 2's. Only once ready.
    std::vector<uint8_t> bytesForWait() const;

    // Whether the current wait is one whose hash is compared.
    bool hashDue() const { return wait_ % hashEvery_waits == 0; }
    // Our hash at the end of the current wait: the frame that sends it, and an ending when the partner's
    // for the same wait has come and differs.
    std::vector<uint8_t> ownHash(uint64_t hash, std::optional<Ending>& ending);

  private:
    struct WaitBytes {
        uint32_t wait;
        std::vector<uint8_t> bytes;
    };
    struct WaitHash {
        uint32_t wait;
        uint64_t hash;
    };
    std::optional<Ending> compareHashes();

    std::optional<Ending> receivedBy(Seat from, const std::vector<uint8_t>& frame);

    Seat seat_;
    uint32_t delay_;
    bool watching_ = false;
    uint32_t ownNext_ = UINT32_MAX; // a watcher's: the wait of seat 1's next keys frame
    uint32_t wait_ = 0;
    bool begun_ = false;
    std::vector<uint8_t> local_;
    uint32_t remoteNext_ = 0; // the wait of the partner's next keys frame
    std::deque<WaitBytes> own_, partner_;
    std::deque<WaitHash> ownHashes_, partnerHashes_;
    uint32_t partnerHashNext_ = 0;
};

// Both seats start their first wait at the same moment, as near as the link lets them know it: the
// server's start reaches each after its own delay, and a seat that starts early would wait for its
// partner's bytes at once. During the count down each side sends its clock now and then; the least
// difference between arrival and sending time is the clocks' offset plus the quickest trip, and with
// both sides' least differences the offset is known to within the difference of the quickest trips
// each way. Both then start at the later of the two planned starts.
class StartAlignment {
  public:
    explicit StartAlignment(uint64_t plannedStart_us) : planned_us_(plannedStart_us) {}
    std::vector<uint8_t> clockFrame(uint64_t now_us) const;
    std::vector<uint8_t> summaryFrame() const;
    // A 'T' or 'M' frame of the partner's; false for any other.
    bool received(const std::vector<uint8_t>& frame, uint64_t now_us);
    // When to start on our clock: the later of both planned starts once the partner's summary has come
    // (and our own measure), our own planned start otherwise.
    uint64_t start_us() const;
    static bool isStartFrame(const std::vector<uint8_t>& frame) {
        return !frame.empty() && (frame[0] == protocol::clockTag || frame[0] == protocol::summaryTag);
    }

  private:
    uint64_t planned_us_;
    std::optional<int64_t> leastDelay_us_;
    std::optional<int64_t> partnerLeastDelay_us_;
    uint64_t partnerPlanned_us_ = 0;
};

// How long a seat whose connection broke is kept for it, and how long its partner waits for it: a
// little longer, for the server's word that it did not come back.
inline constexpr uint64_t seatKept_us = uint64_t{protocol::seatKept_ms} * 1'000;
inline constexpr uint64_t awaitAway_us = seatKept_us + 5'000'000;

// Tells how long the machine has waited for the partner's bytes, on the caller's clock.
class StallWatch {
  public:
    enum State { Playing, Waiting, Lost };
    // The current wait could not end at now_us for want of the partner's bytes.
    State stalled(uint64_t now_us);
    // The bytes came.
    void resumed() { since_us_.reset(); }
    bool stalling() const { return since_us_.has_value(); }
    // A connection is being made again (ours or the partner's): no stall before until_us is lost.
    void awaitUntil(uint64_t until_us) { awaitUntil_us_ = until_us; }
    // It is made: a stall counts afresh from now.
    void restart(uint64_t now_us) {
        awaitUntil_us_ = 0;
        if (since_us_) since_us_ = now_us;
    }

  private:
    std::optional<uint64_t> since_us_;
    uint64_t awaitUntil_us_ = 0;
};

} // namespace lockstep
