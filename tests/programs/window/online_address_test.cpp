// Online play's addresses and the server's control messages, as the window reads them.
#include <gtest/gtest.h>

#include "online.h"
#include "support.h"

namespace {

struct AddressCase {
    const char* name;
    const char* text;
    bool ok;
    bool secure;
    const char* host;
    uint16_t port;
    const char* room;
    const char* link; // the room's link, for a room named "abc"
};

class Addresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Addresses, NameAServerAndPerhapsARoom) {
    const AddressCase& c = GetParam();
    online::ServerAddress a;
    std::string error;
    ASSERT_EQ(online::parseServerAddress(c.text, a, error), c.ok) << error;
    if (!c.ok) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(a.secure, c.secure);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.room, c.room);
    EXPECT_EQ(online::roomLink(a, "abc"), c.link);
}

INSTANTIATE_TEST_SUITE_P(
    Online, Addresses,
    ::testing::Values(
        AddressCase{"Http", "http://127.0.0.1:8080", true, false, "127.0.0.1", 8080, "",
                    "http://127.0.0.1:8080/?room=abc"},
        AddressCase{"HttpLinkWithRoom", "http://example.org:8080/?room=k2m3n4p5q6r7", true, false,
                    "example.org", 8080, "k2m3n4p5q6r7", "http://example.org:8080/?room=abc"},
        AddressCase{"WsDefaultPort", "ws://localhost/ws", true, false, "localhost", 80, "",
                    "http://localhost:80/?room=abc"},
        AddressCase{"WssDefaultPort", "wss://games.example.org", true, true, "games.example.org", 443, "",
                    "https://games.example.org:443/?room=abc"},
        AddressCase{"HttpsRoomAmongOthers", "https://h.example:9443/?x=1&room=abc234&y=2#top", true, true,
                    "h.example", 9443, "abc234", "https://h.example:9443/?room=abc"},
        AddressCase{"Ipv6", "ws://[::1]:8080/?room=abc", true, false, "::1", 8080, "abc",
                    "http://[::1]:8080/?room=abc"},
        AddressCase{"SchemeInCapitals", "HTTPS://Games.example.org/?room=abc", true, true,
                    "Games.example.org", 443, "abc", "https://Games.example.org:443/?room=abc"},
        AddressCase{"NoScheme", "127.0.0.1:8080", false, false, "", 0, "", ""},
        AddressCase{"OtherScheme", "ftp://127.0.0.1", false, false, "", 0, "", ""},
        AddressCase{"NoHost", "http://:8080", false, false, "", 0, "", ""},
        AddressCase{"EmptyPort", "http://host:", false, false, "", 0, "", ""},
        AddressCase{"PortTooLarge", "http://host:65536", false, false, "", 0, "", ""},
        AddressCase{"PortZero", "http://host:0", false, false, "", 0, "", ""},
        AddressCase{"UserInfo", "http://user:secret@host:8080", false, false, "", 0, "", ""},
        AddressCase{"HostWithSpace", "http://ho st:8080", false, false, "", 0, "", ""},
        AddressCase{"UnclosedBracket", "ws://[::1:8080", false, false, "", 0, "", ""},
        AddressCase{"RoomWithSlash", "http://host:8080/?room=a/b", false, false, "", 0, "", ""},
        AddressCase{"EmptyRoom", "http://host:8080/?room=", false, false, "", 0, "", ""},
        AddressCase{"WatchCodeNoRoom", "http://host:8080/?watch=abc234", true, false, "host", 8080, "",
                    "http://host:8080/?room=abc"},
        AddressCase{"EmptyWatch", "http://host:8080/?watch=", false, false, "", 0, "", ""},
        AddressCase{"RoomAndWatch", "http://host:8080/?room=abc&watch=def", false, false, "", 0, "", ""}),
    testing_support::caseName);

// A balancer routes a join by the request alone, before any message: the code must be in its target.
TEST(Online, AJoinNamesItsRoomInTheWebSocketsRequest) {
    online::ServerAddress a;
    std::string error;
    ASSERT_TRUE(online::parseServerAddress("https://h.example:9443/?x=1&room=abc234#top", a, error));
    EXPECT_EQ(online::webSocketTarget(a), "/ws?room=abc234");
    ASSERT_TRUE(online::parseServerAddress("http://h.example:8080/?x=1", a, error));
    EXPECT_EQ(online::webSocketTarget(a), "/ws");
    // A watcher is routed by its watch code, which has the room's prefix.
    ASSERT_TRUE(online::parseServerAddress("https://h.example:9443/?watch=def567&x=1", a, error));
    EXPECT_EQ(a.watch, "def567");
    EXPECT_EQ(online::webSocketTarget(a), "/ws?watch=def567");
    EXPECT_EQ(online::watchLink(a, "def567"), "https://h.example:9443/?watch=def567");
    EXPECT_EQ(online::watchHelloMessage("def567"), "{\"type\":\"hello\",\"version\":2,\"watch\":\"def567\"}");
}

