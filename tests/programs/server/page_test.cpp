// The page over HTTP from the real server: every kind of file with its type and caching headers, HEAD,
// 304, methods it does not serve, requests that try to reach outside the page folder, a request that
// never ends; and the command line as a packager meets it.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

#include "server_fixture.h"

using namespace server_testing;

namespace {

// Runs the built server as a separate process and judges it by what a client or a shell would see:
// status, headers and bodies over a loopback socket, or exit status and output streams. The Page
// tests start a server of their own, send requests to the port it took and pick the responses
// apart with the fixture's helpers. The CommandLine tests run the program directly. Where they
// need it to stay up, they read its error stream until the listening line appears, send SIGTERM
// and then collect the exit status, in that order.
TEST(Page, ServesEachFileWithItsTypeAndHeadersAServiceWorkerCanRevalidate) {
    ServerProcess server;
    struct Case {
        const char* target;
        const char* type;
    };
    // A query does not change which file is meant, and a folder's address with its closing slash
    // gives that folder's index page.
    for (Case c :
         {Case{"/", "text/html; charset=utf-8"}, Case{"/?room=abcdefghijkm", "text/html; charset=utf-8"},
          Case{"/facetoface.js", "text/javascript; charset=utf-8"},
          Case{"/facetoface.wasm", "application/wasm"},
          Case{"/manifest.webmanifest", "application/manifest+json"},
          Case{"/page.css", "text/css; charset=utf-8"}, Case{"/a_sprita.pi1", "application/octet-stream"},
          Case{"/sub/", "text/html; charset=utf-8"}, Case{"/alias.html", "text/html; charset=utf-8"}}) {
        std::string response = httpGet(server.port(), c.target);
        EXPECT_EQ(httpStatus(response), 200) << c.target << "\n" << response;
        EXPECT_EQ(httpHeader(response, "Content-Type"), c.type) << c.target;
        // With no-cache a browser may keep its copy but must ask again before using it, and the
        // ETag checked below is what it asks with.
        EXPECT_EQ(httpHeader(response, "Cache-Control"), "no-cache") << c.target;
        EXPECT_EQ(httpHeader(response, "X-Content-Type-Options"), "nosniff") << c.target;
        EXPECT_FALSE(httpHeader(response, "ETag").empty()) << c.target;
        EXPECT_EQ(httpHeader(response, "Content-Length"), std::to_string(httpBody(response).size()))
            << c.target;
    }
    std::string wasm = httpGet(server.port(), "/facetoface.wasm");
    // The length is passed because the literal holds zero bytes: without it the string would end
    // at the first one, here at once, and compare as empty.
    EXPECT_EQ(httpBody(wasm), std::string("\0asm\1\0\0\0", 8));
    EXPECT_EQ(httpBody(httpGet(server.port(), "/alias.html")),
              httpBody(httpGet(server.port(), "/index.html")));

    // HEAD: the same headers, no body. A copy still current: 304, no body.
    std::string head =
        httpExchange(server.port(), "HEAD /facetoface.wasm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(httpStatus(head), 200);
    // The length a GET would have sent, the same 8 bytes as above, although no body follows here.
    EXPECT_EQ(httpHeader(head, "Content-Length"), "8");
    EXPECT_EQ(httpBody(head), "");
    // The tag goes back exactly as it came, quotes included. An entity tag's quotes are part of
    // it, as the stale one written out below shows.
    std::string tag = httpHeader(wasm, "ETag");
    std::string again =
        httpExchange(server.port(), "GET /facetoface.wasm HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag +
                                        "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(httpStatus(again), 304) << again;
    EXPECT_EQ(httpBody(again), "");
    std::string stale = httpExchange(
        server.port(),
        "GET /facetoface.wasm HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"0-0\"\r\nConnection: close\r\n\r\n");
    // A tag that does not match is no error: the file is sent anew with 200.
    EXPECT_EQ(httpStatus(stale), 200);

    // Two requests on one connection, answered in turn.
    std::string both =
        httpExchange(server.port(), "GET /page.css HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /facetoface.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Only the second request asks to close; the first relies on HTTP/1.1 keeping the connection
    // open by default. Both responses land in one string, so a piece of text from either body is
    // looked for.
    EXPECT_NE(both.find("margin: 0"), std::string::npos) << both;
    EXPECT_NE(both.find("the game"), std::string::npos) << both;
}

TEST(Page, AnswersOnlyGetAndHead) {
    ServerProcess server;
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
        std::string response = httpExchange(
            server.port(), std::string(method) + " / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // A 405 has to name the methods that would work, so the status and the Allow header are
        // checked together.
        EXPECT_EQ(httpStatus(response), 405) << method;
        EXPECT_EQ(httpHeader(response, "Allow"), "GET, HEAD") << method;
    }
    std::string body =
        httpExchange(server.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    // A request that announces a body is answered 400 and not 405, unlike the bare POST in the
    // loop above.
    EXPECT_EQ(httpStatus(body), 400) << body;
    // The address of the rooms exists, but a plain GET without an upgrade to WebSocket gets 426.
    EXPECT_EQ(httpStatus(httpGet(server.port(), "/ws")), 426);
    EXPECT_EQ(httpStatus(httpExchange(server.port(), "NONSENSE\r\n\r\n")), 400);
    // This head is well formed and ends with its blank line, so its size alone, 20,000 bytes in
    // one field, is what gets it refused.
    std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20'000, 'a') + "\r\n\r\n";
    EXPECT_EQ(httpStatus(httpExchange(server.port(), huge)), 400);
}

// A HEAD answered with a text (no such file, the health check, the metrics) gives the length and no body,
// so that the next response on the kept-alive connection is read as one.
TEST(Page, AHeadAnsweredWithATextGetsNoBodyAndTheNextResponseFollows) {
    ServerProcess server;
    std::string exchange;
    // None of these asks to close, so all five requests travel over one connection and the GET
    // added last is the one that ends it.
    for (const char* target : {"/no-such-file", "/healthz", "/metrics", "/ws"})
        exchange += std::string("HEAD ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    exchange += "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string responses = httpExchange(server.port(), exchange);
    std::vector<std::string> statuses;
    // Walks the responses with at on the first byte of a status line. As a HEAD's response ends at
    // its blank line, the next status line must follow directly; a stray body such as "making
    // rooms" would stand there instead and fail the comparison.
    for (size_t at = 0; at < responses.size();) {
        EXPECT_EQ(responses.compare(at, 9, "HTTP/1.1 "), 0) << "at " << at << ":\n" << responses;
        // The expectation above only records the failure. Going on from a wrong position would
        // read statuses out of the middle of some text.
        if (responses.compare(at, 9, "HTTP/1.1 ") != 0) break;
        // Skips the 9 characters of "HTTP/1.1 " and takes the three digits after them.
        statuses.push_back(responses.substr(at + 9, 3));
        at = responses.find("\r\n\r\n", at);
        // Without this, adding 4 to npos would wrap round to 3 and the walk would start again near
        // the beginning.
        if (at == std::string::npos) break;
        at += 4;
        // The fifth response belongs to the GET, the one request here that gets a body. It is also
        // the last, so the rest of the string must be that body and nothing more.
        if (statuses.size() == 5) {
            EXPECT_EQ(responses.substr(at), "making rooms\n");
            break;
        }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"404", "200", "200", "426", "200"})) << responses;
}

TEST(Page, NothingOutsideThePageFolderIsServed) {
    ServerProcess server;
    const char* secret = FixturePage::secret;
    // Some of these would name a file inside the folder, such as /./index.html, and are refused
    // all the same. /sub is refused too, though /sub/ with its slash is served.
    for (const char* target : {"/../secret.txt",
                               "/sub/../../secret.txt",
                               "/%2e%2e/secret.txt",
                               "/.%2E/secret.txt",
                               "/..%2fsecret.txt",
                               "/..%2Fsecret.txt",
                               "/sub%2f..%2f..%2fsecret.txt",
                               "/..\\secret.txt",
                               "/..%5csecret.txt",
                               "/out.txt",
                               "/up/secret.txt",
                               "/etc/passwd",
                               "/etc/hostname",
                               "/index.html%00.png",
                               "/.hidden",
                               "//etc/passwd",
                               "/./index.html",
                               "/pipe.html",
                               "/sub",
                               "/missing.html",
                               "http://127.0.0.1/../secret.txt",
                               "/%2e%2e%2f%2e%2e%2fetc%2fpasswd"}) {
        std::string response = httpGet(server.port(), target);
        int status = httpStatus(response);
        // Either status will do here; which form of target gets which is settled by the table of
        // request paths in the tests of the parts.
        EXPECT_TRUE(status == 404 || status == 400) << target << "\n" << response;
        // The body is searched whatever the status was, since an error answer could carry a file's
        // contents too. The next line does the same for the usual first entry of a passwd file.
        EXPECT_EQ(response.find(secret), std::string::npos) << target;
        EXPECT_EQ(response.find("root:"), std::string::npos) << target;
    }
    // The refusals cost the server nothing: it serves on.
    EXPECT_EQ(httpStatus(httpGet(server.port(), "/")), 200);
}

TEST(Page, ARequestThatNeverEndsIsCutOff) {
    // At a byte every 50 ms, 300 ms are enough for about six bytes, so the limit strikes long
    // before the request line is complete.
    ServerProcess server({"--request-timeout-ms", "300"});
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // A byte every 50 ms, for far longer than the head may take.
    const std::string slow = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'z');
    auto started = std::chrono::steady_clock::now();
    bool cut = false;
    for (char c : slow) {
        boost::system::error_code error;
        asio::write(socket, asio::buffer(&c, 1), error);
        // A write to a connection the peer has closed may still succeed the first time, so the
        // read below watches for the close as well.
        if (error) {
            cut = true;
            break;
        }
        // Non-blocking for this one read, so that it returns at once when nothing has come. The
        // socket is set back afterwards because the next write expects to block.
        socket.non_blocking(true);
        char byte;
        size_t n = socket.read_some(asio::buffer(&byte, 1), error);
        socket.non_blocking(false);
        // An end, a reset or a first byte of an answer all mean that the server stopped waiting.
        // The error for "nothing to read yet" is not among them and lets the loop go on.
        if (error == asio::error::eof || error == asio::error::connection_reset || n > 0) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(cut) << "the connection stayed open for the whole slow request";
    // The whole text is 241 bytes and would take about 12 s to send, so 8 s tells a real cut from
    // a loop that merely ran out, with room for a slow machine.
    EXPECT_LT(took, 8s);
    EXPECT_EQ(httpStatus(httpGet(server.port(), "/")), 200);
}

TEST(CommandLine, HelpVersionAndBadArgumentsAsAPackagerExpects) {
    const std::string program = testing_support::builtProgram("programs/server/facetoface-server");
    auto help = testing_support::runProcess({program, "--help"}, "/");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: facetoface-server"), std::string::npos);
    EXPECT_NE(help.out.find("--max-connections N"), std::string::npos);
    auto version = testing_support::runProcess({program, "--version"}, "/");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "facetoface-server " FTF_VERSION "\n");
    // Writes to /dev/full fail for lack of space. The shell is there for the redirection and
    // passes on the program's exit status.
    for (const char* answer : {"--help", "--version"})
        EXPECT_EQ(testing_support::runProcess({"/bin/sh", "-c", program + " " + answer + " > /dev/full"}, "/")
                      .status,
                  74)
            << answer << " written nowhere is no success";
    // Taken by value because the program's path is put in front below; after that bad[1] is the
    // first argument.
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {"--listen", "nowhere"}, {"--bogus"}, {"--relay-delay", "x"}, {"--max-rooms", "-1"}}) {
        bad.insert(bad.begin(), program);
        auto result = testing_support::runProcess(bad, "/");
        EXPECT_EQ(result.status, 64) << bad[1];
        EXPECT_NE(result.err.find("usage: facetoface-server"), std::string::npos) << bad[1];
        // The usage text goes to the error stream when it is a complaint, so a script reading the
        // output gets nothing.
        EXPECT_EQ(result.out, "");
    }
    testing_support::ScratchDir scratch;
    auto noPage = testing_support::runProcess({program, "--page", scratch.file("none")}, "/");
    EXPECT_EQ(noPage.status, 66);
    EXPECT_NE(noPage.err.find(scratch.file("none") + ": no such folder"), std::string::npos) << noPage.err;
    // A file where a folder is expected ends with the same status as a missing folder, but with
    // words of its own.
    testing_support::writeBytes(scratch.file("index.html"), {'<', 'p', '>'});
    auto aFile = testing_support::runProcess({program, "--page", scratch.file("index.html")}, "/");
    EXPECT_EQ(aFile.status, 66);
    EXPECT_NE(aFile.err.find(scratch.file("index.html") + ": not a folder"), std::string::npos) << aFile.err;
}

TEST(CommandLine, AnAddressInUseIsSaidAndIPv6Works) {
    ServerProcess first;
    const std::string program = testing_support::builtProgram("programs/server/facetoface-server");
    // The first server still holds the port. The page is given as /, a folder that surely exists,
    // so that it cannot be the reason for the failure.
    auto taken = testing_support::runProcess(
        {program, "--listen", "127.0.0.1:" + std::to_string(first.port()), "--page", "/"}, "/");
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos)
        << taken.err;
    auto six = testing_support::startProcess({program, "--listen", "[::1]:0", "--page", "/"}, "/");
    std::string err;
    // The line may arrive in pieces, so they are gathered until it is there. A read of zero or
    // less means the server ended or the pipe failed, and waiting longer would be useless.
    for (int i = 0; i < 100 && err.find("listening on") == std::string::npos; ++i) {
        char buffer[512];
        ssize_t n = read(six.err, buffer, sizeof buffer);
        if (n <= 0) break;
        err.append(buffer, static_cast<size_t>(n));
    }
    kill(six.pid, SIGTERM);
    auto ended = testing_support::finishProcess(six, 30);
    EXPECT_NE(err.find("listening on http://[::1]:"), std::string::npos) << "[" << err << "]" << ended.err;
    // Being told to stop by SIGTERM counts as a normal end.
    EXPECT_EQ(ended.status, 0);
}

