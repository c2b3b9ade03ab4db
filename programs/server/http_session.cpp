// One HTTP connection: see http_session.h.
#include "http_session.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "addresses.h"
#include "page_files.h"
#include "player_session.h"

namespace server {

namespace {

constexpr milliseconds responseTimeout{60'000};

// Whether the request's Host is this machine's loopback (127.0.0.1, localhost, [::1]), with a port or not.
template <class Request> bool namesThisMachine(const Request& request) {
    const auto found = request.find(http::field::host);
    if (found == request.end()) return false;
    std::string_view host(found->value().data(), found->value().size());
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

} // namespace

std::string addressKey(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return addressKey(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    if (address.is_v4()) return address.to_string();
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

HttpSession::HttpSession(std::shared_ptr<ServerState> state, Socket&& socket, ConnectionTicket ticket)
    : keep_(std::move(state)), server_(*keep_), stream_(std::move(socket)), ticket_(std::move(ticket)) {
    server_.httpSockets.insert(&stream_.socket());
}

HttpSession::~HttpSession() {
    server_.httpSockets.erase(&stream_.socket());
}

template <class Body> void HttpSession::send(http::response<Body>&& response) {
    auto message = std::make_shared<http::response<Body>>(std::move(response));
    stream_.expires_after(responseTimeout);
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message](beast::error_code error, size_t) {
                          if (error || !message->keep_alive() || self->server_.stopping)
                              return self->finish();
                          self->read();
                      });
}

void HttpSession::read() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    stream_.expires_after(milliseconds(server_.limits.requestTimeout_ms));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, size_t) { self->onRequest(error); });
}

void HttpSession::onRequest(beast::error_code error) {
    if (error == beast::error::timeout) server_.metrics.refused(Refusal::RequestTimeout);
    if (error == beast::error::timeout || error == http::error::end_of_stream ||
        error == asio::error::operation_aborted)
        return finish();
    if (error) return respondText(http::status::bad_request, "bad request\n", false);
    Request& request = parser_->get();
    bool loopback = false;
    std::string address = peerAddress(request, loopback);
    if (loopback) {
        addressHold_.release();
        addressRefused_ = false;
    } else if (!addressHold_.holds() || addressHold_.address() != address) {
        addressHold_.release();
        bool taken = false;
        addressHold_ = AddressHold(server_.perAddress, address, AddressHold::Kind::Connection, taken);
        addressRefused_ = !taken;
        if (addressRefused_) server_.metrics.refused(Refusal::AddressConnections);
    }
    std::string_view target(request.target().data(), request.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(request)) {
        if (path != "/ws") return respondText(http::status::not_found, "not found\n", false);
        return upgrade(std::move(request), std::move(address));
    }
    if (server_.stopping) return respondText(http::status::service_unavailable, "shutting down\n", false);
    if (ticket_.refusal())
        return respondText(http::status::service_unavailable, "too many connections\n", false);
    if (addressRefused_)
        return respondText(http::status::service_unavailable, "too many connections from this address\n",
                           false);
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        http::response<http::string_body> response{http::status::method_not_allowed, request.version()};
        response.set(http::field::allow, "GET, HEAD");
        return respond(std::move(response), "method not allowed\n", request.keep_alive());
    }
    if (path == "/ws")
        return respondText(http::status::upgrade_required, "this is the rooms' WebSocket\n",
                           request.keep_alive());
    if (path == "/metrics") {
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        std::string text =
            server_.metrics.text(server_.rooms, {server_.connections, server_.rooms.draining()});
        respond(std::move(response), std::move(text), request.keep_alive());
        return;
    }
    // For a page opened on this machine, whose room's link no other machine can open: where else it
    // is served. Anyone else is told nothing of the machine's addresses, a client that a proxy on this
    // machine passes on included (its request names the proxy's public host).
    if (path == "/addresses") {
        if (!loopback || !namesThisMachine(request))
            return respondText(http::status::not_found, "not found\n", request.keep_alive());
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "application/json");
        response.set(http::field::cache_control, "no-store");
        const tcp::endpoint& at = server_.listening;
        respond(std::move(response),
                addressesJson(pageAddresses(at.address(), at.port(), machineAddresses())),
                request.keep_alive());
        return;
    }
    // For a balancer's health checks: whether rooms are made here.
    if (path == "/healthz")
        return server_.rooms.draining()
                   ? respondText(http::status::service_unavailable, "draining\n", request.keep_alive())
                   : respondText(http::status::ok, "making rooms\n", request.keep_alive());
    serveFile(request);
}

void HttpSession::upgrade(Request request, std::string address) {
    stream_.expires_never();
    auto player = std::make_shared<Player>(keep_, stream_.release_socket(), std::move(ticket_),
                                           std::move(address), std::move(addressHold_), addressRefused_);
    player->start(std::move(request));
}

