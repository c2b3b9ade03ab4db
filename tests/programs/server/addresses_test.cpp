// The page's addresses for a partner on another machine: which of the machine's addresses the server
// names, by where it listens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addresses.h"
#include "support.h"

namespace {

using boost::asio::ip::make_address;

struct ListenCase {
    const char* name;
    const char* listening;
    std::vector<std::string> pages;
};

class PageAddresses : public ::testing::TestWithParam<ListenCase> {};

TEST_P(PageAddresses, AreTheMachinesWaysInThatTheServerListensOn) {
    const ListenCase& c = GetParam();
    // A machine of loopbacks, a home network's IPv4 address, a link-local and a global IPv6 one.
    const std::vector<boost::asio::ip::address> machine{
        make_address("127.0.0.1"), make_address("192.168.1.20"), make_address("::1"),
        make_address("fe80::1"),   make_address("2001:db8::7"),  make_address("192.168.1.20")};
    EXPECT_EQ(server::pageAddresses(make_address(c.listening), 8080, machine), c.pages);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PageAddresses,
    ::testing::Values(ListenCase{"EveryIpv4Address", "0.0.0.0", {"http://192.168.1.20:8080"}},
                      ListenCase{
                          "EveryAddress", "::", {"http://192.168.1.20:8080", "http://[2001:db8::7]:8080"}},
                      ListenCase{"OneHomeAddress", "192.168.1.20", {"http://192.168.1.20:8080"}},
                      ListenCase{"OneIpv6Address", "2001:db8::7", {"http://[2001:db8::7]:8080"}},
                      ListenCase{"TheLoopback", "127.0.0.1", {}}, ListenCase{"TheIpv6Loopback", "::1", {}},
                      ListenCase{"ALinkLocalAddress", "fe80::1", {}}),
    testing_support::caseName);

TEST(Addresses, AreAnsweredAsJson) {
    EXPECT_EQ(server::addressesJson({}), "{\"pages\":[]}\n");
    EXPECT_EQ(server::addressesJson({"http://192.168.1.20:8080", "http://[2001:db8::7]:8080"}),
              "{\"pages\":[\"http://192.168.1.20:8080\",\"http://[2001:db8::7]:8080\"]}\n");
}

} // namespace
