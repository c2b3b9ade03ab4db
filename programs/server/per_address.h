// What one address holds of the server: its open connections and the rooms it made, each held to a
// limit, so that one address cannot take every room or every connection. An address is the key the
// server knows a client by (an IPv4 address, an IPv6 address's /64). The addresses of this machine's
// loopback are not held to these limits: they are a reverse proxy in front of the server, whose clients
// only --trust-forwarded-for tells apart, or the machine's own programs.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace server {

class PerAddress {
  public:
    PerAddress(const uint32_t& maxConnections, const uint32_t& maxRooms)
        : maxConnections_(maxConnections), maxRooms_(maxRooms) {}

    // A connection from the address: false (and nothing counted) when it holds its most already.
    bool connect(const std::string& address);
    void disconnect(const std::string& address);
    // A room made by the address: false (and nothing counted) when it holds its most already.
    bool makeRoom(const std::string& address);
    void roomEnded(const std::string& address);
    size_t addresses() const { return held_.size(); }

  private:
    struct Held {
        uint32_t connections = 0, rooms = 0;
    };
    void dropIfEmpty(std::unordered_map<std::string, Held>::iterator at);

    const uint32_t& maxConnections_; // 0: no limit
    const uint32_t& maxRooms_;
    std::unordered_map<std::string, Held> held_;
};

// One connection or one room of an address, counted for as long as the hold lives (an empty hold counts
// nothing: an address the limits do not hold).
class AddressHold {
  public:
    enum class Kind { Connection, Room };
    AddressHold() = default;
    // The hold, or false in taken when the address holds its most already.
    AddressHold(PerAddress& counts, std::string address, Kind kind, bool& taken);
    AddressHold(AddressHold&& other) noexcept;
    AddressHold& operator=(AddressHold&& other) noexcept;
    ~AddressHold() { release(); }
    const std::string& address() const { return address_; }
    bool holds() const { return counts_ != nullptr; }
    void release();

  private:
    PerAddress* counts_ = nullptr;
    std::string address_;
    Kind kind_ = Kind::Connection;
};

} // namespace server
