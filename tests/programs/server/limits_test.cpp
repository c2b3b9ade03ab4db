// The server's limits as pure parts, without sockets: the WebSocket frames a client's bytes hold, each
// counted whatever it is, and what one address may hold of the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.h"
#include "per_address.h"

namespace {

// A client's frame, written as RFC 6455 has it: masked, the length in 7, 16 or 64 bits.
std::vector<uint8_t> clientFrame(uint8_t opcode, bool fin, size_t length) {
    std::vector<uint8_t> frame{static_cast<uint8_t>((fin ? 0x80 : 0) | opcode)};
    if (length < 126) {
        frame.push_back(static_cast<uint8_t>(0x80 | length));
    } else if (length < 65536) {
        frame.push_back(0x80 | 126);
        frame.push_back(static_cast<uint8_t>(length >> 8));
        frame.push_back(static_cast<uint8_t>(length));
    } else {
        frame.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<uint8_t>(static_cast<uint64_t>(length) >> shift));
    }
    frame.insert(frame.end(), {0x12, 0x34, 0x56, 0x78});
    frame.insert(frame.end(), length, 0xAB);
    return frame;
}

TEST(Frames, EveryFrameIsCountedHoweverTheBytesArriveAndWhateverItIs) {
    std::vector<uint8_t> stream;
    const std::vector<std::vector<uint8_t>> frames = {
        clientFrame(0x2, false, 0), // a binary message's first, empty, fragment
        clientFrame(0x0, false, 0), // empty continuations
        clientFrame(0x0, false, 0),     clientFrame(0xA, true, 0), // an unasked pong
        clientFrame(0x9, true, 125),    // a ping, the longest a control frame may be
        clientFrame(0x0, false, 126),   // the 16-bit length
        clientFrame(0x0, true, 70'000), // the 64-bit length
        clientFrame(0x1, true, 5),
    };
    for (const auto& f : frames)
        stream.insert(stream.end(), f.begin(), f.end());
    // Whole, and in pieces of every size from one byte: the count is the same.
    for (const size_t piece : {stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5},
                               size_t{6}, size_t{7}, size_t{8}, size_t{4096}}) {
        server::FrameCounter counter;
        size_t counted = 0;
        for (size_t at = 0; at < stream.size(); at += piece)
            counted += counter.count(stream.data() + at, std::min(piece, stream.size() - at));
        EXPECT_EQ(counted, frames.size()) << "in pieces of " << piece;
    }
}

TEST(Frames, TheGamesMessagesAreHeldToWhatTheirTagHolds) {
    EXPECT_EQ(server::largestOfTag('K'), 37u);
    EXPECT_EQ(server::largestOfTag('H'), 13u);
    EXPECT_EQ(server::largestOfTag('P'), 131'081u);
    EXPECT_EQ(server::largestOfTag('T'), 0u) << "the count down's own frames: held to any message's size";
}

TEST(PerAddress, EachAddressHoldsAtMostItsConnectionsAndRoomsAndLetsGoOfThem) {
    uint32_t connections = 3, rooms = 2;
    server::PerAddress held(connections, rooms);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(held.connect("198.51.100.7"));
    EXPECT_FALSE(held.connect("198.51.100.7"));
    EXPECT_TRUE(held.connect("198.51.100.8")) << "another address has its own";
    EXPECT_TRUE(held.makeRoom("198.51.100.7"));
    EXPECT_TRUE(held.makeRoom("198.51.100.7"));
    EXPECT_FALSE(held.makeRoom("198.51.100.7"));
    held.roomEnded("198.51.100.7");
    EXPECT_TRUE(held.makeRoom("198.51.100.7"));
    held.disconnect("198.51.100.7");
    EXPECT_TRUE(held.connect("198.51.100.7"));
    // Nothing is kept of an address that holds nothing, and a limit of 0 is none.
    for (int i = 0; i < 3; ++i)
        held.disconnect("198.51.100.7");
    held.roomEnded("198.51.100.7");
    held.roomEnded("198.51.100.7");
    held.disconnect("198.51.100.8");
    held.disconnect("198.51.100.9"); // never seen
    EXPECT_EQ(held.addresses(), 0u);
    connections = 0;
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(held.connect("2001:db8::/64"));
}

} // namespace