TEST(Online, ControlMessagesAreFlatJsonObjects) {
    const auto seated = online::parseMessage(R"( {"type" : "seated", "room":"k2m3n4p5q6r7","seat":2} )");
    ASSERT_TRUE(seated);
    EXPECT_EQ(seated->at("type"), "seated");
    EXPECT_EQ(seated->at("room"), "k2m3n4p5q6r7");
    EXPECT_EQ(seated->at("seat"), "2");
    const auto start =
        online::parseMessage(R"({"type":"start","delay":3,"rtt_ms":41.5,"countdown_ms":3000})");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->at("rtt_ms"), "41.5");
    const auto escaped =
        online::parseMessage(R"({"reason":"a \"quoted\" \\ word\u0041\n","ok":true,"none":null})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->at("reason"), "a \"quoted\" \\ wordA\n");
    EXPECT_EQ(escaped->at("ok"), "true");
    EXPECT_TRUE(online::parseMessage("{}"));
    for (const char* bad : {"", "[]", "{", "{\"a\":}", "{\"a\":1,}", "{\"a\":1} x", "{\"a\":{\"b\":1}}",
                            "{\"a\":[1]}", "{a:1}", "{\"a\":\"unended}", "{\"a\":\"\\q\"}", "{\"a\":-}"})
        EXPECT_FALSE(online::parseMessage(bad)) << bad;
    EXPECT_EQ(online::helloMessage(""), R"({"type":"hello","version":2})");
    EXPECT_EQ(online::helloMessage("abc"), R"({"type":"hello","version":2,"room":"abc"})");
    EXPECT_EQ(online::helloMessage("abc", true),
              R"({"type":"hello","version":2,"room":"abc","rollback":true})");
}

struct SeatedCase {
    const char* name;
    const char* text;
    const char* askedRoom; // empty: the player asked for a room to be made
    int seat;              // 0: refused
    const char* says;      // what fits, the room; what does not, what the refusal names
};

class Seated : public ::testing::TestWithParam<SeatedCase> {};

// A seat taken wrongly would have both players steer one figure, or wait as a room's maker for a
// partner who never comes: anything but the seat and room this player asked for is refused, naming it.
TEST_P(Seated, GivesThePlayersOwnSeatOrIsRefusedNamingWhatIsWrong) {
    const SeatedCase& c = GetParam();
    online::Seating seating;
    std::string misfit;
    const bool read = online::readSeated(c.text, c.askedRoom, seating, misfit);
    ASSERT_EQ(read, c.seat != 0) << misfit;
    if (read) {
        EXPECT_EQ(seating.seat, c.seat);
        EXPECT_EQ(seating.room, c.says);
    } else {
        EXPECT_EQ(misfit, c.says);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Online, Seated,
    ::testing::Values(
        SeatedCase{"Maker", R"({"type":"seated","room":"k2m3n4p5q6r7","seat":1})", "", 1, "k2m3n4p5q6r7"},
        SeatedCase{"Joiner", R"({"seat":2,"type":"seated","room":"abc"})", "abc", 2, "abc"},
        SeatedCase{"RoomANumber", R"({"type":"seated","room":12,"seat":1})", "", 0,
                   "\"seated\" with room 12, which is not a room code"},
        SeatedCase{"RoomNotACode", R"({"type":"seated","room":"a/b","seat":1})", "", 0,
                   "\"seated\" with room \"a/b\", which is not a room code"},
        SeatedCase{"NoRoom", R"({"type":"seated","seat":1})", "", 0, "\"seated\" without a room"},
        SeatedCase{"SeatThree", R"({"type":"seated","room":"abc","seat":3})", "", 0,
                   "\"seated\" with seat 3 (the seats are 1 and 2)"},
        SeatedCase{"SeatAString", R"({"type":"seated","room":"abc","seat":"1"})", "", 0,
                   "\"seated\" with seat \"1\" (the seats are 1 and 2)"},
        SeatedCase{"SeatNotWhole", R"({"type":"seated","room":"abc","seat":1.0})", "", 0,
                   "\"seated\" with seat 1.0 (the seats are 1 and 2)"},
        SeatedCase{"NoSeat", R"({"type":"seated","room":"abc"})", "", 0, "\"seated\" without a seat"},
        SeatedCase{"JoinerAsMaker", R"({"type":"seated","room":"abc","seat":1})", "abc", 0,
                   "\"seated\" with seat 1 for a player joining a room"},
        SeatedCase{"MakerAsJoiner", R"({"type":"seated","room":"abc","seat":2})", "", 0,
                   "\"seated\" with seat 2 for the player who made the room"},
        SeatedCase{"AnotherRoom", R"({"type":"seated","room":"xyz","seat":2})", "abc", 0,
                   "\"seated\" in room xyz for a player who asked for room abc"}),
    testing_support::caseName);

} // namespace
