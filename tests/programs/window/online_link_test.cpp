// The window's link to a server of rooms, against a server that is not ours.
#include <gtest/gtest.h>

#include <chrono>

#include "foreign_server.h"
#include "online.h"
#include "online_link.h"
#include "support.h"

namespace {

using window_tests::ForeignServer;

struct CloseCase {
    const char* name;
    bool resetOnAnswer;
};

class ServerCloses : public ::testing::TestWithParam<CloseCase> {};

// A server's close is its last word, told at once with its code and reason, whatever becomes of the
// connection after it: held open, as a broken server may, where the link drops the connection itself
// soon after instead of waiting on the server for ever; or reset, as when a server closes its socket
// with our last frames unread, which must not turn the close into a connection lost.
TEST_P(ServerCloses, AreToldAtOnceWithTheirCodeAndReason) {
    ForeignServer server({R"({"type":"seated","room":"k2m3n4p5q6r7","seat":1})"},
                         ForeignServer::Close{4321, "not today", GetParam().resetOnAnswer});
    online::ServerAddress address;
    std::string error;
    ASSERT_TRUE(online::parseServerAddress(server.url(), address, error)) << error;
    const std::unique_ptr<online::ServerLink> link = online::ServerLink::open(address, error);
    ASSERT_TRUE(link) << error;
    link->sendText(online::helloMessage(""));
    const std::optional<online::ServerEvent> seated = link->next(5'000'000);
    ASSERT_TRUE(seated);
    EXPECT_EQ(seated->kind, online::ServerEvent::Text);
    const std::optional<online::ServerEvent> closed = link->next(5'000'000);
    ASSERT_TRUE(closed) << "the close was not told";
    EXPECT_EQ(closed->kind, online::ServerEvent::Closed);
    EXPECT_EQ(closed->code, 4321) << closed->reason;
    EXPECT_EQ(closed->reason, "not today");
    // Dropped while the link lives, not by its end.
    EXPECT_TRUE(server.droppedAfter(5)) << "the link still holds the connection";
    EXPECT_FALSE(link->next(200'000)) << "the end of the connection was told twice";
}

INSTANTIATE_TEST_SUITE_P(Online, ServerCloses,
                         ::testing::Values(CloseCase{"ConnectionHeldOpen", false},
                                           CloseCase{"ConnectionResetOnTheAnswer", true}),
                         testing_support::caseName);

} // namespace
