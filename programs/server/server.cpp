// The server's parts put together: see server.h.
#include "server.h"

#include "listener.h"
#include "server_state.h"

namespace server {

// Builds the shared state first and the listener on top of it, then passes listening, draining and
// shutting down on to them.
Server::Server(asio::io_context& io, const Options& options, std::string pageRoot)
    : state_(std::make_shared<ServerState>(io, options, std::move(pageRoot))),
      listener_(std::make_shared<Listener>(state_)) {
    // Held weakly, since the listener is built from the state: a strong pointer here could keep
    // both alive in a cycle.
    state_->stopListening = [listener = std::weak_ptr<Listener>(listener_)] {
        if (auto held = listener.lock()) held->stop();
    };
}

Server::~Server() = default;

tcp::endpoint Server::listen() {
    tcp::endpoint endpoint = listener_->listen();
    state_->listening = endpoint;
    state_->start();
    return endpoint;
}

void Server::shutdown() {
    state_->shutdown();
}

void Server::drain() {
    state_->drain();
}

} // namespace server
