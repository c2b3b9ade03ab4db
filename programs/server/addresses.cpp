// The page's addresses for another machine: see addresses.h.
#include "addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace server {
namespace {

bool reachableFromElsewhere(const boost::asio::ip::address& a) {
    if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return false;
    if (a.is_v6()) {
        const boost::asio::ip::address_v6 v6 = a.to_v6();
        if (v6.is_v4_mapped())
            return reachableFromElsewhere(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
        if (v6.is_link_local()) return false;
    }
    return true;
}

std::string pageAt(const boost::asio::ip::address& a, uint16_t port) {
    const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return "http://" + host + ":" + std::to_string(port);
}

} // namespace

std::vector<std::string> pageAddresses(const boost::asio::ip::address& listening, uint16_t port,
                                       const std::vector<boost::asio::ip::address>& machine) {
    std::vector<std::string> pages;
    const auto add = [&](const boost::asio::ip::address& a) {
        const std::string page = pageAt(a, port);
        if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
    };
    if (!listening.is_unspecified()) {
        if (reachableFromElsewhere(listening)) add(listening);
        return pages;
    }
    for (const boost::asio::ip::address& a : machine)
        if (reachableFromElsewhere(a) && (listening.is_v6() || a.is_v4())) add(a);
    return pages;
}

std::vector<boost::asio::ip::address> machineAddresses() {
    std::vector<boost::asio::ip::address> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, i->ifa_addr, sizeof in);
            found.push_back(boost::asio::ip::address_v4(ntohl(in.sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, i->ifa_addr, sizeof in6);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
            found.push_back(boost::asio::ip::address_v6(bytes));
        }
    }
    freeifaddrs(list);
    return found;
}

std::string addressesJson(const std::vector<std::string>& pages) {
    // Addresses and port numbers only: nothing to escape.
    std::string json = "{\"pages\":[";
    for (size_t i = 0; i < pages.size(); ++i)
        json += (i ? ",\"" : "\"") + pages[i] + "\"";
    return json + "]}\n";
}

} // namespace server
