// Behind a proxy (--trust-forwarded-for), a player's address is the proxy's own X-Forwarded-For: the
// last entry of the last such header line, which a proxy adds after any the client wrote itself. A
// guesser of room codes who writes a line of its own naming another address each time is still slowed
// and refused as the one address it is, and no one else is.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "server_fixture.h"

using namespace server_testing;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A join to a room that is not there, through the proxy that names the address `from`, with a line the
// client wrote itself before the proxy's; the close code the server ends it with (0 for none).
int guessThroughProxy(uint16_t port, const std::string& claimed, const std::string& from) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string code = "zzzzzzzzzzzz";
    asio::write(socket, asio::buffer("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\nX-Forwarded-For: " +
                                     claimed + "\r\nX-Forwarded-For: " + from + "\r\n\r\n"));
    std::string head;
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
    EXPECT_EQ(httpStatus(head), 101) << head;
    // The hello, a masked text frame, as a client must send it (the mask all zero bytes).
    const std::string hello = helloJoining(code);
    std::string frame = {'\x81', static_cast<char>(0x80 | hello.size()), 0, 0, 0, 0};
    asio::write(socket, asio::buffer(frame + hello));
    // Read up to the close frame (88h, its length, then the code, high byte first), which is not
    // answered: the server then waits for the answer before it lets the connection go.
    std::string back = head.substr(head.find("\r\n\r\n") + 4);
    boost::system::error_code error;
    size_t close = std::string::npos;
    while ((close = back.find('\x88')) == std::string::npos || back.size() < close + 4) {
        char chunk[512];
        const size_t n = socket.read_some(asio::buffer(chunk), error);
        if (error) return 0;
        back.append(chunk, n);
    }
    return static_cast<uint8_t>(back[close + 2]) << 8 | static_cast<uint8_t>(back[close + 3]);
}

TEST(Forwarded, AGuesserIsKnownByTheProxysAddressNotByTheOneItWrites) {
    ServerProcess server({"--trust-forwarded-for", "--free-guesses", "1", "--max-guesses", "3",
                          "--guess-pause-ms", "1", "--guess-pause-max-ms", "1"});
    int refused = 0;
    for (int i = 1; i <= 6 && refused == 0; ++i)
        if (guessThroughProxy(server.port(), "10.0.0." + std::to_string(i), "192.0.2.7") == 4008) refused = i;
    EXPECT_GE(refused, 2);
    EXPECT_LE(refused, 5) << "the guesser was never refused";
    // Another player behind the same proxy, writing the guesser's own claim, is not taken for it.
    EXPECT_EQ(guessThroughProxy(server.port(), "192.0.2.7", "192.0.2.8"), 4002);
}

} // namespace
