// Where a page opened on this machine (at 127.0.0.1, localhost or ::1) can tell a partner on another
// machine to go instead: the server's page at each address it listens on that another machine can reach.
// A server listening on 0.0.0.0 listens on every IPv4 address of the machine, on :: on every address
// (IPv4 too, as Linux's sockets take it); one listening on a single address only there. Neither a
// loopback address nor an IPv6 link-local one (fe80::/10, which needs the interface named) is a way in
// from another machine.
//
// Only a client of this machine is told: the addresses of a machine behind a router are nobody else's
// business.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace server {

// The page's addresses ("http://192.168.1.20:8080", "http://[fd00::7]:8080"), in the order of the
// machine's addresses, for a server listening on `listening` at `port`, on a machine whose addresses are
// `machine`.
std::vector<std::string> pageAddresses(const boost::asio::ip::address& listening, uint16_t port,
                                       const std::vector<boost::asio::ip::address>& machine);

// The addresses of this machine's interfaces that are up.
std::vector<boost::asio::ip::address> machineAddresses();

// The answer to GET /addresses: {"pages":["http://...",...]}.
std::string addressesJson(const std::vector<std::string>& pages);

} // namespace server
