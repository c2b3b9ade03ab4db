// The rooms' control messages and the start's arithmetic: see control.h.
#include "control.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <sys/random.h>

#include "protocol.h"

namespace server {

namespace {

size_t randomCharacters(std::string_view prefix) {
    return std::max(leastRandomCharacters, roomCodeLength - std::min(prefix.size(), roomCodeLength));
}

bool ofTheAlphabet(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return roomCodeAlphabet.find(c) != std::string_view::npos; });
}

// Characters of the alphabet, each equally likely (256 is a multiple of 32).
std::string randomText(size_t wanted) {
    std::string random(wanted, '\0');
    size_t got = 0;
    while (got < wanted) {
        ssize_t n = getrandom(random.data() + got, wanted - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("getrandom failed");
        got += static_cast<size_t>(n);
    }
    for (char& c : random)
        c = roomCodeAlphabet[static_cast<unsigned char>(c) % roomCodeAlphabet.size()];
    return random;
}

} // namespace

std::string makeRoomCode(std::string_view prefix) {
    return std::string(prefix) + randomText(randomCharacters(prefix));
}

std::string makeToken() {
    return randomText(tokenLength);
}

bool sameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

bool isRoomCode(std::string_view text, std::string_view prefix) {
    return text.size() == prefix.size() + randomCharacters(prefix) && text.starts_with(prefix) &&
           ofTheAlphabet(text);
}

namespace {

std::optional<std::string> inQuery(std::string_view target, std::string_view key) {
    size_t question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        std::string_view pair = query.substr(0, query.find('&'));
        if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> roomInTarget(std::string_view target) {
    return inQuery(target, "room");
}

std::optional<std::string> watchInTarget(std::string_view target) {
    return inQuery(target, "watch");
}

bool isRoomPrefix(std::string_view text) {
    return !text.empty() && text.size() <= longestRoomPrefix && ofTheAlphabet(text);
}

int64_t percentile95_us(std::vector<int64_t> samples_us) {
    if (samples_us.empty()) return 0;
    std::sort(samples_us.begin(), samples_us.end());
    // 20 samples give rank 19 and a single one gives 1, so rank - 1 is always a valid index.
    size_t rank = (samples_us.size() * 95 + 99) / 100; // ceil(0.95 n)
    return samples_us[rank - 1];
}

Start startFor(int64_t seat1Rtt_us, int64_t seat2Rtt_us) {
    Start start;
    int64_t sum_us = std::max<int64_t>(0, seat1Rtt_us) + std::max<int64_t>(0, seat2Rtt_us);
    start.rtt_tenths_ms = (sum_us + 99) / 100;
    // D x 20 > R / 2 + 10, in tenths of a millisecond: D x 400 > R + 200.
    int64_t delay = (start.rtt_tenths_ms + 200) / 400 + 1;
    start.delay = static_cast<int>(std::clamp<int64_t>(delay, 1, protocol::maxDelay_waits));
    return start;
}

std::string seatedMessage(std::string_view room, int seat, std::string_view token) {
    return "{\"type\":\"" + std::string(protocol::message::seated) + "\",\"room\":\"" + std::string(room) +
           "\",\"seat\":" + std::to_string(seat) + ",\"token\":\"" + std::string(token) + "\"}";
}

std::string seatedMessage(std::string_view room, int seat, std::string_view token, std::string_view watch) {
    std::string seated = seatedMessage(room, seat, token);
    seated.pop_back();
    return seated + ",\"watch\":\"" + std::string(watch) + "\"}";
}

std::string rejoinedMessage(int seat, uint64_t ownMessages) {
    return "{\"type\":\"" + std::string(protocol::message::rejoined) + "\",\"seat\":" + std::to_string(seat) +
           ",\"yours\":" + std::to_string(ownMessages) + "}";
}

std::string pingMessage(int n) {
    return "{\"type\":\"" + std::string(protocol::message::ping) + "\",\"n\":" + std::to_string(n) + "}";
}

std::string bareMessage(std::string_view type) {
    return "{\"type\":\"" + std::string(type) + "\"}";
}

// The value must not be negative, which startFor ensures for its sum; 5 gives "0.5".
std::string tenths(int64_t value) {
    return std::to_string(value / 10) + "." + std::to_string(value % 10);
}

std::string startMessage(const Start& start, int countdown_ms) {
    return "{\"type\":\"" + std::string(protocol::message::start) +
           "\",\"delay\":" + std::to_string(start.delay) + ",\"rtt_ms\":" + tenths(start.rtt_tenths_ms) +
           ",\"countdown_ms\":" + std::to_string(countdown_ms) + "}";
}

} // namespace server
