// The window's connection to a server of online rooms: a WebSocket (over TLS for wss), run by a thread
// of its own so that the server's pings are answered at once, whatever the game is doing, and frames
// go out without ever holding a wait up. The game's thread sends by queueing and receives by taking
// what has come.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lockstep_host.h"
#include "online.h"

namespace online {

struct ServerEvent {
    enum Kind { Text, Binary, Closed };
    Kind kind = Text;
    std::string text;           // a control message other than a ping (those are answered here)
    std::vector<uint8_t> frame; // a binary frame from the partner
    uint16_t code = 0;          // Closed: the close code; 0 when the connection broke without one
    std::string reason;         // Closed: the server's reason, or what broke
    uint64_t arrived_us = 0;    // when it came, on linkClock_us
};

// The clock the link stamps arrivals with, in microseconds.
uint64_t linkClock_us();

class ServerLink : public lockstep::Link {
  public:
    // Connects to the server and opens its WebSocket; nullptr with the reason when that fails within
    // ten seconds.
    static std::unique_ptr<ServerLink> open(const ServerAddress& address, std::string& error);
    ~ServerLink() override;
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    void sendText(const std::string& message);
    // The next event, waiting for it at most timeout_us; nullopt when none came.
    std::optional<ServerEvent> next(uint64_t timeout_us);
    // Puts events taken with next back before the rest, in their order.
    void unread(std::deque<ServerEvent> events);

    void send(const std::vector<uint8_t>& frame) override;
    // In play only the partner's frames and the end of the connection count; text is passed over.
    std::optional<lockstep::LinkEvent> poll() override;
    void close() override;

    struct Connection;

  private:
    explicit ServerLink(std::shared_ptr<Connection> connection);
    std::shared_ptr<Connection> connection_;
};

} // namespace online
