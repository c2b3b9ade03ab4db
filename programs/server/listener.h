// The listening socket: every connection accepted is given a ticket against the connection limit and an
// HTTP session; one past the limit is still answered, with a refusal, while few such answers are on their
// way, and closed at once beyond them.
#pragma once

#include <memory>

#include "net.h"
#include "server_state.h"

namespace server {

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    explicit Listener(std::shared_ptr<ServerState> state);
    // Listens where the options say and starts accepting; throws boost::system::system_error when it
    // cannot. Returns where it listens (the port taken, for port 0).
    tcp::endpoint listen();
    // Accepts no more.
    void stop();

  private:
    void accept();

    std::shared_ptr<ServerState> state_;
    Acceptor acceptor_;
};

} // namespace server
