// What a room keeps of the game in progress: every binary message each seat sent since the start, in
// its order, so that a player whose connection broke is given what it missed and a watcher catches up
// from the first wait. The server runs no game; it reads only a message's tag and wait number, to keep
// the common ones short: most waits carry no key at all, and a wait's keys message of the game
// ('K', u32 wait, then up to 32 key bytes) for the seat's next wait is kept as a byte or two.
//
// Each seat's messages are records in a row of bytes (chunks of a deque, so nothing is copied as it grows):
//   01h..7Fh               that many keys messages without keys, for the seat's next waits
//   80h + k (81h..A0h), k bytes   a keys message with k keys, for the seat's next wait
//   FEh, u64 hash          a hash message ('H', u32 wait, u64 hash) for 50 waits after the last
//   FFh, u32 length, bytes any other message, as it came
// Decoding runs the same bookkeeping from the first record, so that the messages come back byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace server {

class SeatMessages {
  public:
    void add(std::string_view message);
    // Messages kept, and among them the keys messages: the seat's waits.
    uint64_t count() const { return count_; }
    uint64_t waits() const { return waits_; }
    size_t bytes() const { return records_.size(); }
    // Hands each message from the one numbered `from` (0 the first) on, in order, to take.
    void each(uint64_t from, const std::function<void(std::string_view)>& take) const;
    void clear() { *this = SeatMessages(); }

  private:
    struct Bookkeeping {
        uint32_t nextWait = 0, nextHashWait = 0;
        // What a message the seat sent says of the next ones.
        void saw(std::string_view message);
    };

  public:
    // How far a reader has come through the messages, to go on from there later: messages added
    // meanwhile (a run of empty keys messages that grew among them) are read on in their turn.
    class Place {
      public:
        uint64_t messages() const { return number_; } // messages read so far
        uint64_t waits() const { return waits_; }     // keys messages among them
      private:
        friend class SeatMessages;
        size_t record_ = 0; // the record read next (or, inside a run, the run's)
        uint8_t inRun_ = 0; // messages of that run read already
        Bookkeeping book_;
        uint64_t number_ = 0, waits_ = 0;
    };
    // Hands the messages from place on, in order, to take, while take returns true (the message it
    // returns false for is not counted read); returns whether every message kept has been read.
    bool read(Place& place, const std::function<bool(std::string_view)>& take) const;

  private:
    void put(uint8_t byte) { records_.push_back(byte); }
    // Byte by byte: a deque's push at its end is inline, where its insert of a range is not, and the
    // bytes are a few a message.
    void putAll(std::string_view bytes) {
        for (char byte : bytes)
            put(static_cast<uint8_t>(byte));
    }

    std::deque<uint8_t> records_;
    Bookkeeping book_;
    size_t lastRun_ = SIZE_MAX; // where the last record is a run of empty keys messages that may grow
    uint64_t count_ = 0, waits_ = 0;
};

} // namespace server
