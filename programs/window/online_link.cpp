// The window's connection to a server of online rooms, on Boost.Beast's WebSocket over Asio, with
// OpenSSL for wss (the server's certificate checked against the system's authorities, or those that
// SSL_CERT_FILE and SSL_CERT_DIR name, and against its host name or address).
#include "online_link.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace online {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// The TCP connect and the TLS handshake share one such span, and the WebSocket handshake has
// another of its own.
constexpr auto openTime = std::chrono::seconds(10);
// A close waits this long for the frames before it to go and for the server's answer.
constexpr auto closeTime = std::chrono::milliseconds(1000);
// Above the largest frame a server of ours relays (140,000 bytes unless told otherwise), so that what
// the partner sent reaches the game, which refuses anything larger than its own frames by name.
constexpr size_t largestFrame_bytes = 256 << 10;

// On true, n holds 1 to 15 digits and nothing else, so read() can put it into the pong unquoted: a
// ping with n 42 is answered with "n":42. A ping whose n is anything else is not answered here and
// goes on as ordinary text.
bool isPing(const std::string& text, std::string& n) {
    const std::optional<Message> m = parseMessage(text);
    if (!m || !m->count("type") || m->at("type") != protocol::message::ping || !m->count("n")) return false;
    n = m->at("n");
    return n.find_first_not_of("0123456789") == std::string::npos && !n.empty() && n.size() < 16;
}

} // namespace

// One connection, shared by two threads. Its own thread runs io and with it the whole WebSocket;
// the game's thread only posts work to io and takes what push() put into events. The lock guards
// events, state, error and closeDone, and changed is signalled at each change to them from the
// connection's thread. State leaves Opening once, for Open or Failed, and a break after that is
// told by a Closed event instead.
struct ServerLink::Connection {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<ServerEvent> events;
    enum State { Opening, Open, Failed } state = Opening;
    std::string error;
    bool closeDone = false;

    net::io_context io;
    std::thread thread;

    // Stopping io makes run() return without waiting for the handlers still queued, so the join
    // ends soon. Handlers hold bare pointers to the connection, and this join is what keeps them
    // from outliving it.
    virtual ~Connection() {
        io.stop();
        if (thread.joinable()) thread.join();
    }
    virtual void start(const ServerAddress& address) = 0;
    virtual void write(std::string data, bool binary) = 0; // on the connection's thread
    virtual void startClose() = 0;                         // on the connection's thread

    void push(ServerEvent e) {
        // The arrival is stamped before the lock is asked for, so that time spent waiting for the
        // game's thread does not count into it.
        e.arrived_us = linkClock_us();
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(std::move(e));
        changed.notify_all();
    }
    void opened(bool ok, const std::string& why) {
        std::lock_guard<std::mutex> hold(lock);
        // The first verdict stands: a later failure cannot turn an open connection into a failed
        // one or replace the first reason.
        if (state != Opening) return;
        state = ok ? Open : Failed;
        error = why;
        changed.notify_all();
    }
    void closeFinished() {
        std::lock_guard<std::mutex> hold(lock);
        closeDone = true;
        changed.notify_all();
    }
};

