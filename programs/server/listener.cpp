// The listening socket: see listener.h.
#include "listener.h"

#include "http_session.h"

namespace server {

namespace {

// Connections past the limit are still answered with a refusal, up to this many at once.
constexpr uint32_t refusalSlots = 64;

} // namespace

Listener::Listener(std::shared_ptr<ServerState> state)
    : state_(std::move(state)), acceptor_(state_->io.get_executor()) {}

tcp::endpoint Listener::listen() {
    tcp::endpoint endpoint(asio::ip::make_address(state_->options.listenAddress), state_->options.listenPort);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(Acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    accept();
    return acceptor_.local_endpoint();
}

void Listener::stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
}

void Listener::accept() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code error, Socket socket) {
        ServerState& state = *self->state_;
        if (state.stopping) return;
        if (error) {
            // Out of file descriptors, say: try again shortly rather than spin.
            auto pause = std::make_shared<Timer>(state.io.get_executor(), milliseconds(100));
            pause->async_wait([self, pause](beast::error_code) {
                if (!self->state_->stopping) self->accept();
            });
            return;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        bool over = state.connections >= state.limits.connections;
        if (over) state.metrics.refused(Refusal::Connections);
        if (over && state.refusing >= refusalSlots) {
            socket.close(ignored);
        } else {
            std::make_shared<HttpSession>(self->state_, std::move(socket), ConnectionTicket(state, over))
                ->read();
        }
        self->accept();
    });
}

} // namespace server
