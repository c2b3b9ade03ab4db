// The server's metrics in Prometheus's text format: see metrics.h.
#include "metrics.h"

#include <algorithm>
#include <charconv>

namespace server {

namespace {

// Sorts the delay of each relayed message into a histogram, and writes that, the refusals, the
// rooms' counts and the caller's gauges as one text. Recording touches a single bucket, and the
// running totals the format asks for are summed only when the text is written. Writing changes
// nothing, so the counters go on rising from one reading to the next.
constexpr std::array<const char*, endings> endingNames{"left", "lost", "idle", "refused", "stopped"};
// Names are found by position, here and in endingNames, so their order must be that of the values
// the counts are indexed by. A list one name short still compiles, but leaves a null pointer at
// its end that the text would then be built from.
constexpr std::array<const char*, refusalKinds> refusalNames{
    "connections", "rooms",  "message_bytes", "message_rate",        "hello_timeout", "request_timeout",
    "guesses",     "unread", "draining",      "address_connections", "address_rooms", "pictures"};

// Seconds from nanoseconds, in the shortest plain decimal that reads back the same ("0.00025").
std::string seconds(int64_t value_ns) {
    // Ample for any 64-bit count of nanoseconds. to_chars writes no ending zero, so the string is
    // cut at the pointer it returns; the fixed format keeps small values free of an exponent,
    // 25,000 ns giving "0.000025".
    char text[64];
    auto end =
        std::to_chars(text, text + sizeof text, static_cast<double>(value_ns) / 1e9, std::chars_format::fixed)
            .ptr;
    return std::string(text, end);
}

// Gathers the text in the order of the calls: a family first, then its samples, before the next
// family begins. Nothing is escaped, so help texts and label values must hold no line break, and
// label values no quote or backslash.
class Writer {
  public:
    void family(const char* name, const char* type, const char* help) {
        text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // The name comes with its labels already in braces, where it has some.
    void sample(const std::string& name, uint64_t value) {
        text += name + " " + std::to_string(value) + "\n";
    }
    std::string text;
};

} // namespace

// A negative duration counts as 0, so that the sum never falls.
void Metrics::relayed(Clock::duration added) {
    int64_t added_ns =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(added).count());
    // Finds the first bound not below the delay, so one equal to a bound falls in that bound's
    // bucket, as "le" means. With bounds of 100 and 200 ns, 100 goes to bucket 0, 150 to bucket 1
    // and 201 to bucket 2: buckets_ needs one slot more than there are bounds, and the bounds must
    // ascend.
    size_t bucket = static_cast<size_t>(std::lower_bound(bounds_ns.begin(), bounds_ns.end(), added_ns) -
                                        bounds_ns.begin());
    ++buckets_[bucket];
    ++latencies_;
    latencySum_ns_ += added_ns;
}

std::string Metrics::text(const Rooms& rooms, const Gauges& gauges) const {
    const RoomCounts& counts = rooms.counts();
    Writer out;
    out.family("facetoface_rooms_open", "gauge",
               "Rooms open: waiting for a partner, measuring, playing or waiting for another game.");
    out.sample("facetoface_rooms_open", rooms.open());
    out.family("facetoface_rooms_between_games", "gauge",
               "Rooms whose game is over, waiting for their players to play another.");
    out.sample("facetoface_rooms_between_games", rooms.betweenGames());
    out.family("facetoface_players_seated", "gauge", "Players seated in the rooms open.");
    out.sample("facetoface_players_seated", rooms.seated());
    out.family("facetoface_watchers", "gauge", "Watchers of a game.");
    out.sample("facetoface_watchers", rooms.watching());
    out.family("facetoface_connections_open", "gauge", "Open connections, HTTP and WebSocket.");
    out.sample("facetoface_connections_open", gauges.connections);
    out.family("facetoface_draining", "gauge", "1 while the server drains: it makes no new rooms.");
    out.sample("facetoface_draining", gauges.draining ? 1 : 0);
    out.family("facetoface_rooms_made_total", "counter", "Rooms made.");
    out.sample("facetoface_rooms_made_total", counts.made);
    out.family("facetoface_games_started_total", "counter",
               "Games started: rooms whose two players were told the start.");
    out.sample("facetoface_games_started_total", counts.started);
    out.family(
        "facetoface_games_ended_total", "counter",
        "Games ended, by how: a player left, was lost, was idle or was refused, or the server stopped.");
    // Endings that have not happened are written too, as 0, so each series is there from the first
    // reading.
    for (size_t i = 0; i < endings; ++i)
        out.sample(std::string("facetoface_games_ended_total{how=\"") + endingNames[i] + "\"}",
                   counts.gamesEnded[i]);
    out.family("facetoface_rooms_ended_unstarted_total", "counter",
               "Rooms ended before their game started, by how.");
    for (size_t i = 0; i < endings; ++i)
        out.sample(std::string("facetoface_rooms_ended_unstarted_total{how=\"") + endingNames[i] + "\"}",
                   counts.endedUnstarted[i]);
    out.family("facetoface_seats_kept_total", "counter",
               "Seats kept for a player whose connection broke in a game.");
    out.sample("facetoface_seats_kept_total", counts.seatsKept);
    out.family("facetoface_reconnects_total", "counter",
               "Seats taken back by their player on a new connection.");
    out.sample("facetoface_reconnects_total", counts.seatsTakenBack);
    out.family("facetoface_messages_relayed_total", "counter", "The game's messages relayed to a partner.");
    out.sample("facetoface_messages_relayed_total", counts.messagesRelayed);
    out.family("facetoface_relayed_bytes_total", "counter", "The bytes of those messages.");
    out.sample("facetoface_relayed_bytes_total", counts.bytesRelayed);
    out.family("facetoface_refusals_total", "counter",
               "Connections and players refused, by the limit they met.");
    for (size_t i = 0; i < refusalKinds; ++i)
        out.sample(std::string("facetoface_refusals_total{limit=\"") + refusalNames[i] + "\"}", refusals_[i]);
    // These two are counted by the rooms, not in refusals_, but belong to the same family, so they
    // must be written before the next one opens.
    out.sample("facetoface_refusals_total{limit=\"lonely_room\"}", counts.lonelyClosed);
    out.sample("facetoface_refusals_total{limit=\"silence\"}", counts.silentClosed);
    out.family("facetoface_relay_added_latency_seconds", "histogram",
               "The time from a message read whole to its being sent on to the partner.");
    // Each bucket written includes those below it: counts of 3 and 2, with 1 past the last bound,
    // come out as 3, 5 and, for +Inf, 6.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds_ns.size(); ++i) {
        cumulative += buckets_[i];
        out.sample("facetoface_relay_added_latency_seconds_bucket{le=\"" + seconds(bounds_ns[i]) + "\"}",
                   cumulative);
    }
    // The loop leaves out the bucket past the last bound; latencies_ rises with every delay
    // recorded, so it covers that one as well and equals the count below.
    out.sample("facetoface_relay_added_latency_seconds_bucket{le=\"+Inf\"}", latencies_);
    // Written by hand because sample takes whole numbers only, and the sum in seconds is a
    // fraction.
    out.text += "facetoface_relay_added_latency_seconds_sum " + seconds(latencySum_ns_) + "\n";
    out.sample("facetoface_relay_added_latency_seconds_count", latencies_);
    return out.text;
}

} // namespace server