namespace {

template <bool Secure>
using WebSocket = std::conditional_t<Secure, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                     websocket::stream<beast::tcp_stream>>;

// The same steps run over a plain and a TLS stream: resolve, connect, TLS handshake if Secure,
// WebSocket handshake, then reading without end. Each step starts the next from its completion
// handler. Once the thread runs, the flags and the outgoing queue are touched only on it, which is
// why they need no lock; work from the game's thread must therefore come through net::post.
template <bool Secure> struct Session final : ServerLink::Connection {
    net::ssl::context tls{net::ssl::context::tls_client};
    tcp::resolver resolver{io};
    std::optional<WebSocket<Secure>> ws;
    beast::flat_buffer incoming;
    std::deque<std::pair<std::string, bool>> outgoing;
    bool writing = false, closing = false, closeSent = false, broken = false, closeTold = false;
    std::string hostHeader, hostName, target;
    net::steady_timer dropTimer{io};

    // The thread is ended here already, although the base does the same: the stream, the buffers
    // and the timer are destroyed before the base's destructor runs, and a handler still running
    // would use them. The base then finds nothing left to join.
    ~Session() override {
        io.stop();
        if (thread.joinable()) thread.join();
    }

    Session() {
        if constexpr (Secure) {
            tls.set_default_verify_paths();
            tls.set_verify_mode(net::ssl::verify_peer);
            ws.emplace(io, tls);
        } else {
            ws.emplace(io);
        }
    }

    void fail(const std::string& what, const beast::error_code& ec) {
        opened(false, what + ": " + ec.message());
    }

    // OpenSSL checks the name itself, as part of the chain's verification, so that a certificate for
    // another name is refused with a reason of its own, like any other fault of the certificate.
    bool checkName(SSL* ssl) {
        boost::system::error_code notAnAddress;
        net::ip::make_address(hostName, notAnAddress);
        if (!notAnAddress) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hostName.c_str()) == 1;
        return SSL_set_tlsext_host_name(ssl, hostName.c_str()) == 1 &&
               SSL_set1_host(ssl, hostName.c_str()) == 1;
    }

    // A refused certificate is named by what is wrong with it, which a player can act on.
    void failSecure(const beast::error_code& ec) {
        // The verification's own result is asked before the handshake's error, which would say
        // only that verification failed and not why.
        const long verified = SSL_get_verify_result(ws->next_layer().native_handle());
        if (verified != X509_V_OK)
            return opened(false, "no secure connection to " + hostHeader +
                                     ": the server's certificate is refused (" +
                                     X509_verify_cert_error_string(verified) + ")");
        // What a plain server answers to a TLS hello is no TLS record at all: wss:// for a ws:// server.
        if (ec.category() == net::error::get_ssl_category() &&
            ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_WRONG_VERSION_NUMBER)
            return opened(false, "no secure connection to " + hostHeader +
                                     ": the server does not speak TLS there (" + ec.message() + ")");
        fail("no secure connection to " + hostHeader, ec);
    }

    // Runs on the caller's thread before the connection's thread exists, and only queues the
    // lookup. That queued work is what io.run() later finds to do.
    void start(const ServerAddress& address) override {
        hostHeader = hostAndPort(address);
        hostName = address.host;
        target = webSocketTarget(address);
        resolver.async_resolve(address.host, std::to_string(address.port),
                               [this](beast::error_code ec, tcp::resolver::results_type found) {
                                   if (ec) return fail("cannot find " + hostName, ec);
                                   connect(found);
                               });
    }

