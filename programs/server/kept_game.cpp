// What a room keeps of the game in progress: see kept_game.h.
#include "kept_game.h"

#include <climits>

#include "protocol.h"

namespace server {

namespace {

// Packs one seat's messages into a row of bytes and unpacks them again. Each message is compared
// with the wait number foretold by those before it: one that fits is stored without its number,
// any other whole. Reading foretells the same numbers by taking the messages in the same order,
// which is why it cannot start in the middle of the row, only from a place reached earlier.
constexpr uint8_t longestRun = 0x7F;
// The key count is added to this, so mostKeys must stay below 7Eh, or a keys record would be read
// as a hash record.
constexpr uint8_t keysRecord = 0x80;
constexpr size_t mostKeys = protocol::maxWaitKeys_bytes;
constexpr size_t head_bytes = protocol::waitHead_bytes;
constexpr uint8_t hashRecord = 0xFE;
constexpr uint8_t asItCame = 0xFF;
// The game sends its hash every so many waits; another spacing is kept as it came.
constexpr uint32_t hashSpacing_waits = protocol::hashEvery_waits;

// The number is little-endian in bytes 1 to 4: 32 00 00 00 is wait 50. The message must hold them,
// so callers check isKeys or isHash first.
uint32_t waitOf(std::string_view message) {
    uint32_t wait = 0;
    for (int i = 0; i < 4; ++i)
        wait |= uint32_t{static_cast<uint8_t>(message[1 + static_cast<size_t>(i)])} << (8 * i);
    return wait;
}

bool isKeys(std::string_view message) {
    return message.size() >= head_bytes && static_cast<uint8_t>(message[0]) == protocol::keysTag;
}

bool isHash(std::string_view message) {
    return message.size() == protocol::hashFrame_bytes &&
           static_cast<uint8_t>(message[0]) == protocol::hashTag;
}

} // namespace

// The foretold number follows the latest message, even one that came out of turn. Both start at 0,
// so a first hash for wait 50 is kept as it came, and the next, for wait 100, takes the short
// form.
void SeatMessages::Bookkeeping::saw(std::string_view message) {
    if (isKeys(message)) nextWait = waitOf(message) + 1;
    if (isHash(message)) nextHashWait = waitOf(message) + hashSpacing_waits;
}

void SeatMessages::add(std::string_view message) {
    ++count_;
    if (isKeys(message)) ++waits_;
    // Both tests must come before saw, which moves the foretold numbers past this message.
    const bool nextKeys =
        isKeys(message) && waitOf(message) == book_.nextWait && message.size() - head_bytes <= mostKeys;
    const bool nextHash = isHash(message) && waitOf(message) == book_.nextHashWait;
    book_.saw(message);
    if (nextKeys && message.size() == head_bytes) {
        // A full run is left alone and a new one begun: 130 empty waits in a row become 7Fh 03h.
        if (lastRun_ != SIZE_MAX && records_[lastRun_] < longestRun) {
            ++records_[lastRun_];
            return;
        }
        lastRun_ = records_.size();
        put(1);
        return;
    }
    // Any other record closes the run; growing it afterwards would hand its messages back out of
    // order.
    lastRun_ = SIZE_MAX;
    if (nextKeys) {
        put(static_cast<uint8_t>(keysRecord + (message.size() - head_bytes)));
        putAll(message.substr(head_bytes));
    } else if (nextHash) {
        put(hashRecord);
        putAll(message.substr(head_bytes));
    } else {
        put(asItCame);
        const auto length = static_cast<uint32_t>(message.size());
        for (int i = 0; i < 4; ++i)
            put(static_cast<uint8_t>(length >> (8 * i)));
        putAll(message);
    }
}

// Decodes from the first record whatever from is. While take runs, the place has not yet counted
// the current message, so messages() is that message's own number.
void SeatMessages::each(uint64_t from, const std::function<void(std::string_view)>& take) const {
    Place place;
    read(place, [&](std::string_view message) {
        if (place.messages() >= from) take(message);
        return true;
    });
}

bool SeatMessages::read(Place& place, const std::function<bool(std::string_view)>& take) const {
    std::string message;
    const auto wait = [&](uint32_t value) {
        for (int i = 0; i < 4; ++i)
            message += static_cast<char>(static_cast<uint8_t>(value >> (8 * i)));
    };
    // Counted read only once taken, so that a reader stopped by take starts again with the same message.
    const auto give = [&] {
        if (!take(message)) return false;
        place.book_.saw(message);
        ++place.number_;
        if (isKeys(message)) ++place.waits_;
        return true;
    };
    while (place.record_ < records_.size()) {
        const auto at = records_.begin() + static_cast<std::ptrdiff_t>(place.record_);
        const uint8_t record = *at;
        if (record <= longestRun) {
            // The run's length is read afresh at each call: a reader that had taken 3 of a run
            // since grown to 5 gets the other two.
            while (place.inRun_ < record) {
                message.assign(1, static_cast<char>(protocol::keysTag));
                wait(place.book_.nextWait);
                if (!give()) return false;
                ++place.inRun_;
            }
            // The last record, a run, may grow yet: the reader stays on it until another follows.
            if (place.record_ + 1 == records_.size()) return true;
            ++place.record_;
            place.inRun_ = 0;
            continue;
        }
        auto body = at + 1;
        size_t length = 0;
        message.clear();
        if (record == hashRecord) {
            message.assign(1, static_cast<char>(protocol::hashTag));
            wait(place.book_.nextHashWait);
            length = protocol::hashFrame_bytes - head_bytes;
        } else if (record == asItCame) {
            // Steps body past the four length bytes, so that it points at the stored bytes, as in
            // the other forms.
            for (int i = 0; i < 4; ++i)
                length |= size_t{*body++} << (8 * i);
        } else {
            message.assign(1, static_cast<char>(protocol::keysTag));
            wait(place.book_.nextWait);
            length = record - keysRecord;
        }
        message.append(body, body + static_cast<std::ptrdiff_t>(length));
        if (!give()) return false;
        // Moved only after take agreed. A record at 10 with 3 keys has its body at 11, so the next
        // is at 14.
        place.record_ = static_cast<size_t>(body - records_.begin()) + length;
    }
    return true;
}

} // namespace server