std::string HttpSession::peerAddress(const Request& request, bool& loopback) {
    beast::error_code error;
    tcp::endpoint peer = stream_.socket().remote_endpoint(error);
    asio::ip::address address = peer.address();
    if (server_.options.trustForwardedFor) {
        // A proxy may add its own header line after any the client sent (HAProxy does): the last entry
        // of the last line is the proxy's, the only one a client cannot write.
        auto forwarded = request.end();
        for (auto [field, end] = request.equal_range("X-Forwarded-For"); field != end; ++field)
            forwarded = field;
        if (forwarded != request.end()) {
            std::string_view list(forwarded->value().data(), forwarded->value().size());
            std::string_view last = list.substr(list.rfind(',') + 1);
            while (!last.empty() && last.front() == ' ')
                last.remove_prefix(1);
            while (!last.empty() && last.back() == ' ')
                last.remove_suffix(1);
            auto given = asio::ip::make_address(std::string(last), error);
            if (!error) address = given;
        }
    }
    loopback = address.is_loopback() ||
               (address.is_v6() && address.to_v6().is_v4_mapped() &&
                asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback());
    return addressKey(address);
}

void HttpSession::serveFile(const Request& request) {
    bool keepAlive = request.keep_alive();
    PagePath path = pagePath(std::string_view(request.target().data(), request.target().size()));
    if (path.outcome == PagePath::Outcome::BadRequest)
        return respondText(http::status::bad_request, "bad request\n", false);
    int fd = -1;
    if (path.outcome == PagePath::Outcome::File && !server_.pageRoot.empty())
        fd = openPageFile(server_.pageRoot, path.relative);
    // A partner who opens a room's link in a browser learns why there is no page, and what does join.
    if (fd < 0 && server_.pageRoot.empty())
        return respondText(http::status::not_found,
                           "not found: this server holds the rooms of online play but not the web "
                           "page; join a room with facetoface --online and the room's link\n",
                           keepAlive);
    if (fd < 0) return respondText(http::status::not_found, "not found\n", keepAlive);
    struct stat status {};
    fstat(fd, &status);
    char tag[64];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(status.st_size),
                  static_cast<unsigned long long>(status.st_mtim.tv_sec) * 1'000'000'000ull +
                      static_cast<unsigned long long>(status.st_mtim.tv_nsec));
    auto headers = [&](auto& response) {
        response.set(http::field::content_type, contentType(path.relative));
        // Always asked again, and answered with 304 while unchanged: a new page (and a new service
        // worker) is seen at the next load, and an unchanged one costs a few bytes.
        response.set(http::field::cache_control, "no-cache");
        response.set(http::field::etag, tag);
        response.set("X-Content-Type-Options", "nosniff");
        response.keep_alive(keepAlive);
    };
    auto match = request.find(http::field::if_none_match);
    if (match != request.end()) {
        std::string_view tags(match->value().data(), match->value().size());
        if (tags == "*" || tags.find(tag) != std::string_view::npos) {
            close(fd);
            http::response<http::empty_body> response{http::status::not_modified, request.version()};
            headers(response);
            return send(std::move(response));
        }
    }
    if (request.method() == http::verb::head) {
        close(fd);
        http::response<http::empty_body> response{http::status::ok, request.version()};
        headers(response);
        response.content_length(static_cast<uint64_t>(status.st_size));
        return send(std::move(response));
    }
    http::response<http::file_body> response{http::status::ok, request.version()};
    headers(response);
    beast::file file;
    file.native_handle(fd);
    beast::error_code error;
    response.body().reset(std::move(file), error);
    if (error) return respondText(http::status::internal_server_error, "cannot read\n", false);
    response.prepare_payload();
    send(std::move(response));
}

void HttpSession::respondText(http::status status, std::string text, bool keepAlive) {
    http::response<http::string_body> response{status, parser_ ? parser_->get().version() : 11};
    respond(std::move(response), std::move(text), keepAlive);
}

void HttpSession::respond(http::response<http::string_body>&& response, std::string text, bool keepAlive) {
    if (response.find(http::field::content_type) == response.end())
        response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    // A HEAD is told the length a GET would get, and nothing more: a body after it would be read on a
    // kept-alive connection as the start of the next response.
    const bool head = parser_ && parser_->get().method() == http::verb::head;
    const size_t length = text.size();
    response.body() = head ? std::string() : std::move(text);
    response.keep_alive(keepAlive);
    response.prepare_payload();
    if (head) response.content_length(length);
    send(std::move(response));
}

void HttpSession::finish() {
    beast::error_code ignored;
    stream_.socket().shutdown(Socket::shutdown_send, ignored);
    stream_.close();
}

} // namespace server