    void connect(const tcp::resolver::results_type& found) {
        // The limit is set on the TCP stream itself and is not renewed after connecting, so it
        // also ends a TLS handshake that hangs.
        beast::get_lowest_layer(*ws).expires_after(openTime);
        beast::get_lowest_layer(*ws).async_connect(found, [this](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return fail("cannot connect to " + hostHeader, ec);
            // Without this, small frames could be held back until earlier ones are acknowledged,
            // which adds delay to every key sent.
            beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ec);
            if constexpr (Secure) {
                SSL* ssl = ws->next_layer().native_handle();
                // This has to come before the handshake: the server name travels in the first TLS
                // message, and the name to match must be known when the certificate arrives.
                if (!checkName(ssl))
                    return opened(false,
                                  "no secure connection to " + hostHeader + ": its name cannot be checked");
                ws->next_layer().async_handshake(net::ssl::stream_base::client, [this](beast::error_code e) {
                    if (e) return failSecure(e);
                    handshake();
                });
            } else {
                handshake();
            }
        });
    }

    void handshake() {
        // From here the WebSocket layer keeps the time. Left in place, the TCP stream's limit
        // would cut off a running game ten seconds after the connect began.
        beast::get_lowest_layer(*ws).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = openTime;
        // A silent server is not cut off from this side, and no WebSocket pings are sent. The
        // pings that are answered in read() are the server's JSON messages.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws->set_option(timeouts);
        ws->read_message_max(largestFrame_bytes);
        // The callback runs inside a read, as soon as the close frame is seen, while the read
        // itself ends only when the connection does. Without it the game would hear of the close
        // later.
        ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) closeReceived();
        });
        ws->async_handshake(hostHeader, target, [this](beast::error_code ec) {
            if (ec) return fail("no WebSocket at " + hostHeader + "/ws", ec);
            // The state becomes Open before the first read is started, so no event can be queued
            // on a connection that still counts as opening.
            opened(true, {});
            read();
        });
    }

    // A server's close comes here twice, from closeReceived() and again when the read ends. The
    // flag lets one Closed event through, the first, with the code and reason it had. Code 0
    // stands for a read that ended in an error without a close.
    void tellClosed(uint16_t code, std::string reason) {
        if (closeTold) return;
        closeTold = true;
        ServerEvent e;
        e.kind = ServerEvent::Closed;
        e.code = code;
        e.reason = std::move(reason);
        push(std::move(e));
    }

    // The server's close is its last word, told at once. The WebSocket layer answers it and then waits
    // for the server to end the connection, as a client should; a server that never does is cut off
    // after the close's own time, so that nothing waits on it.
    void closeReceived() {
        tellClosed(static_cast<uint16_t>(ws->reason().code), std::string(ws->reason().reason.c_str()));
        dropTimer.expires_after(closeTime);
        dropTimer.async_wait([this](beast::error_code ec) {
            // When the read ends in time it cancels the timer, and the wait then comes back with
            // an error and leaves the socket alone.
            if (!ec) beast::get_lowest_layer(*ws).close();
        });
    }

    // One read is under way at a time, and each handler starts the next, so events are queued in
    // the order the server sent them. An error ends the chain for good.
    void read() {
        ws->async_read(incoming, [this](beast::error_code ec, size_t) {
            if (ec) {
                if (ec == websocket::error::closed)
                    tellClosed(static_cast<uint16_t>(ws->reason().code),
                               std::string(ws->reason().reason.c_str()));
                else
                    tellClosed(0, ec.message());
                broken = true;
                dropTimer.cancel();
                // If close() is waiting, the end of the read is its answer: the server's close has
                // come, or nothing more can.
                if (closing) closeFinished();
                return;
            }
            // A flat buffer keeps the whole message in one piece, so a single pointer and the size
            // cover it.
            const auto data = static_cast<const char*>(incoming.cdata().data());
            ServerEvent e;
            if (ws->got_text()) {
                e.text.assign(data, incoming.size());
                std::string n;
                if (isPing(e.text, n)) {
                    // Pings are answered on this thread and never reach the queue, so a game that
                    // is busy or paused does not look silent to the server.
                    write("{\"type\":\"pong\",\"n\":" + n + "}", false);
                } else {
                    push(std::move(e));
                }
            } else {
                e.kind = ServerEvent::Binary;
                e.frame.assign(data, data + incoming.size());
                push(std::move(e));
            }
            // The message has been copied out by now. Left in the buffer, it would stand in front
            // of the next one, as reads append.
            incoming.consume(incoming.size());
            read();
        });
    }

    // Data that comes after a break or after the close is dropped without a word; game frames are
    // still held in the link's sent_ for a rejoin.
    void write(std::string data, bool binary) override {
        if (broken || closeSent) return;
        outgoing.emplace_back(std::move(data), binary);
        if (!writing) writeNext();
    }

    // The stream allows one write at a time, so frames queue up and each completion starts the
    // next. The front frame stays in the queue until its write is done, because the write reads
    // from that string; adding to the back of a deque does not move it.
    void writeNext() {
        if (outgoing.empty()) {
            writing = false;
            // A close asked for during a write is sent here, once the queue has run empty, so that
            // the last frames go out before it.
            if (closing) sendClose();
            return;
        }
        writing = true;
        ws->binary(outgoing.front().second);
        ws->async_write(net::buffer(outgoing.front().first), [this](beast::error_code ec, size_t) {
            outgoing.pop_front();
            if (ec) {
                broken = true;
                writing = false;
                outgoing.clear();
                if (closing) closeFinished();
                return;
            }
            writeNext();
        });
    }

    // Three cases: a broken connection has nothing to close and is done at once; an idle one sends
    // its close now; one that is writing leaves it to writeNext().
    void startClose() override {
        closing = true;
        if (broken) return closeFinished();
        if (!writing) sendClose();
    }

    void sendClose() {
        if (closeSent) return;
        // Set before the close starts, so that write() lets no frame in behind it.
        closeSent = true;
        ws->async_close(websocket::close_code::normal, [this](beast::error_code) {
            // The read that is under way sees the server's answer and ends; closing is done then, or now
            // if the close could not be sent.
            if (broken) closeFinished();
        });
    }
};

} // namespace

