// What the server's rooms hold of their games: ROOMS rooms (1,000 by default), each of two players
// through a game of two hours (360,000 waits a seat, a hash every 50), kept as the server keeps them, on
// the server's own rooms without sockets. A quiet game (no key at all) and a busy one (a key byte every
// tenth wait of each seat: five presses or releases a second) are measured one after the other, each in a
// process of its own (run with the kind as argument), and each prints the memory the rooms took.
//
//   bench_kept_games [quiet|busy] [ROOMS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rooms.h"

namespace {

using server::Clock;

struct Outside : server::RoomsOutside {
    void wakeAt(Clock::time_point) override {}
    void log(const std::string&) override {}
    std::string timeOfDay() override { return "-"; }
};

// A player that answers every ping at once and reads whatever it is sent without keeping it.
struct Player : server::Occupant {
    std::shared_ptr<server::Room> room;
    int seatIndex = 0;
    std::vector<int> pings;
    void seat(const std::shared_ptr<server::Room>& r, int s) override {
        room = r;
        seatIndex = s;
    }
    void unseat() override { room.reset(); }
    void sendText(std::string text) override {
        if (text.starts_with("{\"type\":\"ping\"")) pings.push_back(std::atoi(text.c_str() + 19));
    }
    void relay(std::string_view, Clock::time_point) override {}
    void refuse(uint16_t, std::string) override {}
    void close(uint16_t, std::string) override {}
    Clock::time_point lastHeard() const override { return {}; }
    void heard(Clock::time_point) override {}
    void behind(uint64_t) override {}
};

long residentKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::atol(line.c_str() + std::string(field).size());
    return 0;
}

std::string keys(uint32_t wait, bool key) {
    std::string frame{'K'};
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>(wait >> (8 * i));
    if (key) frame += '\x11';
    return frame;
}

} // namespace

int main(int argc, char** argv) {
    const bool busy = argc > 1 && std::string(argv[1]) == "busy";
    const int rooms = argc > 2 ? std::atoi(argv[2]) : 1'000;
    constexpr uint32_t twoHours_waits = 2 * 3600 * 50;
    server::Limits limits;
    limits.rooms = static_cast<uint32_t>(rooms);
    Outside outside;
    server::Rooms all(limits, "", outside);
    const long before_KiB = residentKiB("VmRSS:");
    Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<Player>> players;
    const auto started = std::chrono::steady_clock::now();
    for (int r = 0; r < rooms; ++r) {
        auto maker = std::make_shared<Player>(), joiner = std::make_shared<Player>();
        players.push_back(maker);
        players.push_back(joiner);
        all.make(maker, now);
        all.join(joiner, maker->room->code, now);
        // Ten rounds of pings, each answered at once.
        for (int round = 0; round < server::pingsPerSeat; ++round) {
            for (auto& p : {maker, joiner})
                for (int n : p->pings)
                    if (p->room) all.pong(*p->room, p->seatIndex, n, now);
            maker->pings.clear();
            joiner->pings.clear();
            now += server::pingInterval;
            all.wake(now);
        }
        server::Room& room = *maker->room;
        for (uint32_t wait = 0; wait < twoHours_waits; ++wait)
            for (int seat = 0; seat < 2; ++seat) {
                all.relay(room, seat, keys(wait, busy && (wait + static_cast<uint32_t>(seat) * 5) % 10 == 0),
                          now);
                if (wait % 50 != 0) continue;
                std::string hash = keys(wait, false);
                hash[0] = 'H';
                hash.append(8, '\x5a');
                all.relay(room, seat, hash, now);
            }
    }
    const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    size_t kept_bytes = 0;
    for (size_t i = 0; i < players.size(); i += 2)
        if (players[i]->room)
            kept_bytes += players[i]->room->kept[0].bytes() + players[i]->room->kept[1].bytes();
    const long after_KiB = residentKiB("VmRSS:");
    std::printf("%s game: %d rooms open, each holding 2 hours of both seats' waits: %.1f MB kept, %.1f MB of "
                "memory more than before (%.0f KB a room); %.1f s to relay them\n",
                busy ? "busy" : "quiet", static_cast<int>(all.open()), static_cast<double>(kept_bytes) / 1e6,
                static_cast<double>(after_KiB - before_KiB) / 1024,
                static_cast<double>(after_KiB - before_KiB) * 1.024 / rooms, took_s);
    all.endAll("the benchmark is over", now);
    return 0;
}
