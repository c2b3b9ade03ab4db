// A WebSocket server that is not ours, on Boost.Beast in a thread of its own: see foreign_server.h.
// A close frame from a server is sent unmasked: 88h, the payload's length (under 126 here), the code in
// two bytes, most significant first, and the reason.
#include "foreign_server.h"

// Before Asio, whose coroutine header needs std::exchange and does not include it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace window_tests {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Takes one client through a chain of asynchronous steps: accept, handshake, one message read, the
// texts, perhaps a raw close frame, then reads until the socket fails. Each handler starts the
// next step, so the buffers they use are members that outlive the operation. The chain runs on the
// state's own thread; the caller's thread meets it in the two times under the lock, and the rest
// is set before that thread starts.
struct ForeignServer::State : std::enable_shared_from_this<State> {
    std::vector<std::string> texts;
    std::optional<Close> close;
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<websocket::stream<beast::tcp_stream>> ws;
    beast::flat_buffer incoming;
    std::string closeFrame;
    char discard[4096];
    std::thread thread;
    uint16_t port = 0;

    std::mutex lock;
    std::condition_variable changed;
    std::optional<Clock::time_point> saidAll, dropped;

    void accept() {
        // Accepting is not repeated. If this or the handshake fails, the chain ends with no time
        // recorded.
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            ws.emplace(std::move(socket));
            ws->async_accept([this](beast::error_code e) {
                if (e) return;
                ws->async_read(incoming, [this](beast::error_code r, size_t) {
                    if (r) return droppedNow();
                    say(0);
                });
            });
        });
    }

    void say(size_t next) {
        if (next < texts.size()) {
            ws->text(true);
            // The buffer only points at the string in texts; the next write waits for this one's
            // handler, since Beast allows one at a time.
            ws->async_write(net::buffer(texts[next]), [this, next](beast::error_code ec, size_t) {
                if (ec) return droppedNow();
                say(next + 1);
            });
            return;
        }
        if (close) {
            // Code 1000 (03E8h) with the reason "bye" gives 88 05 03 E8, then the three letters.
            closeFrame = {static_cast<char>(0x88), static_cast<char>(2 + close->reason.size()),
                          static_cast<char>(close->code >> 8), static_cast<char>(close->code & 0xFF)};
            closeFrame += close->reason;
            // Written to the socket beneath Beast, which therefore starts no closing handshake of
            // its own and leaves the connection open.
            net::async_write(ws->next_layer().socket(), net::buffer(closeFrame),
                             [this](beast::error_code ec, size_t) {
                                 if (ec) return droppedNow();
                                 saidEverything();
                             });
            return;
        }
        saidEverything();
    }

    void saidEverything() {
        {
            std::lock_guard<std::mutex> hold(lock);
            // No notify here: the waiter waits for dropped alone.
            saidAll = Clock::now();
        }
        watch();
    }

    // Whatever the client sends now (its close frame, its game) is read and dropped, until its end.
    void watch() {
        ws->next_layer().socket().async_read_some(net::buffer(discard), [this](beast::error_code ec, size_t) {
            if (ec) return droppedNow();
            if (close && close->resetOnAnswer) {
                tcp::socket& socket = ws->next_layer().socket();
                beast::error_code ignored;
                // Lingering for zero seconds makes the close send a reset instead of an orderly
                // end.
                socket.set_option(net::socket_base::linger(true, 0), ignored);
                socket.close(ignored);
                return droppedNow();
            }
            watch();
        });
    }

    void droppedNow() {
        std::lock_guard<std::mutex> hold(lock);
        dropped = Clock::now();
        changed.notify_all();
    }
};

ForeignServer::ForeignServer(std::vector<std::string> texts, std::optional<Close> close)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.texts = std::move(texts);
    s.close = std::move(close);
    // A control frame carries at most 125 bytes, two of them the code. Thrown before the thread
    // starts, so none is left unjoined.
    if (s.close && s.close->reason.size() > 123) throw std::invalid_argument("a close's reason is short");
    const tcp::endpoint loopback(net::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(loopback.protocol());
    s.acceptor.bind(loopback);
    s.acceptor.listen();
    s.port = s.acceptor.local_endpoint().port();
    // Queued before run(), which returns at once when it has no work.
    s.accept();
    s.thread = std::thread([&s] { s.io.run(); });
}

ForeignServer::~ForeignServer() {
    // Ends run() even with a read pending, so that the join returns.
    state_->io.stop();
    state_->thread.join();
}

std::string ForeignServer::url() const {
    return "ws://127.0.0.1:" + std::to_string(state_->port);
}

std::optional<std::chrono::duration<double>> ForeignServer::droppedAfter(double timeout_s) {
    State& s = *state_;
    std::unique_lock<std::mutex> hold(s.lock);
    // The limit counts from this call; a drop already recorded returns at once.
    if (!s.changed.wait_for(hold, std::chrono::duration<double>(timeout_s),
                            [&] { return s.dropped.has_value(); }))
        return std::nullopt;
    // The client went before everything was said, so there is no span to measure.
    if (!s.saidAll) return std::chrono::duration<double>(0);
    return *s.dropped - *s.saidAll;
}

} // namespace window_tests
