// One HTTP connection: the page's files (GET and HEAD, each with its type and an ETag), the answers that
// are no file, and the upgrade of a request for /ws into a player's WebSocket. A request's head must come
// within the request timeout, or the connection is cut.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net.h"
#include "server_state.h"

namespace server {

// The address a client is known by for the limits: an IPv4 address, or an IPv6 address's /64, which one
// holder usually has whole.
std::string addressKey(const asio::ip::address& address);

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(std::shared_ptr<ServerState> state, Socket&& socket, ConnectionTicket ticket);
    ~HttpSession();

    // Reads the next request.
    void read();

  private:
    void onRequest(beast::error_code error);
    void upgrade(Request request, std::string address);
    // The client's address as the limits know it, and whether it is this machine's loopback (a proxy in
    // front, or the machine's own programs), which the limits per address do not hold.
    std::string peerAddress(const Request& request, bool& loopback);
    void serveFile(const Request& request);
    void respondText(http::status status, std::string text, bool keepAlive);
    void respond(http::response<http::string_body>&& response, std::string text, bool keepAlive);
    template <class Body> void send(http::response<Body>&& response);
    void finish();

    std::shared_ptr<ServerState> keep_;
    ServerState& server_;
    HttpStream stream_;
    ConnectionTicket ticket_;
    // The connection counted for the address of its latest request (a proxy may send several clients'
    // requests over one connection), or refused for it.
    AddressHold addressHold_;
    bool addressRefused_ = false;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
};

} // namespace server