// A steady clock, so that setting the system's time cannot shift arrivals, retries or the seat's
// deadline. Its values mean something only against each other.
uint64_t linkClock_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Puts events taken with next() back in front, in their order, for poll() to hand out. Binary ones
// are taken off received_ because poll() counts them again: with 3 counted and 2 put back it falls
// to 1 and returns to 3. A wrong count would go to the server as "have" when the seat is taken
// back.
void ServerLink::unread(std::deque<ServerEvent> events) {
    for (const ServerEvent& e : events)
        if (e.kind == ServerEvent::Binary) --received_;
    std::lock_guard<std::mutex> hold(connection_->lock);
    connection_->events.insert(connection_->events.begin(), std::make_move_iterator(events.begin()),
                               std::make_move_iterator(events.end()));
}

namespace {

// A connection on its way, on a thread of its own.
std::shared_ptr<ServerLink::Connection> begin(const ServerAddress& address) {
    std::shared_ptr<ServerLink::Connection> c;
    if (address.secure)
        c = std::make_shared<Session<true>>();
    else
        c = std::make_shared<Session<false>>();
    // The start must come before the thread: io.run() returns at once when it has no work.
    c->start(address);
    // The connection's thread takes no signal: a break belongs to the game's thread.
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits the mask of the one that makes it, so all signals are blocked just
    // around its creation and the caller's own mask is put back after.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    // The thread gets a bare pointer. With a share in the ownership, the last reference could go
    // on this very thread, and the destructor would then try to join itself.
    c->thread = std::thread([raw = c.get()] { raw->io.run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return c;
}

// How many of its own frames the server is told to keep sending again, and the tries' spacing.
constexpr size_t keptSent_frames = protocol::keptSent_frames;
constexpr uint64_t firstRetry_us = uint64_t{protocol::firstRetry_ms} * 1'000,
                   longestRetry_us = uint64_t{protocol::longestRetry_ms} * 1'000;

} // namespace

std::unique_ptr<ServerLink> ServerLink::open(const ServerAddress& address, std::string& error) {
    std::shared_ptr<Connection> c = begin(address);
    std::unique_lock<std::mutex> hold(c->lock);
    // One second more than a connect may take, so that a connect that times out can give its own
    // reason. A slow lookup or several slow steps together can still use up the wait, and then the
    // error is the general one.
    const bool decided = c->changed.wait_for(hold, openTime + std::chrono::seconds(1),
                                             [&] { return c->state != Connection::Opening; });
    if (!decided || c->state == Connection::Failed) {
        error = decided ? c->error : "no answer from " + hostAndPort(address);
        hold.unlock();
        return nullptr;
    }
    hold.unlock();
    return std::unique_ptr<ServerLink>(new ServerLink(std::move(c), address));
}

ServerLink::ServerLink(std::shared_ptr<Connection> connection, const ServerAddress& address)
    : connection_(std::move(connection)), address_(address) {}

// Without a token, poll() reports a break as Closed; with one, it tries to take the seat back.
void ServerLink::keepSeat(const std::string& room, const std::string& token) {
    address_.room = room;
    token_ = token;
}

// When the last reference to a connection goes, its thread is stopped and frames still queued are
// lost, unless close() let them out first.
ServerLink::~ServerLink() = default;

// Unlike send(), this keeps no copy, so a control message lost in a break is not sent again.
void ServerLink::sendText(const std::string& message) {
    net::post(connection_->io, [c = connection_.get(), message] { c->write(message, false); });
}

// sent_[i] is always our frame number sentFrom_ + i. Counting from 0 with room for 3, after five
// frames sent_ holds 2, 3 and 4, and sentFrom_ is 2. reconnect() relies on this to find where the
// server left off.
void ServerLink::send(const std::vector<uint8_t>& frame) {
    sent_.push_back(frame);
    if (sent_.size() > keptSent_frames) {
        sent_.pop_front();
        ++sentFrom_;
    }
    // Sent again once the seat is taken back, from the first the server lacks.
    if (reconnecting_) return;
    net::post(connection_->io,
              [c = connection_.get(), data = std::string(frame.begin(), frame.end())]() mutable {
                  c->write(std::move(data), true);
              });
}

// Waits for any event, control messages and Closed included, and does not start a reconnect;
// nullopt means that the time ran out.
std::optional<ServerEvent> ServerLink::next(uint64_t timeout_us) {
    std::unique_lock<std::mutex> hold(connection_->lock);
    if (!connection_->changed.wait_for(hold, std::chrono::microseconds(timeout_us),
                                       [this] { return !connection_->events.empty(); }))
        return std::nullopt;
    ServerEvent e = std::move(connection_->events.front());
    connection_->events.pop_front();
    if (e.kind == ServerEvent::Binary) ++received_;
    return e;
}

// Never waits for an event. Control messages other than the partner's going and coming back are
// passed over, so those that matter to the setup have to be read with next() before.
std::optional<lockstep::LinkEvent> ServerLink::poll() {
    if (reconnecting_) return reconnect();
    std::unique_lock<std::mutex> hold(connection_->lock);
    while (!connection_->events.empty()) {
        ServerEvent e = std::move(connection_->events.front());
        connection_->events.pop_front();
        lockstep::LinkEvent out;
        if (e.kind == ServerEvent::Text) {
            const std::optional<Message> m = parseMessage(e.text);
            const std::string type = m && m->count("type") ? m->at("type") : "";
            if (type != protocol::message::partnerAway && type != protocol::message::partnerBack) continue;
            out.kind = type == protocol::message::partnerAway ? lockstep::LinkEvent::Away
                                                              : lockstep::LinkEvent::Back;
            return out;
        }
        if (e.kind == ServerEvent::Binary) {
            ++received_;
            out.frame = std::move(e.frame);
            return out;
        }
        // Broken, or closed by a server that took it for silent: the seat is kept for us.
        if (!token_.empty() &&
            (e.code == 0 || e.code == protocol::abnormalClosure || e.code == protocol::idle.code)) {
            hold.unlock();
            reconnecting_ = true;
            brokenAt_us_ = linkClock_us();
            // The first try is due at the next poll; the spacing applies only after a try has
            // failed.
            nextTry_us_ = brokenAt_us_;
            backoff_us_ = firstRetry_us;
            out.kind = lockstep::LinkEvent::Away;
            return out;
        }
        out.kind = lockstep::LinkEvent::Closed;
        out.code = e.code;
        out.reason = std::move(e.reason);
        return out;
    }
    return std::nullopt;
}

std::optional<lockstep::LinkEvent> ServerLink::giveUp(std::string reason) {
    reconnecting_ = false;
    attempt_.reset();
    lockstep::LinkEvent out;
    out.kind = lockstep::LinkEvent::Closed;
    out.gaveUp = true;
    out.reason = std::move(reason);
    // Nothing more comes from the connection that broke.
    token_.clear();
    return out;
}

// Takes one step at each poll and returns nullopt until there is something to tell: start an
// attempt, wait until it is open, send the hello, wait for the answer, swap the connections. The
// deadline runs from the break and also ends an attempt that is under way.
std::optional<lockstep::LinkEvent> ServerLink::reconnect() {
    const uint64_t now = linkClock_us();
    if (now - brokenAt_us_ >= lockstep::seatKept_us) return giveUp({});
    if (!attempt_) {
        if (now < nextTry_us_) return std::nullopt;
        // A rejoin names its room in the request as a join does: keepSeat put it in the address.
        attempt_ = begin(address_);
        helloSent_ = false;
        return std::nullopt;
    }
    std::unique_lock<std::mutex> hold(attempt_->lock);
    // An attempt that never opened, or broke without a close from the server, is worth another
    // try. A close with a code of the server's own is an answer, and is taken further down.
    const bool failed =
        attempt_->state == Connection::Failed ||
        (!attempt_->events.empty() && attempt_->events.front().kind == ServerEvent::Closed &&
         (attempt_->events.front().code == 0 || attempt_->events.front().code == protocol::abnormalClosure));
    if (attempt_->state == Connection::Opening) return std::nullopt;
    if (failed) {
        // The lock must be let go before the reset, which destroys the mutex and joins a thread
        // that may be waiting for it.
        hold.unlock();
        attempt_.reset();
        nextTry_us_ = now + backoff_us_;
        // The waits double from the first, d, 2d, 4d and so on, up to the longest.
        backoff_us_ = std::min(backoff_us_ * 2, longestRetry_us);
        return std::nullopt;
    }
    if (!helloSent_) {
        helloSent_ = true;
        const std::string hello = "{\"type\":\"" + std::string(protocol::message::hello) +
                                  "\",\"version\":" + std::to_string(protocol::version) + ",\"room\":\"" +
                                  address_.room + "\",\"token\":\"" + token_ +
                                  "\",\"have\":" + std::to_string(received_) + "}";
        net::post(attempt_->io, [c = attempt_.get(), hello] { c->write(hello, false); });
        return std::nullopt;
    }
    if (attempt_->events.empty()) return std::nullopt;
    ServerEvent e = std::move(attempt_->events.front());
    attempt_->events.pop_front();
    // giveUp() destroys the attempt and its mutex, so the lock cannot be held past here.
    hold.unlock();
    // The server no longer keeps the seat, or refuses: nothing will take it back.
    if (e.kind == ServerEvent::Closed)
        return giveUp("the server said: " +
                      (e.reason.empty() ? "close code " + std::to_string(e.code) : e.reason));
    const std::optional<Message> m = e.kind == ServerEvent::Text ? parseMessage(e.text) : std::nullopt;
    if (!m || !m->count("type") || m->at("type") != protocol::message::rejoined || !m->count("yours"))
        return giveUp("the server's answer cannot be read");
    const std::string& yours = m->at("yours");
    const bool number =
        !yours.empty() && yours.size() < 16 && yours.find_first_not_of("0123456789") == std::string::npos;
    // Under 16 digits the number cannot overflow, and the largest value stands for an unreadable
    // one, which the range check then refuses.
    const uint64_t kept = number ? std::stoull(yours) : UINT64_MAX;
    // With sentFrom_ 10 and five frames kept, 10 to 14, the server may have 10 to 15 of ours. 15
    // means that nothing is missing, 9 would need a frame already dropped, and 16 claims one never
    // sent.
    if (kept < sentFrom_ || kept > sentFrom_ + sent_.size())
        return giveUp("the server lacks frames of ours this game no longer has");
    // The old connection goes and its thread is joined. Events that followed the answer move over
    // with the new one.
    connection_ = std::move(attempt_);
    reconnecting_ = false;
    // If the server has 12 in that example, indexes 2 to 4 are sent again. They are posted before
    // poll() returns, so they go ahead of any new frame from send().
    for (size_t i = static_cast<size_t>(kept - sentFrom_); i < sent_.size(); ++i)
        net::post(connection_->io,
                  [c = connection_.get(), data = std::string(sent_[i].begin(), sent_[i].end())]() mutable {
                      c->write(std::move(data), true);
                  });
    lockstep::LinkEvent out;
    out.kind = lockstep::LinkEvent::Back;
    return out;
}

void ServerLink::close() {
    Connection& c = *connection_;
    net::post(c.io, [raw = &c] { raw->startClose(); });
    std::unique_lock<std::mutex> hold(c.lock);
    // The wait is bounded by the close's time, so a server that does not answer cannot hold up the
    // game's end.
    c.changed.wait_for(hold, closeTime, [&] { return c.closeDone; });
}

} // namespace online