TEST(CommandLine, WithoutTheInstalledPageItSaysWhereAndServesTheRoomsOnly) {
    // The build tree has no installed page beside the program.
    const std::string program = testing_support::builtProgram("programs/server/facetoface-server");
    auto child = testing_support::startProcess({program, "--listen", "127.0.0.1:0"}, "/");
    std::string err;
    while (err.find("listening on") == std::string::npos) {
        char buffer[512];
        ssize_t n = read(child.err, buffer, sizeof buffer);
        if (n <= 0) break;
        err.append(buffer, static_cast<size_t>(n));
    }
    // A room's link opened in a browser says what does join.
    std::smatch port;
    // Port 0 let the system choose, so the real port is known only from this line.
    ASSERT_TRUE(std::regex_search(err, port, std::regex("listening on http://127\\.0\\.0\\.1:([0-9]+)/")))
        << err;
    std::string answer = httpGet(static_cast<uint16_t>(std::stoi(port[1])), "/?room=abcdefghijkm");
    EXPECT_EQ(httpStatus(answer), 404);
    EXPECT_NE(answer.find("join a room with facetoface --online"), std::string::npos) << answer;
    kill(child.pid, SIGTERM);
    auto ended = testing_support::finishProcess(child, 30);
    // Both lines are looked for in what was read up to the listening line, so the server has to
    // write them before it or close enough to come in the same read.
    EXPECT_NE(err.find("the web page is not installed at /"), std::string::npos) << err;
    EXPECT_NE(err.find("serving the rooms only"), std::string::npos) << err;
    EXPECT_EQ(ended.status, 0);
}

} // namespace
