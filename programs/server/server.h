// The server on one thread of Asio: one listening socket for HTTP (the page's files) and WebSocket (the
// rooms, at /ws), the rooms, the players, the limits, and a clean end on request. Its parts: the listener
// (listener.h), an HTTP connection (http_session.h), a player's WebSocket (player_session.h), the rooms
// without sockets (rooms.h), and what they all share (server_state.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "options.h"

namespace server {

class ServerState;
class Listener;

class Server {
  public:
    // pageRoot: the page folder's real path, or empty to serve rooms only.
    Server(boost::asio::io_context& io, const Options& options, std::string pageRoot);
    ~Server();
    // Starts listening; throws boost::system::system_error when it cannot.
    boost::asio::ip::tcp::endpoint listen();
    // Tells every player the server is going (1001), and lets io.run() return once they are told.
    void shutdown();
    // Makes no new rooms (GET /healthz answers 503), lets the rooms open play on, and shuts down once the
    // last is over.
    void drain();

  private:
    std::shared_ptr<ServerState> state_;
    std::shared_ptr<Listener> listener_;
};

} // namespace server
