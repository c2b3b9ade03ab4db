// The server's metrics, for GET /metrics in Prometheus's text format: what the rooms count (rooms.h), the
// connections open, the connections and players refused by each limit, and a histogram of the time the
// relay adds to a message (from the whole message read to its being the kernel's on the partner's side).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "rooms.h"

namespace server {

// Each limit a client can be refused by, and being refused while the server drains.
enum class Refusal {
    Connections,
    Rooms,
    MessageBytes,
    MessageRate,
    HelloTimeout,
    RequestTimeout,
    Guesses,
    Unread,
    Draining,
    AddressConnections,
    AddressRooms,
    PicturesOutOfPlace
};
inline constexpr size_t refusalKinds = 12;

class Metrics {
  public:
    void refused(Refusal limit) { ++refusals_[static_cast<size_t>(limit)]; }
    // A relayed message, added latency after it came in.
    void relayed(Clock::duration added);

    // What the server stands at now.
    struct Gauges {
        size_t connections = 0;
        bool draining = false;
    };
    std::string text(const Rooms& rooms, const Gauges& gauges) const;

    // The buckets' upper bounds, in nanoseconds; the last bucket takes the rest.
    static constexpr std::array<int64_t, 14> bounds_ns{
        10'000,    25'000,    50'000,     100'000,    250'000,     500'000,     1'000'000,
        2'000'000, 5'000'000, 10'000'000, 25'000'000, 100'000'000, 250'000'000, 1'000'000'000};

  private:
    std::array<uint64_t, refusalKinds> refusals_{};
    std::array<uint64_t, bounds_ns.size() + 1> buckets_{};
    uint64_t latencies_ = 0;
    int64_t latencySum_ns_ = 0;
};

} // namespace server
