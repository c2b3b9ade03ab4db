// Two windows playing online through a server of ours on 127.0.0.1, under one private X display: the
// room's maker plays a playfield of one passage, which the partner, in an empty folder, receives and
// plays. Both walk to a meeting and on and end with Esc: the two traces are the same line for line,
// and each recording replays to them; run again with the room's link after Esc, both play another game
// in the same room and seats. Then what may go wrong: a connection cut for a while and made
// again, a partner killed, a partner stopped for a while, the server stopped, two games made to differ; a
// hostile partner; what seat 2 leaves in its temporary folder. And the seats' own keys shown at once on a
// guess of the partner's: two windows on displays of their own, both walking at once through a slow and
// jittery relay (through a cut too, and with guesses made wrong on purpose), still play one game that
// both recordings replay; a relay slower than a seat may run ahead stalls it, and the game goes on the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board.h"
#include "cutting_proxy.h"
#include "foreign_server.h"
#include "output_file.h"
#include "passage_folder.h"
#include "server_fixture.h"
#include "support.h"
#include "xsession.h"

namespace {

using testing_support::Background;
using testing_support::XSession;
using window_tests::ForeignServer;
using window_tests::PassageFolder;

const std::string signOff = "Thanks for playing Face to Face!\r\n";

// facetoface-server on a free port of 127.0.0.1, serving an empty page folder.
struct RoomServer {
    testing_support::ScratchDir page;
    std::unique_ptr<Background> process;
    std::string url;

    explicit RoomServer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{testing_support::builtProgram("programs/server/facetoface-server"),
                                      "--listen", "127.0.0.1:0", "--page", page.path()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<Background>(argv, page.path());
        const std::regex listening("listening on (http://127\\.0\\.0\\.1:[0-9]+)/");
        XSession::waitUntil(10, [&] {
            std::smatch m;
            const std::string err = process->err();
            if (!std::regex_search(err, m, listening)) return false;
            url = m[1];
            return true;
        });
        if (url.empty()) throw std::runtime_error("the server did not start: " + process->err());
    }
};

// What the last line of a trace says.
struct TraceState {
    int firstX = 0, firstY = 0, secondX = 0, secondY = 0, arrangement = -1;
};

TraceState lastState(const std::string& trace) {
    TraceState s;
    const size_t end = trace.rfind('\n');
    if (end == std::string::npos) return s;
    const size_t begin = trace.rfind('\n', end - 1);
    const std::string line = trace.substr(begin == std::string::npos ? 0 : begin + 1, end);
    static const std::regex state(
        "\"first\":\\{\"x\":(-?[0-9]+),\"y\":(-?[0-9]+).*\"second\":\\{\"x\":(-?[0-9]+),"
        "\"y\":(-?[0-9]+).*\"arrangement\":([0-9]+)");
    std::smatch m;
    if (!std::regex_search(line, m, state)) return s;
    s = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])};
    return s;
}

// Two traces are the same, or where they part, without printing either whole.
::testing::AssertionResult sameTrace(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t line = 1, at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        if (got[at++] == '\n') ++line;
    const auto lineAt = [&](const std::string& s) {
        const size_t from = s.rfind('\n', at == 0 ? 0 : at - 1);
        const size_t begin = from == std::string::npos || at == 0 ? 0 : from + 1;
        return s.substr(begin, s.find('\n', begin) - begin);
    };
    return ::testing::AssertionFailure()
           << "they part at line " << line << " (of " << std::count(got.begin(), got.end(), '\n') << " and "
           << std::count(want.begin(), want.end(), '\n') << "):\n  " << lineAt(got) << "\n  " << lineAt(want);
}

// One seat: a window in a folder of its own, recording and tracing.
struct Seat {
    std::string dir, url;
    std::unique_ptr<Background> game;
    unsigned long window = 0;

    std::string trace() const { return testing_support::readText(dir + "/live.jsonl"); }
    std::string recording() const { return testing_support::readText(dir + "/recorded.txt"); }
};

class OnlineWindows : public ::testing::Test {
  protected:
    XSession x;
    PassageFolder maker;                    // seat 1 plays the passage
    testing_support::ScratchDir empty;      // seat 2 has no pictures of its own
    testing_support::ScratchDir secondsTmp; // seat 2's TMPDIR, where it keeps the partner's pictures
    // The user's runtime folder, where the windows keep their seats' tokens: the tests' own, which both
    // windows share as two windows of one user on one machine would.
    testing_support::ScratchDir runtime;
    Seat first, second;

    void SetUp() override {
        chmod(runtime.path().c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

    // What seat 2 left of its own in its TMPDIR (the tests' helpers keep the output they catch there).
    std::vector<std::string> leftInSecondsTmp() const {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(secondsTmp.path()))
            if (entry.path().filename().string().starts_with("facetoface"))
                left.push_back(entry.path().filename());
        return left;
    }

    // Seat 1 makes a room of the server and seat 2 joins it by the printed link, both with secondsTmp for
    // TMPDIR, where seat 2 keeps the partner's pictures.
    void seatBothWithSecondsTmp(const RoomServer& server) {
        setenv("TMPDIR", secondsTmp.path().c_str(), 1);
        first = start(maker.dir.path(), server.url);
        const std::regex link("^(http://127\\.0\\.0\\.1:[0-9]+/\\?room=[a-z2-9]{12})\n");
        std::string room;
        ASSERT_TRUE(XSession::waitUntil(10, [&] {
            std::smatch m;
            const std::string out = first.game->out();
            if (!std::regex_search(out, m, link)) return false;
            room = m[1];
            return true;
        })) << first.game->out();
        second = start(empty.path(), room);
        unsetenv("TMPDIR");
    }

    // Both seats in a room of the server, playing once the count down is over.
    // The environment given holds for both seats; secondEnv for the second alone.
    void seatBoth(const RoomServer& server, const std::vector<std::string>& env = {},
                  const std::vector<std::string>& secondEnv = {}) {
        seatBoth(server.url, env, secondEnv);
    }
    void seatBoth(const std::string& url, const std::vector<std::string>& env = {},
                  const std::vector<std::string>& secondEnv = {}) {
        const auto put = [](const std::vector<std::string>& vars) {
            for (const std::string& e : vars)
                setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
        };
        const auto take = [](const std::vector<std::string>& vars) {
            for (const std::string& e : vars)
                unsetenv(e.substr(0, e.find('=')).c_str());
        };
        put(env);
        first = start(maker.dir.path(), url);
        // The link is the page of the server the maker reached, on the same host and port, and over TLS
        // when the maker came over TLS: the one address that is sure to work for the partner too.
        const bool secure = url.starts_with("wss://") || url.starts_with("https://");
        const std::string server = url.substr(url.find("://") + 3);
        const std::string page = (secure ? "https://" : "http://") + server.substr(0, server.find('/')) + "/";
        const std::regex link("^(https?://[^/\n]+/)\\?room=[a-z2-9]{12}\n");
        std::string room;
        ASSERT_TRUE(XSession::waitUntil(10,
                                        [&] {
                                            std::smatch m;
                                            const std::string out = first.game->out();
                                            if (!std::regex_search(out, m, link)) return false;
                                            room = m[0].str().substr(0, m[0].length() - 1);
                                            return true;
                                        }))
            << first.game->out() << first.game->err();
        ASSERT_TRUE(room.starts_with(page)) << room << " is not on " << page;
        put(secondEnv);
        second = start(empty.path(), room);
        take(secondEnv);
        take(env);
        for (Seat* s : {&first, &second})
            ASSERT_TRUE(XSession::waitUntil(15, [&] { return !s->trace().empty(); })) << s->game->err();
    }

    // Given to both windows besides.
    std::vector<std::string> windowArgs;

    Seat start(const std::string& dir, const std::string& url) {
        Seat s;
        s.dir = dir;
        s.url = url;
        std::vector<std::string> argv{testing_support::builtProgram("programs/window/facetoface"),
                                      "--scale",
                                      "1",
                                      "--online",
                                      url,
                                      "--record",
                                      "recorded.txt",
                                      "--trace",
                                      "live.jsonl"};
        argv.insert(argv.end(), windowArgs.begin(), windowArgs.end());
        s.game = std::make_unique<Background>(argv, dir);
        s.window = x.waitForWindow(s.game->pid(), 20);
        return s;
    }

    // Holds keys in a seat's window until the condition holds of its trace.
    template <class F>
    bool holdUntil(const Seat& s, const std::vector<std::string>& keys, F done, double timeout_s) {
        if (!x.activate(s.window)) return false;
        x.keys("keydown", keys);
        const bool reached = XSession::waitUntil(timeout_s, [&] { return done(lastState(s.trace())); });
        x.keys("keyup", keys);
        return reached;
    }

    // The second figure goes up the passage and left to a meeting with the first, standing at its start;
    // then the letters, which steer the second figure from the meeting on, take it back to the right.
    void walkToAMeetingAndOn() {
        ASSERT_TRUE(holdUntil(
            second, {"Up"}, [](const TraceState& t) { return t.secondY == 10; }, 15));
        ASSERT_TRUE(holdUntil(
            second, {"Left"}, [](const TraceState& t) { return t.arrangement == 1; }, 15));
        ASSERT_TRUE(holdUntil(
            first, {"d"}, [](const TraceState& t) { return t.secondX >= 100; }, 15));
    }

    std::string windowName(const Seat& s) const {
        return x.run({"xdotool", "getwindowname", std::to_string(s.window)}).out;
    }

    // Ends the game from a seat with Esc; both end with the sign-off line.
    void escapeFrom(const Seat& s) {
        ASSERT_TRUE(x.activate(s.window));
        x.key("keydown", "Escape");
        for (const Seat* seat : {&first, &second}) {
            EXPECT_EQ(seat->game->wait(15), 0) << seat->game->err();
            EXPECT_TRUE(seat->game->out().ends_with(signOff)) << seat->game->out();
            // Esc is the game's own end: no online ending is told.
            EXPECT_EQ(seat->game->err().find("; the game ends"), std::string::npos) << seat->game->err();
        }
        x.key("keyup", "Escape");
    }

    // Each recording replays, with the maker's pictures, to the very trace both seats wrote.
    void expectTheSameGameEverywhere() {
        const std::string trace = first.trace();
        ASSERT_FALSE(trace.empty());
        EXPECT_TRUE(sameTrace(second.trace(), trace)) << "the seats played different games";
        // Both recordings hold the same bytes at the same times: only their comments differ.
        const auto played = [](const std::string& script) {
            std::string lines;
            std::istringstream in(script);
            for (std::string line; std::getline(in, line);)
                if (!line.starts_with("#")) lines += line + "\n";
            return lines;
        };
        EXPECT_EQ(played(first.recording()), played(second.recording()));
        for (const Seat* s : {&first, &second}) {
            const std::string script = s->recording();
            testing_support::writeBytes(maker.dir.file("replay.txt"),
                                        std::vector<uint8_t>(script.begin(), script.end()));
            const auto replayed = testing_support::runProcess(
                {testing_support::builtProgram("programs/replay/facetoface-replay"), "--trace",
                 "replayed.jsonl", "replay.txt"},
                maker.dir.path());
            EXPECT_EQ(replayed.status, 0) << replayed.err;
            EXPECT_TRUE(sameTrace(testing_support::readText(maker.dir.file("replayed.jsonl")), trace))
                << "the recording in " << s->dir << " replays to another game";
        }
    }
};

TEST_F(OnlineWindows, TwoWindowsMeetInOneGameThatBothRecordingsReplay) {
    RoomServer server;
    seatBoth(server);
    for (const Seat* s : {&first, &second}) {
        EXPECT_NE(s->game->out().find("Round trip "), std::string::npos) << s->game->out();
        EXPECT_NE(s->game->out().find(" ms, input delay "), std::string::npos) << s->game->out();
        EXPECT_NE(windowName(*s).find("round trip"), std::string::npos) << windowName(*s);
    }
    EXPECT_NE(windowName(first).find("W A S D"), std::string::npos) << windowName(first);
    EXPECT_NE(windowName(second).find("arrow keys"), std::string::npos) << windowName(second);
    walkToAMeetingAndOn();
    escapeFrom(second);
    expectTheSameGameEverywhere();
    EXPECT_NE(first.trace().find("\"wait\":1000000"), std::string::npos) << "the figures met";
}

TEST_F(OnlineWindows, AfterEscBothRunTheRoomsLinkAgainAndPlayAnotherGameThereInTheSameSeats) {
    RoomServer server;
    seatBoth(server);
    std::smatch printed;
    const std::string out = first.game->out();
    ASSERT_TRUE(std::regex_search(out, printed, std::regex("^http://[^\n]+\\?room=[a-z2-9]{12}")));
    const std::string link = printed[0];
    ASSERT_TRUE(holdUntil(
        second, {"Up"}, [](const TraceState& t) { return t.secondY <= 150; }, 15));
    escapeFrom(first);
    const std::string seats = runtime.file("facetoface");
    std::vector<std::string> tokens;
    for (const auto& entry : std::filesystem::directory_iterator(seats)) {
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << entry.path();
        std::smatch token;
        const std::string kept = testing_support::readText(entry.path());
        ASSERT_TRUE(std::regex_search(kept, token, std::regex("token ([a-z2-9]{26})\n"))) << kept;
        tokens.push_back(token[1]);
    }
    EXPECT_EQ(tokens.size(), 2u) << "a file for each seat";
    for (const std::string& dir : {maker.dir.path(), std::string(empty.path())})
        for (const char* kept : {"live.jsonl", "recorded.txt"})
            std::filesystem::remove(dir + "/" + kept);

    // The partner comes back first and waits, in the folder it played in: its own seat, though both
    // windows are one user's and the maker's seat is free. Then the maker, by the link it printed.
    second = start(empty.path(), link);
    ASSERT_TRUE(XSession::waitUntil(10, [&] {
        return second.game->err().find("back in room") != std::string::npos;
    })) << second.game->err();
    // The title follows the line on standard error, and a game that waits for its partner says so there.
    const auto titled = [&](const Seat& s, const std::string& words) {
        return XSession::waitUntil(5, [&] { return windowName(s).find(words) != std::string::npos; });
    };
    EXPECT_TRUE(titled(second, "waiting for your partner to play again")) << windowName(second);
    first = start(maker.dir.path(), link);
    for (Seat* s : {&first, &second})
        ASSERT_TRUE(XSession::waitUntil(15, [&] { return !s->trace().empty(); })) << s->game->err();
    EXPECT_TRUE(titled(first, "W A S D")) << windowName(first);
    EXPECT_TRUE(titled(second, "arrow keys")) << windowName(second);
    EXPECT_EQ(first.game->out().find("?room="), std::string::npos) << "no new room: " << first.game->out();
    walkToAMeetingAndOn();
    escapeFrom(second);
    expectTheSameGameEverywhere();
    EXPECT_NE(first.trace().find("\"wait\":1000000"), std::string::npos) << "the figures met";
    for (const Seat* s : {&first, &second})
        for (const std::string& token : tokens) {
            EXPECT_EQ(s->game->out().find(token), std::string::npos) << "a token on standard output";
            EXPECT_EQ(s->game->err().find(token), std::string::npos) << "a token on standard error";
        }
    EXPECT_EQ(server.process->err().find(tokens.front()), std::string::npos) << "a token in the server's log";
}

TEST_F(OnlineWindows, AConnectionCutForThreeSecondsIsMadeAgainAndTheGameGoesOnTheSame) {
    RoomServer server;
    // The second seat reaches the server through a proxy that cuts its connection.
    const uint16_t serverPort =
        static_cast<uint16_t>(std::stoi(server.url.substr(server.url.rfind(':') + 1)));
    testing_support::CuttingProxy proxy(serverPort);
    first = start(maker.dir.path(), server.url);
    const std::regex link("^http://127\\.0\\.0\\.1:[0-9]+/\\?room=([a-z2-9]{12})\n");
    std::string room;
    ASSERT_TRUE(XSession::waitUntil(10, [&] {
        std::smatch m;
        const std::string out = first.game->out();
        if (!std::regex_search(out, m, link)) return false;
        room = m[1];
        return true;
    })) << first.game->out();
    second = start(empty.path(), "http://127.0.0.1:" + std::to_string(proxy.port()) + "/?room=" + room);
    for (Seat* s : {&first, &second})
        ASSERT_TRUE(XSession::waitUntil(15, [&] { return !s->trace().empty(); })) << s->game->err();
    ASSERT_TRUE(holdUntil(
        second, {"Up"}, [](const TraceState& t) { return t.secondY <= 120; }, 15));
    proxy.cut(std::chrono::seconds(3));
    // The first walks on into the cut, and waits for its partner.
    ASSERT_TRUE(x.activate(first.window));
    x.keys("keydown", {"d"});
    EXPECT_TRUE(XSession::waitUntil(5, [&] {
        return windowName(first).find("waiting for your partner") != std::string::npos;
    })) << windowName(first);
    testing_support::sleepSeconds(1);
    x.keys("keyup", {"d"});
    EXPECT_TRUE(
        XSession::waitUntil(15, [&] { return windowName(first).find("round trip") != std::string::npos; }))
        << windowName(first) << first.game->err() << second.game->err();
    EXPECT_GE(proxy.accepted(), 2);
    walkToAMeetingAndOn();
    escapeFrom(first);
    expectTheSameGameEverywhere();
}

TEST_F(OnlineWindows, WindowsKilledInTheGameAndRunAgainWithTheLinkTakeTheirSeatsBackAndTheGameGoesOnTheSame) {
    RoomServer server;
    // Each seat keeps its seat in a folder of the test's, as in the session's own.
    testing_support::ScratchDir runtime;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("XDG_RUNTIME_DIR"); }
    } unset;
    seatBoth(server);
    const std::string room = second.url.substr(second.url.find("room=") + 5);
    const std::string seatFile = runtime.path() + "/facetoface/seat-" + room + "-2";
    struct stat file {
    }, folder{};
    ASSERT_EQ(stat(seatFile.c_str(), &file), 0) << "the joiner keeps no seat";
    ASSERT_EQ(stat((runtime.path() + "/facetoface").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    const std::string kept = testing_support::readText(seatFile);
    const std::string token = kept.substr(kept.find("\ntoken ") + 7, 26);
    ASSERT_TRUE(holdUntil(
        second, {"Up"}, [](const TraceState& t) { return t.secondY <= 120; }, 15));
    second.game->signal(SIGKILL);
    second.game->wait(10);
    // The first walks on while the window is gone, and waits for its partner.
    ASSERT_TRUE(x.activate(first.window));
    x.keys("keydown", {"d"});
    EXPECT_TRUE(XSession::waitUntil(5, [&] {
        return windowName(first).find("waiting for your partner") != std::string::npos;
    })) << windowName(first);
    const std::string out = second.game->out(), err = second.game->err();
    second = start(empty.path(), second.url);
    EXPECT_TRUE(XSession::waitUntil(
        15, [&] { return second.game->out().find("Back in the game\n") != std::string::npos; }))
        << second.game->out() << second.game->err();
    x.keys("keyup", {"d"});
    EXPECT_NE(second.game->out().find("Rejoining the game in room " + room + " as seat 2 (arrow keys)\n"),
              std::string::npos)
        << second.game->out();
    EXPECT_TRUE(XSession::waitUntil(15, [&] {
        return windowName(first).find("round trip") != std::string::npos;
    })) << windowName(first);
    // The maker's window too, run again with the room's link: its pictures come back from what the
    // server kept of its own, and of the two seats kept here it takes the one whose window is gone.
    ASSERT_TRUE(holdUntil(
        second, {"Up"}, [](const TraceState& t) { return t.secondY <= 60; }, 15));
    first.game->signal(SIGKILL);
    first.game->wait(10);
    const std::string firstOut = first.game->out(), firstErr = first.game->err();
    first = start(maker.dir.path(), second.url);
    EXPECT_TRUE(XSession::waitUntil(
        15, [&] { return first.game->out().find("Back in the game\n") != std::string::npos; }))
        << first.game->out() << first.game->err();
    EXPECT_NE(first.game->out().find("Rejoining the game in room " + room + " as seat 1 (W A S D)\n"),
              std::string::npos)
        << first.game->out();
    walkToAMeetingAndOn();
    escapeFrom(first);
    expectTheSameGameEverywhere();
    EXPECT_TRUE(std::filesystem::exists(seatFile)) << "a game ended by Esc keeps the seat for another";
    for (const std::string& said : {out, err, firstOut, firstErr, second.game->out(), second.game->err(),
                                    first.game->out(), first.game->err(), server.process->err()})
        EXPECT_EQ(said.find(token), std::string::npos) << "the token was shown: " << said;
}

// A seat kept for a room the server no longer has is forgotten and said so; one the window may not trust
// (another server's, a file others may read) is never sent, and the window joins as any would.
TEST_F(OnlineWindows, AKeptSeatIsTakenBackOnlyFromItsOwnServerAndAFileOfTheUsersAlone) {
    RoomServer server;
    const std::string port = server.url.substr(server.url.rfind(':') + 1);
    struct Case {
        const char* name;
        std::string server;
        mode_t mode;
        const char* says;
        bool forgotten;
    };
    const std::vector<Case> cases = {
        {"NoLongerKept", "127.0.0.1:" + port, 0600,
         "facetoface: your seat in room abcdefghijkm could not be taken back: the game is over", true},
        {"AnotherServers", "127.0.0.1:1", 0600, "facetoface: the server refused: no such room", false},
        {"ReadableByOthers", "127.0.0.1:" + port, 0644, "facetoface: the server refused: no such room",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::ScratchDir runtime;
        ASSERT_EQ(mkdir((runtime.path() + "/facetoface").c_str(), 0700), 0);
        const std::string file = runtime.path() + "/facetoface/seat-abcdefghijkm-2";
        const std::string text =
            "facetoface seat\nserver " + c.server + "\nseat 2\ntoken abcdefghijkmnpqrstuvwxyz23\n";
        testing_support::writeBytes(file, std::vector<uint8_t>(text.begin(), text.end()));
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        Background game({testing_support::builtProgram("programs/window/facetoface"), "--online",
                         server.url + "/?room=abcdefghijkm"},
                        empty.path());
        unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(game.wait(20), 69) << game.err();
        EXPECT_NE(game.err().find(c.says), std::string::npos) << game.err();
        EXPECT_EQ(!std::filesystem::exists(file), c.forgotten);
        EXPECT_EQ((game.out() + game.err()).find("abcdefghijkmnpqrstuvwxyz23"), std::string::npos);
    }
    EXPECT_EQ(server.process->err().find("abcdefghijkmnpqrstuvwxyz23"), std::string::npos);
}

TEST_F(OnlineWindows, APartnerStoppedForAWhileIsAwaitedAndTheGameGoesOn) {
    RoomServer server;
    seatBoth(server);
    ASSERT_TRUE(holdUntil(
        second, {"Up"}, [](const TraceState& t) { return t.secondY <= 100; }, 15));
    second.game->signal(SIGSTOP);
    EXPECT_TRUE(XSession::waitUntil(5, [&] {
        return windowName(first).find("waiting for your partner") != std::string::npos;
    })) << windowName(first);
    testing_support::sleepSeconds(1);
    second.game->signal(SIGCONT);
    EXPECT_TRUE(XSession::waitUntil(5, [&] {
        return windowName(first).find("round trip") != std::string::npos;
    })) << windowName(first);
    walkToAMeetingAndOn();
    escapeFrom(first);
    expectTheSameGameEverywhere();
}

struct Fault {
    const char* name;
    int firstStatus;
    const char* firstSays;
    int secondStatus; // -1: the second seat is the one that fails
    const char* secondSays;
};

class OnlineFaults : public OnlineWindows, public ::testing::WithParamInterface<Fault> {};

TEST_P(OnlineFaults, EndBothSidesWithTheirMessageAndStatus) {
    const Fault& f = GetParam();
    const std::string which = f.name;
    if (which == "Desync" && !FTF_TEST_HOOKS_BUILT)
        GTEST_SKIP() << "facetoface is built without its test hooks";
    // A seat killed is kept for it for a while, and then its partner is told it did not come back.
    RoomServer server(which == "PartnerKilled" ? std::vector<std::string>{"--reconnect-ms", "2000"}
                                               : std::vector<std::string>{});
    // The second seat's hash after wait 150 (three seconds in) is made to differ from the first's.
    std::vector<std::string> secondEnv{"TMPDIR=" + secondsTmp.path()};
    if (which == "Desync") secondEnv.push_back("FACETOFACE_TEST_DESYNC_AT=150");
    seatBoth(server, {}, secondEnv);
    if (which != "Desync") {
        ASSERT_TRUE(holdUntil(
            second, {"Up"}, [](const TraceState& t) { return t.secondY <= 120; }, 15));
    }
    const auto began = std::chrono::steady_clock::now();
    if (which == "PartnerKilled") second.game->signal(SIGKILL);
    if (which == "PartnerInterrupted") second.game->signal(SIGTERM);
    // Ctrl-C while the partner is awaited is not kept waiting for the partner.
    if (which == "InterruptedWhileAwaiting") {
        second.game->signal(SIGSTOP);
        EXPECT_TRUE(XSession::waitUntil(5, [&] {
            return windowName(first).find("waiting for your partner") != std::string::npos;
        })) << windowName(first);
        first.game->signal(SIGINT);
    }
    if (which == "ServerStopped") server.process->signal(SIGTERM);
    const std::optional<int> status = first.game->wait(15);
    const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(status, f.firstStatus) << first.game->err();
    EXPECT_NE(first.game->err().find(f.firstSays), std::string::npos) << first.game->err();
    EXPECT_LT(took_s, 11.0);
    if (which == "InterruptedWhileAwaiting") second.game->signal(SIGCONT);
    if (f.secondStatus >= 0) {
        EXPECT_EQ(second.game->wait(15), f.secondStatus) << second.game->err();
        EXPECT_NE(second.game->err().find(f.secondSays), std::string::npos) << second.game->err();
        // However it ended, nothing of the partner's is left behind.
        EXPECT_EQ(leftInSecondsTmp(), std::vector<std::string>{});
    }
    // Both keep what was played: the recording replays to the trace as far as it went.
    EXPECT_FALSE(first.recording().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Online, OnlineFaults,
    ::testing::Values(Fault{"PartnerKilled", 69,
                            "your partner's connection broke, and they did not come back", -1, ""},
                      Fault{"ServerStopped", 69, "the server ended the game: server shutting down", 69,
                            "the server ended the game: server shutting down"},
                      Fault{"Desync", 70, "went apart at wait 150", 70, "went apart at wait 150"},
                      Fault{"PartnerInterrupted", 69, "your partner left the game", 255, ""},
                      Fault{"InterruptedWhileAwaiting", 255, "", 69, "your partner left the game"}),
    testing_support::caseName);

// Which of a window's frame pixels are lit, read from a capture of it.
std::vector<bool> litPixels(const testing_support::Capture& capture) {
    const std::vector<uint8_t> rgb = testing_support::frameOf(capture);
    std::vector<bool> lit(rgb.size() / 3);
    for (size_t i = 0; i < lit.size(); ++i)
        lit[i] = rgb[i * 3] || rgb[i * 3 + 1] || rgb[i * 3 + 2];
    return lit;
}

// Fullscreen hides the title: what the window waits for, the room's link and the count down are in
// its picture, and the title says what it said.
TEST_F(OnlineWindows, TheWaitingTheLinksAndTheCountDownAreInTheWindowsPicture) {
    RoomServer server;
    first = start(maker.dir.path(), server.url);
    const std::regex links("^(http://[^\n]+\?room=[a-z2-9]+)\n(http://[^\n]+\?watch=[a-z2-9]+)\n");
    std::smatch m;
    std::string out;
    ASSERT_TRUE(XSession::waitUntil(10, [&] {
        out = first.game->out();
        return std::regex_search(out, m, links);
    })) << out;
    const std::string room = m[1], watch = m[2];
    board::Board expected;
    expected.show(board::waitingLines(room, watch));
    std::vector<bool> want(size_t{board::width} * board::height);
    for (size_t i = 0; i < want.size(); ++i)
        want[i] = expected.frame()[i] != board::Black;
    std::vector<bool> waiting;
    EXPECT_TRUE(XSession::waitUntil(10, [&] {
        waiting = litPixels(x.captureSettled(first.window));
        return waiting == want;
    })) << "the waiting window does not show the waiting board";
    EXPECT_NE(windowName(first).find("waiting for your partner to join"), std::string::npos)
        << windowName(first);

    second = start(empty.path(), room);
    // The partner's window opens over the maker's, and a window covered shows nothing to a capture.
    ASSERT_TRUE(x.activate(first.window));
    const std::regex counting("Face to Face - [1-3] - round trip");
    std::vector<bool> counted;
    EXPECT_TRUE(XSession::waitUntil(10, [&] {
        if (!std::regex_search(windowName(first), counting)) return false;
        counted = litPixels(x.captureSettled(first.window, 1));
        return std::count(counted.begin(), counted.end(), true) > 0 && counted != want;
    })) << windowName(first);
    // The digit alone takes more ink than the longest line of words.
    EXPECT_GT(std::count(counted.begin(), counted.end(), true), 1000);
    for (Seat* s : {&first, &second})
        ASSERT_TRUE(XSession::waitUntil(15, [&] { return !s->trace().empty(); })) << s->game->err();
    escapeFrom(first);
}

TEST_F(OnlineWindows, APartnerWhoGoesInTheCountDownLeavesNothingOfTheirsBehind) {
    RoomServer server;
    ASSERT_NO_FATAL_FAILURE(seatBothWithSecondsTmp(server));
    // The count down is three seconds; the pictures come at its start.
    ASSERT_TRUE(XSession::waitUntil(10, [&] { return !leftInSecondsTmp().empty(); })) << second.game->err();
    first.game->signal(SIGKILL);
    EXPECT_EQ(second.game->wait(15), 69) << second.game->err();
    EXPECT_NE(second.game->err().find("before the game began"), std::string::npos) << second.game->err();
    EXPECT_EQ(leftInSecondsTmp(), std::vector<std::string>{});
}

// Seat 2's display lost, or its window destroyed, in the count down, after the partner's pictures came:
// the window ends the process itself then, before the game's run, and takes those pictures with it.
TEST_F(OnlineWindows, AWindowLostInTheCountDownLeavesNothingOfThePartnersBehind) {
    for (const char* lost : {"windowclose", "display"}) {
        SCOPED_TRACE(lost);
        RoomServer server;
        ASSERT_NO_FATAL_FAILURE(seatBothWithSecondsTmp(server));
        // The count down is three seconds; the pictures come at its start.
        ASSERT_TRUE(XSession::waitUntil(10, [&] { return !leftInSecondsTmp().empty(); }))
            << second.game->err();
        ASSERT_TRUE(second.trace().empty()) << "the game began before the window was lost";
        if (std::string(lost) == "display")
            x.stopServer();
        else
            x.run({"xdotool", "windowclose", std::to_string(second.window)});
        EXPECT_EQ(second.game->wait(15), 1) << second.game->err();
        EXPECT_NE(second.game->err().find(lost == std::string("display")
                                              ? "facetoface: the connection to the display was lost"
                                              : "facetoface: the window was destroyed by another program"),
                  std::string::npos)
            << second.game->err();
        EXPECT_EQ(leftInSecondsTmp(), std::vector<std::string>{});
        first.game->signal(SIGKILL);
        first.game->wait(15);
    }
}

TEST_F(OnlineWindows, AServerStoppedWhileTheMakerWaitsForAPartnerSaysSo) {
    RoomServer server;
    first = start(maker.dir.path(), server.url);
    ASSERT_TRUE(XSession::waitUntil(10, [&] {
        return first.game->out().find("?room=") != std::string::npos;
    })) << first.game->err();
    server.process->signal(SIGTERM);
    EXPECT_EQ(first.game->wait(15), 69) << first.game->err();
    EXPECT_NE(
        first.game->err().find("facetoface: the server stopped before the game began: server shutting down"),
        std::string::npos)
        << first.game->err();
}

TEST_F(OnlineWindows, ARoomThatIsNotThereOrAnAddressThatIsNoneIsRefused) {
    RoomServer server;
    const std::string game = testing_support::builtProgram("programs/window/facetoface");
    Background unknown({game, "--online", server.url + "/?room=abcdefghijkm"}, empty.path());
    EXPECT_EQ(unknown.wait(20), 69) << unknown.err();
    EXPECT_NE(unknown.err().find("facetoface: the server refused: no such room"), std::string::npos)
        << unknown.err();
    EXPECT_EQ(unknown.out(), "");
    // A seat kept for a room that is gone since: the window says so, and forgets the seat.
    const std::string kept = runtime.file("facetoface/seat-abcdefghijkn-1");
    std::filesystem::create_directory(runtime.file("facetoface"));
    chmod(runtime.file("facetoface").c_str(), 0700);
    const std::string seat =
        "facetoface seat\nserver " + server.url.substr(7) + "\nseat 1\ntoken abcdefghijkmnpqrstuvwxyz23\n";
    testing_support::writeBytes(kept, std::vector<uint8_t>(seat.begin(), seat.end()));
    chmod(kept.c_str(), 0600);
    Background gone({game, "--online", server.url + "/?room=abcdefghijkn"}, empty.path());
    EXPECT_EQ(gone.wait(20), 69) << gone.err();
    EXPECT_NE(
        gone.err().find("facetoface: your seat in room abcdefghijkn could not be taken back: the game is "
                        "over and nobody came back to the room"),
        std::string::npos)
        << gone.err();
    EXPECT_FALSE(std::filesystem::exists(kept));
    const auto bad = testing_support::runProcess({game, "--online", "127.0.0.1:1"}, empty.path());
    EXPECT_EQ(bad.status, 64);
    EXPECT_NE(bad.err.find("--online wants a server's address"), std::string::npos) << bad.err;
}

// A watcher: a window on the watch link the maker printed beside the room's link, tracing.
struct Watcher {
    testing_support::ScratchDir dir;
    std::unique_ptr<Background> game;
    unsigned long window = 0;
    std::string trace() const { return testing_support::readText(dir.file("watched.jsonl")); }
};

std::string watchLinkOf(const Seat& maker) {
    const std::regex link("^http://127\\.0\\.0\\.1:[0-9]+/\\?room=[a-z2-9]{12}\n"
                          "(http://127\\.0\\.0\\.1:[0-9]+/\\?watch=[a-z2-9]{12})\n");
    std::smatch m;
    const std::string out = maker.game->out();
    return std::regex_search(out, m, link) ? m[1].str() : std::string();
}

class WatchingWindows : public OnlineWindows {
  protected:
    void watch(Watcher& w, const std::string& link) {
        w.game = std::make_unique<Background>(
            std::vector<std::string>{testing_support::builtProgram("programs/window/facetoface"), "--scale",
                                     "1", "--watch", link, "--trace", "watched.jsonl"},
            w.dir.path());
        w.window = x.waitForWindow(w.game->pid(), 20);
    }
};

// One watcher from before the start, one that comes once the figures have met and catches up: both show
// the very game the players played, their keys move nothing, and the players' Esc ends them with the
// sign-off; a third that leaves with Esc ends alone, the players playing on.
TEST_F(WatchingWindows, WatchersShowThePlayersGameFromItsStartAndTheirKeysMoveNothing) {
    RoomServer server;
    first = start(maker.dir.path(), server.url);
    std::string link;
    ASSERT_TRUE(XSession::waitUntil(10, [&] { return !(link = watchLinkOf(first)).empty(); }))
        << first.game->out();
    Watcher early, late, leaving;
    watch(early, link);
    ASSERT_TRUE(XSession::waitUntil(10, [&] {
        return x.run({"xdotool", "getwindowname", std::to_string(early.window)}).out.find("watching") !=
               std::string::npos;
    }));
    const std::string room = first.game->out().substr(0, first.game->out().find('\n'));
    second = start(empty.path(), room);
    for (Seat* s : {&first, &second})
        ASSERT_TRUE(XSession::waitUntil(15, [&] { return !s->trace().empty(); })) << s->game->err();
    watch(leaving, link);
    ASSERT_TRUE(XSession::waitUntil(15, [&] { return !leaving.trace().empty(); })) << leaving.game->err();
    // The watcher's keys, the letters and the arrows alike, reach no player's figure.
    const auto where = [](const TraceState& t) {
        return std::vector{t.firstX, t.firstY, t.secondX, t.secondY};
    };
    const std::vector<int> before = where(lastState(first.trace()));
    ASSERT_TRUE(x.activate(early.window));
    x.keys("keydown", {"Up", "d"});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    x.keys("keyup", {"Up", "d"});
    EXPECT_EQ(where(lastState(first.trace())), before);
    EXPECT_EQ(where(lastState(early.trace())), before);
    walkToAMeetingAndOn();
    ASSERT_TRUE(x.activate(leaving.window));
    x.key("keydown", "Escape");
    EXPECT_EQ(leaving.game->wait(15), 0) << leaving.game->err();
    x.key("keyup", "Escape");
    EXPECT_TRUE(leaving.game->out().ends_with(signOff)) << leaving.game->out();
    watch(late, link);
    ASSERT_TRUE(XSession::waitUntil(15, [&] { return lastState(late.trace()).arrangement == 1; }))
        << late.game->err();
    EXPECT_NE(x.run({"xdotool", "getwindowname", std::to_string(late.window)}).out.find("watching"),
              std::string::npos);
    escapeFrom(second);
    for (Watcher* w : {&early, &late}) {
        EXPECT_EQ(w->game->wait(15), 0) << w->game->err();
        EXPECT_TRUE(w->game->out().ends_with(signOff)) << w->game->out();
        EXPECT_TRUE(sameTrace(w->trace(), first.trace())) << "the watcher saw another game";
    }
    EXPECT_TRUE(sameTrace(second.trace(), first.trace()));
    // The one that left saw the same game as far as it watched: its first second at least.
    const std::string seen = leaving.trace();
    size_t end = 0;
    for (int line = 0; line < 50 && end != std::string::npos; ++line)
        end = seen.find('\n', end + 1);
    ASSERT_NE(end, std::string::npos) << seen;
    EXPECT_TRUE(first.trace().starts_with(seen.substr(0, end + 1)));
}

// A watcher whose connection is cut for a while makes it again by itself and shows the game on from where
// it was, to the players' end.
TEST_F(WatchingWindows, AWatchersConnectionCutIsMadeAgainAndTheGameShownOnToItsEnd) {
    RoomServer server;
    seatBoth(server);
    const uint16_t serverPort =
        static_cast<uint16_t>(std::stoi(server.url.substr(server.url.rfind(':') + 1)));
    testing_support::CuttingProxy proxy(serverPort);
    std::string link = watchLinkOf(first);
    link.replace(link.find(':', 5) + 1, link.find('/', 8) - link.find(':', 5) - 1,
                 std::to_string(proxy.port()));
    Watcher w;
    watch(w, link);
    ASSERT_TRUE(XSession::waitUntil(15, [&] { return !w.trace().empty(); })) << w.game->err();
    proxy.cut(std::chrono::seconds(3));
    ASSERT_TRUE(holdUntil(
        second, {"Up"}, [](const TraceState& t) { return t.secondY <= 100; }, 15));
    // Back before the game ends (a watcher away at its end is only told that it is over).
    EXPECT_TRUE(XSession::waitUntil(
        15, [&] { return proxy.accepted() >= 2 && lastState(w.trace()).secondY <= 100; }));
    walkToAMeetingAndOn();
    EXPECT_GE(proxy.accepted(), 2);
    escapeFrom(second);
    EXPECT_EQ(w.game->wait(20), 0) << w.game->err();
    EXPECT_TRUE(sameTrace(w.trace(), first.trace())) << "the watcher saw another game";
}

// A game that ends without Esc (a player gone for good) is over for its watcher too: said so, status 0.
TEST_F(WatchingWindows, AGameEndedByAPlayerGoneIsOverForTheWatcher) {
    RoomServer server({"--reconnect-ms", "0"});
    seatBoth(server);
    Watcher w;
    watch(w, watchLinkOf(first));
    ASSERT_TRUE(XSession::waitUntil(15, [&] { return !w.trace().empty(); })) << w.game->err();
    second.game->signal(SIGKILL);
    EXPECT_EQ(first.game->wait(20), 69) << first.game->err();
    EXPECT_EQ(w.game->wait(20), 0) << w.game->err();
    EXPECT_NE(w.game->err().find("facetoface: the game is over; the watching ends"), std::string::npos)
        << w.game->err();
}

TEST_F(WatchingWindows, AWrongWatchCodeOrARoomsLinkIsRefused) {
    RoomServer server;
    const std::string game = testing_support::builtProgram("programs/window/facetoface");
    Background unknown({game, "--watch", server.url + "/?watch=abcdefghijkm"}, empty.path());
    EXPECT_EQ(unknown.wait(20), 69) << unknown.err();
    EXPECT_NE(unknown.err().find("facetoface: the server refused: no such room"), std::string::npos)
        << unknown.err();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{game, "--watch", server.url + "/?room=abcdefghijkm"},
          {game, "--online", server.url + "/?watch=abcdefghijkm"},
          {game, "--watch", server.url + "/?watch=abcdefghijkm", "--online", server.url}}) {
        const auto bad = testing_support::runProcess(args, empty.path());
        EXPECT_EQ(bad.status, 64) << bad.err;
        EXPECT_NE(bad.err.find("watch"), std::string::npos) << bad.err;
    }
}

struct Foreign {
    const char* name;
    std::vector<std::string> texts; // what the server says after the hello
    std::optional<ForeignServer::Close> close;
    const char* room; // the room the window asks to join; empty: it makes one
    const char* says;
};

class ForeignServers : public OnlineWindows, public ::testing::WithParamInterface<Foreign> {};

// A server that is not ours, or a broken one, is refused at once (never waited on until a time limit),
// with what was wrong, and with no room's link printed.
TEST_P(ForeignServers, AreRefusedAtOnceNamingWhatWasWrong) {
    const Foreign& f = GetParam();
    ForeignServer server(f.texts, f.close);
    const std::string room = *f.room ? std::string("/?room=") + f.room : "";
    Background game(
        {testing_support::builtProgram("programs/window/facetoface"), "--online", server.url() + room},
        empty.path());
    EXPECT_EQ(game.wait(10), 69) << game.err();
    EXPECT_NE(game.err().find(std::string("facetoface: ") + f.says + "\n"), std::string::npos) << game.err();
    EXPECT_EQ(game.out(), "");
    EXPECT_TRUE(server.droppedAfter(5)) << "the window still holds the connection";
}

// Seated as the joiner, a window prints nothing before the start: anything on its standard output is wrong.
const std::string joinerSeated = R"({"type":"seated","room":"k2m3n4p5q6r7","seat":2})";

INSTANTIATE_TEST_SUITE_P(
    Online, ForeignServers,
    ::testing::Values(
        Foreign{"CloseHeldOpen",
                {},
                ForeignServer::Close{4321, "not today"},
                "",
                "the server refused: not today"},
        // A server's words cannot fake a line of ours, nor reach the terminal's escape sequences.
        Foreign{"CloseReasonEscaped",
                {},
                ForeignServer::Close{4321, "not\nfacetoface: today\x1b[2J"},
                "",
                "the server refused: not\\x0Afacetoface: today\\x1B[2J"},
        Foreign{"CloseInTheMeetingHeldOpen",
                {joinerSeated},
                ForeignServer::Close{1001, "going away"},
                "k2m3n4p5q6r7",
                "the server stopped before the game began: going away"},
        Foreign{"NotJson", {"welcome"}, std::nullopt, "", "the server sent a message this game cannot read"},
        Foreign{"SeatedRoomANumber",
                {R"({"type":"seated","room":12,"seat":1})"},
                std::nullopt,
                "",
                "the server sent a message this game cannot read: \"seated\" with room 12, which is not a "
                "room code"},
        Foreign{"SeatedSeatThree",
                {R"({"type":"seated","room":"k2m3n4p5q6r7","seat":3})"},
                std::nullopt,
                "",
                "the server sent a message this game cannot read: \"seated\" with seat 3 (the seats are 1 "
                "and 2)"},
        Foreign{"SeatedWithoutSeat",
                {R"({"type":"seated","room":"k2m3n4p5q6r7"})"},
                std::nullopt,
                "k2m3n4p5q6r7",
                "the server sent a message this game cannot read: \"seated\" without a seat"},
        Foreign{"StartBeforeSeated",
                {R"({"type":"start","delay":2,"rtt_ms":1.0,"countdown_ms":3000})"},
                std::nullopt,
                "",
                "the server sent a message this game cannot read: \"start\" before \"seated\""},
        Foreign{"SecondSeated",
                {joinerSeated, joinerSeated},
                std::nullopt,
                "k2m3n4p5q6r7",
                "the server sent a message this game cannot read: a second \"seated\""},
        Foreign{"UnknownType",
                {joinerSeated, R"({"type":"welcome"})"},
                std::nullopt,
                "k2m3n4p5q6r7",
                "the server sent a message this game cannot read: a message of the type \"welcome\", which "
                "this game does not know"},
        Foreign{"UnknownTypeEscaped",
                {joinerSeated, R"({"type":"wel\ncome"})"},
                std::nullopt,
                "k2m3n4p5q6r7",
                "the server sent a message this game cannot read: a message of the type \"wel\\x0Acome\", "
                "which this game does not know"}),
    testing_support::caseName);

// The input delay, D waits of 20 ms, as the window printed it.
struct HostCounts {
    int waits = -1, stalled = -1, over5ms = -1;
    double longestStallMs = -1, lateMs = -1;
};

HostCounts onlineCounts(const std::string& err) {
    std::smatch m;
    static const std::regex counts(
        "online: ([0-9]+) waits, ([0-9]+) waited for the partner \\(.* longest ([0-9.]+) "
        "ms\\); the others ended at most ([0-9.]+) ms late .*; ([0-9]+) ended more than 5 ms");
    HostCounts c;
    if (std::regex_search(err, m, counts))
        c = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[5]), std::stod(m[3]), std::stod(m[4])};
    return c;
}

// --- a hostile partner
// ----------------------------------------------------------------------------------------

std::string keysFrame(uint32_t wait, const std::string& bytes) {
    std::string frame = "K";
    for (int shift = 0; shift < 32; shift += 8)
        frame += static_cast<char>((wait >> shift) & 0xFF);
    return frame + bytes;
}

// A client of our own that joins the window's room by the link it printed, as seat 2, answers the
// server's pings up to the start, and then sends what it is told to.
std::unique_ptr<server_testing::WsClient> joinAsPartner(const Seat& maker) {
    const std::regex link("^http://127\\.0\\.0\\.1:([0-9]+)/\\?room=([a-z2-9]{12})\n");
    std::smatch m;
    std::string out;
    if (!XSession::waitUntil(10, [&] {
            out = maker.game->out();
            return std::regex_search(out, m, link);
        }))
        return nullptr;
    auto partner = std::make_unique<server_testing::WsClient>(static_cast<uint16_t>(std::stoi(m[1])));
    partner->sendText(server_testing::helloJoining(m[2]));
    if (partner->read().field("seat") != "2") return nullptr;
    const server_testing::Message start = partner->readAnswering(std::chrono::seconds(10));
    if (start.field("type") != "start") return nullptr;
    return partner;
}

struct Hostile {
    const char* name;
    std::vector<std::string> frames; // seat 2's, sent at the start
    const char* says;
};

class HostilePartners : public OnlineWindows, public ::testing::WithParamInterface<Hostile> {};

// Seat 2 is anything that speaks WebSocket: what it sends may never steer seat 1's figure or grow seat
// 1's files, and the window names the partner as the one at fault.
TEST_P(HostilePartners, AreRefusedByTheWindowNamingThePartner) {
    RoomServer server;
    first = start(maker.dir.path(), server.url);
    const auto partner = joinAsPartner(first);
    ASSERT_TRUE(partner) << first.game->out() << first.game->err();
    for (const std::string& frame : GetParam().frames)
        ASSERT_TRUE(partner->sendBinary(frame));
    EXPECT_EQ(first.game->wait(15), 69) << first.game->err();
    EXPECT_NE(first.game->err().find(GetParam().says), std::string::npos) << first.game->err();
    // Nothing of it reached the game.
    EXPECT_EQ(first.recording().find(" byte 1E"), std::string::npos) << first.recording();
    const std::string trace = first.trace();
    EXPECT_EQ(lastState(trace).firstX, lastState(trace.substr(0, trace.find('\n') + 1)).firstX);
    EXPECT_LT(first.recording().size(), 4096u);
}

INSTANTIATE_TEST_SUITE_P(
    Online, HostilePartners,
    ::testing::Values(
        // Seat 1's A pressed by seat 2 would walk seat 1's figure on both machines alike.
        Hostile{"TheOtherSeatsKeys",
                {keysFrame(0, ""), keysFrame(1, "\x1E"), keysFrame(2, "")},
                "facetoface: your partner's game sent a key that is not one of theirs (1Eh in their wait 1), "
                "which this game refuses; the game ends\n"},
        Hostile{"KeysNoGameReads", {keysFrame(0, "\x48\x10")}, "not one of theirs (10h in their wait 0)"},
        // What the server refuses itself never reaches the window: the partner is lost.
        Hostile{"KeysOf130Kilobytes",
                {keysFrame(0, std::string(130'000, '\x48'))},
                "the connection to your partner was lost"},
        Hostile{"PicturesFromTheJoiner",
                {std::string("P\xff\xff\xff\xff\xff\xff\xff\xff", 9)},
                "the connection to your partner was lost"}),
    testing_support::caseName);

// A maker of our own, for the window to join as seat 2: it takes a room and, once started, sends the
// pictures it is given.
struct HostileMaker {
    std::unique_ptr<server_testing::WsClient> client;
    std::string room;
    explicit HostileMaker(const RoomServer& server) {
        const uint16_t port = static_cast<uint16_t>(std::stoi(server.url.substr(server.url.rfind(':') + 1)));
        client = std::make_unique<server_testing::WsClient>(port);
        client->sendText(server_testing::helloMaking());
        room = client->read().field("room");
    }
    bool startAndSend(const std::string& pictures) {
        return client->readAnswering(std::chrono::seconds(10)).field("type") == "start" &&
               client->sendBinary(pictures);
    }
};

std::string u32(uint32_t v) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((v >> shift) & 0xFF);
    return out;
}

TEST_F(OnlineWindows, APartnersPlayfieldTooShortIsNamedUnderTheFailureReport) {
    RoomServer server;
    HostileMaker partner(server);
    ASSERT_FALSE(partner.room.empty());
    setenv("TMPDIR", secondsTmp.path().c_str(), 1);
    second = start(empty.path(), server.url + "/?room=" + partner.room);
    unsetenv("TMPDIR");
    const std::string sheet = testing_support::readText(maker.dir.file("a_sprita.pi1"));
    const std::string field = testing_support::readText(maker.dir.file("a_ringen.pi1")).substr(0, 32033);
    ASSERT_TRUE(partner.startAndSend("P" + u32(static_cast<uint32_t>(sheet.size())) + sheet +
                                     u32(static_cast<uint32_t>(field.size())) + field));
    EXPECT_EQ(second.game->wait(15), 100) << second.game->err();
    EXPECT_NE(second.game->out().find("Runtime error 100 at "), std::string::npos) << second.game->out();
    EXPECT_NE(second.game->err().find("facetoface: the failure above is in the partner's pictures: the "
                                      "partner's playfield a_ringen.pi1 is too short: a picture file is "
                                      "32034 bytes, theirs has 32033\n"),
              std::string::npos)
        << second.game->err();
    EXPECT_EQ(leftInSecondsTmp(), std::vector<std::string>{});
}

TEST_F(OnlineWindows, ASecondSetOfPicturesFromTheMakerIsRefusedByTheServerAndTheWindowToldSo) {
    RoomServer server;
    HostileMaker partner(server);
    setenv("TMPDIR", secondsTmp.path().c_str(), 1);
    second = start(empty.path(), server.url + "/?room=" + partner.room);
    unsetenv("TMPDIR");
    const std::string none = std::string("P") + u32(0xFFFFFFFF) + u32(0xFFFFFFFF);
    ASSERT_TRUE(partner.startAndSend(none));
    ASSERT_TRUE(partner.client->sendBinary(none));
    EXPECT_EQ(partner.client->readUntilClosed().code, 4006);
    EXPECT_EQ(second.game->wait(15), 69) << second.game->err();
    EXPECT_NE(second.game->err().find("the connection to your partner was lost"), std::string::npos)
        << second.game->err();
    EXPECT_EQ(leftInSecondsTmp(), std::vector<std::string>{});
}

// The partner's pictures are seat 2's only output before the game: a temporary folder that takes none is
// a local failure, named with where it was looked for.
TEST_F(OnlineWindows, ATemporaryFolderThatTakesNoPicturesIsNamedWithTmpdir) {
    RoomServer server;
    HostileMaker partner(server);
    // The tests' helpers keep what they catch in TMPDIR: only the game is given /proc.
    second.game = std::make_unique<Background>(
        std::vector<std::string>{testing_support::toolOnPath("env"), "TMPDIR=/proc",
                                 testing_support::builtProgram("programs/window/facetoface"), "--scale", "1",
                                 "--online", server.url + "/?room=" + partner.room},
        empty.path());
    ASSERT_TRUE(partner.startAndSend(std::string("P") + u32(0xFFFFFFFF) + u32(0xFFFFFFFF)));
    EXPECT_EQ(second.game->wait(15), 73) << second.game->err();
    const std::regex says(
        "facetoface: cannot make the folder /proc/facetoface-online-[0-9]+-[0-9a-f]{8}-XXXXXX for the "
        "partner's pictures in /proc \\(the temporary folder TMPDIR names\\): [A-Z]");
    EXPECT_TRUE(std::regex_search(second.game->err(), says)) << second.game->err();
}

// A game killed outright cannot take its partner's pictures with it: the next game of seat 2 removes
// the folders of the games that are gone, by the process named in each, and only those.
TEST_F(OnlineWindows, FoldersOfThePartnersPicturesLeftByGamesThatAreGoneAreRemoved) {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string tmp = secondsTmp.path() + "/";
    const auto folder = [&](const std::string& name, const std::vector<std::string>& files) {
        std::filesystem::create_directory(tmp + name);
        for (const std::string& f : files)
            testing_support::writeBytes(tmp + name + "/" + f, {1, 2, 3});
    };
    // Names carry the process and whose process ids those are (this machine, boot and pid namespace).
    char mark[16];
    std::snprintf(mark, sizeof mark, "-%08x", files::ownerMark());
    const std::string pid = std::to_string(gone) + mark, alive = std::to_string(getpid()) + mark;
    folder("facetoface-online-" + pid + "-aB3dE5", {"a_sprita.pi1", "a_ringen.pi1"});
    folder("facetoface-online-" + pid + "-fG7hI9", {"a_ringen.pi1", "notes.txt"}); // not only ours
    folder("facetoface-online-" + alive + "-jK1lM2", {"a_sprita.pi1", "a_ringen.pi1"});
    folder("facetoface-online-nN3oP4", {"a_sprita.pi1"}); // of an older game: whose, it does not say
    folder("facetoface-online-" + std::to_string(gone) + "-0badf00d-qR5sT6", {"a_sprita.pi1"}); // elsewhere's
    RoomServer server;
    ASSERT_NO_FATAL_FAILURE(seatBothWithSecondsTmp(server));
    ASSERT_TRUE(XSession::waitUntil(15, [&] { return !second.trace().empty(); })) << second.game->err();
    const std::vector<std::string> left = leftInSecondsTmp();
    const std::string own = "facetoface-online-" + std::to_string(second.game->pid()) + mark + "-";
    EXPECT_EQ(left.size(), 5u) << ::testing::PrintToString(left);
    EXPECT_EQ(
        std::count_if(left.begin(), left.end(), [&](const std::string& n) { return n.starts_with(own); }), 1)
        << "seat 2's own folder, named by its process: " << ::testing::PrintToString(left);
    EXPECT_FALSE(std::filesystem::exists(tmp + "facetoface-online-" + pid + "-aB3dE5"));
    EXPECT_TRUE(std::filesystem::exists(tmp + "facetoface-online-" + alive + "-jK1lM2/a_sprita.pi1"));
    EXPECT_TRUE(std::filesystem::exists(tmp + "facetoface-online-nN3oP4/a_sprita.pi1"));
    EXPECT_TRUE(std::filesystem::exists(tmp + "facetoface-online-" + pid + "-fG7hI9/notes.txt"));
    escapeFrom(first);
}

// Seat 2 stopped for 12 s: seat 1 has waited for it and says so, seat 2 is told that it was the one
// that did not run, and seat 1's counts hold the wait that waited.
TEST_F(OnlineWindows, ASeatStoppedUntilItsPartnerGaveUpIsToldItWasItself) {
    // A server that keeps no seat for a player silent too long.
    RoomServer server({"--reconnect-ms", "0"});
    seatBoth(server, {"FACETOFACE_HOST_STATS=1"}, {"TMPDIR=" + secondsTmp.path()});
    second.game->signal(SIGSTOP);
    EXPECT_EQ(first.game->wait(15), 69) << first.game->err();
    EXPECT_TRUE(first.game->err().find("your partner has not answered for 10 seconds") != std::string::npos ||
                first.game->err().find("the connection to your partner was lost") != std::string::npos)
        << first.game->err();
    EXPECT_GE(onlineCounts(first.game->err()).stalled, 1) << first.game->err();
    testing_support::sleepSeconds(2);
    second.game->signal(SIGCONT);
    EXPECT_EQ(second.game->wait(15), 69) << second.game->err();
    const std::regex says("facetoface: this game did not run for 1[0-9] seconds \\(was it stopped\\?\\), and "
                          "your partner's stopped waiting for it; the game ends\n");
    EXPECT_TRUE(std::regex_search(second.game->err(), says)) << second.game->err();
    EXPECT_EQ(leftInSecondsTmp(), std::vector<std::string>{});
}

// What the rollback host counted, from the end of a window's counts line.
struct RollbackCounts {
    int delay = -1, guessed = -1, rollbacks = -1, longest = -1;
};

RollbackCounts rollbackCounts(const std::string& err) {
    std::smatch m;
    static const std::regex counts("; input delay ([0-9]+); ([0-9]+) guessed, ([0-9]+) rollbacks \\([0-9]+ "
                                   "waits run again, longest ([0-9]+)\\)");
    RollbackCounts c;
    if (std::regex_search(err, m, counts))
        c = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
    return c;
}

// Two players at two machines: the maker's window on this test's display, the partner's on a display of
// its own, so that each holds its keys while the other holds theirs.
class OnlineWindowsApart : public OnlineWindows {
  protected:
    std::unique_ptr<XSession> other;

    // Runs f with DISPLAY at the partner's display, for the X tools and the window started in it.
    template <class F> auto onPartnersDisplay(F f) {
        setenv("DISPLAY", other->display().c_str(), 1);
        struct Back {
            const XSession& x;
            ~Back() { setenv("DISPLAY", x.display().c_str(), 1); }
        } back{x};
        return f();
    }

    // The maker makes a room of the server, and the partner joins it by its code, through the port given
    // (a proxy's) or the server's own; env holds for both windows.
    void seatApart(const RoomServer& server, const std::vector<std::string>& env, uint16_t port = 0) {
        other = std::make_unique<XSession>();
        setenv("DISPLAY", x.display().c_str(), 1);
        for (const std::string& e : env)
            setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
        first = start(maker.dir.path(), server.url);
        const std::regex link("^http://127\\.0\\.0\\.1:([0-9]+)/\\?room=([a-z2-9]{12})\n");
        std::smatch m;
        std::string out;
        ASSERT_TRUE(XSession::waitUntil(10, [&] {
            out = first.game->out();
            return std::regex_search(out, m, link);
        })) << out;
        const std::string joined =
            "http://127.0.0.1:" + (port ? std::to_string(port) : m[1].str()) + "/?room=" + m[2].str();
        second = onPartnersDisplay([&] { return start(empty.path(), joined); });
        for (const std::string& e : env)
            unsetenv(e.substr(0, e.find('=')).c_str());
        for (Seat* s : {&first, &second})
            ASSERT_TRUE(XSession::waitUntil(15, [&] { return !s->trace().empty(); })) << s->game->err();
    }

    // Both hold their keys at once until the condition holds of the maker's trace; what went wrong if not.
    template <class F>
    ::testing::AssertionResult holdBoth(const std::vector<std::string>& firstKeys,
                                        const std::vector<std::string>& secondKeys, F done,
                                        double timeout_s) {
        if (!x.activate(first.window) || !onPartnersDisplay([&] { return other->activate(second.window); }))
            return ::testing::AssertionFailure() << "a window could not be given the keyboard";
        if (!firstKeys.empty()) x.keys("keydown", firstKeys);
        onPartnersDisplay([&] { return other->keys("keydown", secondKeys); });
        const bool reached = XSession::waitUntil(timeout_s, [&] { return done(lastState(first.trace())); });
        if (!firstKeys.empty()) x.keys("keyup", firstKeys);
        onPartnersDisplay([&] { return other->keys("keyup", secondKeys); });
        if (reached) return ::testing::AssertionSuccess();
        const std::string trace = first.trace();
        const size_t last = trace.rfind('\n', trace.size() > 1 ? trace.size() - 2 : 0);
        return ::testing::AssertionFailure() << "not reached; the maker's trace ends "
                                             << trace.substr(last == std::string::npos ? 0 : last + 1)
                                             << first.game->err() << second.game->err();
    }

    // The maker walks right along the top row while the partner's figure goes up the passage, the maker
    // only a third of the way: a figure that comes to the top of the passage with the maker's already
    // beside it is stopped before it can turn, and the two would never stand face to face. The partner's
    // figure then goes on up alone and left to meet the maker's, both walking again; then each steers
    // the other's figure, both at once, the arrows taking the maker's back left and the letters the
    // partner's on to the right.
    void walkBothAtOnce() {
        ASSERT_TRUE(holdBoth(
            {"d"}, {"Up"},
            [](const TraceState& t) { return t.firstX >= 100 || t.secondY == 10 || t.arrangement == 1; },
            15));
        ASSERT_TRUE(holdBoth(
            {}, {"Up"}, [](const TraceState& t) { return t.secondY == 10 || t.arrangement == 1; }, 15));
        ASSERT_TRUE(holdBoth(
            {"d"}, {"Left"}, [](const TraceState& t) { return t.arrangement == 1; }, 15));
        ASSERT_TRUE(holdBoth(
            {"d"}, {"Left"}, [](const TraceState& t) { return t.secondX >= 150; }, 15));
    }
};

// A round trip of 140 to 280 ms, which lockstep would have covered with an input delay of 5 or more: two
// seats that both roll back are given 1, their own figures answer at once, and the partner's late keys
// are put right by rollbacks, so that both end with one game.
TEST_F(OnlineWindowsApart, BothWalkingAtOnceThroughASlowJitteryRelayPlayOneGameThatBothRecordingsReplay) {
    RoomServer server({"--relay-delay", "100+-40"});
    ASSERT_NO_FATAL_FAILURE(seatApart(server, {"FACETOFACE_HOST_STATS=1"}));
    for (const Seat* s : {&first, &second})
        EXPECT_NE(s->game->out().find(" ms, input delay 1 (20 ms)\n"), std::string::npos) << s->game->out();
    EXPECT_NE(windowName(first).find("input delay 1"), std::string::npos) << windowName(first);
    walkBothAtOnce();
    escapeFrom(first);
    expectTheSameGameEverywhere();
    EXPECT_NE(first.trace().find("\"wait\":1000000"), std::string::npos) << "the figures met";
    for (const Seat* s : {&first, &second}) {
        const RollbackCounts c = rollbackCounts(s->game->err());
        EXPECT_EQ(c.delay, 1) << s->game->err();
        // Every press and release of the partner's came after the wait it went to had been run on a guess.
        EXPECT_GE(c.rollbacks, 2) << s->game->err();
        EXPECT_LE(c.longest, 8) << s->game->err();
    }
}

TEST_F(OnlineWindowsApart, BothWalkingAtOnceThroughACutAndAJitteryRelayPlayOneGame) {
    RoomServer server({"--relay-delay", "100+-40"});
    const uint16_t serverPort =
        static_cast<uint16_t>(std::stoi(server.url.substr(server.url.rfind(':') + 1)));
    testing_support::CuttingProxy proxy(serverPort);
    ASSERT_NO_FATAL_FAILURE(seatApart(server, {}, proxy.port()));
    ASSERT_TRUE(holdBoth(
        {"d"}, {"Up"}, [](const TraceState& t) { return t.secondY <= 120; }, 15));
    proxy.cut(std::chrono::seconds(2));
    // Both walk on into the cut: each runs a little way ahead on its guesses, then waits for the other.
    ASSERT_TRUE(x.activate(first.window));
    x.keys("keydown", {"d"});
    onPartnersDisplay([&] { return other->keys("keydown", {"Up"}); });
    EXPECT_TRUE(XSession::waitUntil(5, [&] {
        return windowName(first).find("waiting for your partner") != std::string::npos;
    })) << windowName(first);
    testing_support::sleepSeconds(1);
    x.keys("keyup", {"d"});
    onPartnersDisplay([&] { return other->keys("keyup", {"Up"}); });
    EXPECT_TRUE(
        XSession::waitUntil(15, [&] { return windowName(first).find("round trip") != std::string::npos; }))
        << windowName(first) << first.game->err() << second.game->err();
    EXPECT_GE(proxy.accepted(), 2);
    walkBothAtOnce();
    ASSERT_NO_FATAL_FAILURE(escapeFrom(first));
    expectTheSameGameEverywhere();
}

// The test build's guesses of the partner's keys are wrong at random, a press or a release every few
// waits: every such wait is put back and run again, and the game still ends the same on both sides.
TEST_F(OnlineWindowsApart, GuessesMadeWrongAtRandomStillEndInOneGame) {
    if (!FTF_TEST_HOOKS_BUILT) GTEST_SKIP() << "facetoface is built without its test hooks";
    RoomServer server({"--relay-delay", "50+-20"});
    ASSERT_NO_FATAL_FAILURE(
        seatApart(server, {"FACETOFACE_HOST_STATS=1", "FACETOFACE_TEST_WRONG_GUESSES=7"}));
    walkBothAtOnce();
    escapeFrom(first);
    expectTheSameGameEverywhere();
    for (const Seat* s : {&first, &second}) {
        const RollbackCounts c = rollbackCounts(s->game->err());
        EXPECT_GT(c.guessed, 100) << s->game->err();
        EXPECT_GT(c.rollbacks * 8, c.guessed) << s->game->err();
    }
}

// A seat that begins six waits after its partner leaves the partner running ahead, guessing six waits
// more than the trip needs: the partner lengthens its waits a little until it is level, and the late seat
// never does. The game stays one.
TEST_F(OnlineWindows, TheSeatThatRunsAheadSlowsUntilItIsLevel) {
    if (!FTF_TEST_HOOKS_BUILT) GTEST_SKIP() << "facetoface is built without its test hooks";
    RoomServer server;
    seatBoth(server, {"FACETOFACE_HOST_STATS=1"}, {"FACETOFACE_TEST_START_LATE_MS=120"});
    testing_support::sleepSeconds(6);
    walkToAMeetingAndOn();
    escapeFrom(first);
    expectTheSameGameEverywhere();
    const auto slowed = [](const std::string& err) {
        std::smatch m;
        static const std::regex counts("([0-9]+) slowed");
        return std::regex_search(err, m, counts) ? std::stoi(m[1]) : -1;
    };
    // At 4 % longer a wait makes up 0.8 ms: five waits' worth takes some 125 waits, of the 400 or more
    // played.
    const int waits = onlineCounts(first.game->err()).waits;
    EXPECT_GT(slowed(first.game->err()), 50) << first.game->err();
    EXPECT_LT(slowed(first.game->err()), waits * 3 / 4) << first.game->err();
    EXPECT_EQ(slowed(second.game->err()), 0) << second.game->err();
}

// Allowed two waits ahead of what both have confirmed, seats whose partner's keys come 30 to 70 ms late
// wait for them often, and still play one game.
TEST_F(OnlineWindows, ARelaySlowerThanASeatMayRunAheadStallsTheGameWhichGoesOnTheSame) {
    RoomServer server({"--relay-delay", "50+-20"});
    windowArgs = {"--max-ahead", "2"};
    seatBoth(server, {"FACETOFACE_HOST_STATS=1"});
    walkToAMeetingAndOn();
    escapeFrom(first);
    expectTheSameGameEverywhere();
    for (const Seat* s : {&first, &second}) {
        EXPECT_GT(onlineCounts(s->game->err()).stalled, 10) << s->game->err();
        EXPECT_LE(rollbackCounts(s->game->err()).longest, 2) << s->game->err();
    }
}

// A throwaway self-signed certificate for the names given (subjectAltName entries), made by openssl.
struct Certificate {
    testing_support::ScratchDir dir;
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");

    explicit Certificate(const std::string& names) {
        const auto made = testing_support::runProcess(
            {testing_support::toolOnPath("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
             "/CN=Face to Face test", "-addext", "subjectAltName=" + names},
            dir.path());
        if (made.status != 0) throw std::runtime_error("openssl made no certificate: " + made.err);
    }
};

// A port of 127.0.0.1 that nothing listens on just now.
int freePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    const bool bound = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), size) == 0 &&
                       getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0;
    if (s >= 0) close(s);
    if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
    return ntohs(a.sin_port);
}

// What a hosted server has in front of it: a proxy on 127.0.0.1 that holds the certificate and passes
// the plain connection on to the server, socat's as the reverse proxy.
struct TlsProxy {
    std::unique_ptr<Background> process;
    int port = 0;

    TlsProxy(const Certificate& certificate, const RoomServer& server) {
        const std::string target = "TCP:" + server.url.substr(server.url.find("://") + 3);
        // Another program may take the free port before socat does: then it gives up, and another is tried.
        for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
            const int tried = freePort();
            process = std::make_unique<Background>(
                std::vector<std::string>{testing_support::toolOnPath("socat"), "-d", "-d",
                                         "OPENSSL-LISTEN:" + std::to_string(tried) +
                                             ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                                             certificate.cert + ",key=" + certificate.key,
                                         target},
                certificate.dir.path());
            const std::string listening = "listening on AF=2 127.0.0.1:" + std::to_string(tried);
            XSession::waitUntil(10, [&] { return process->err().find(listening) != std::string::npos; });
            if (process->running() && process->err().find(listening) != std::string::npos) port = tried;
        }
        if (port == 0) throw std::runtime_error("socat did not listen: " + process->err());
    }

    std::string url(const std::string& host) const { return "wss://" + host + ":" + std::to_string(port); }
};

TEST_F(OnlineWindows, TwoWindowsMeetOverTlsThroughAProxyTrustingItsCertificate) {
    RoomServer server;
    const Certificate certificate("DNS:localhost,IP:127.0.0.1");
    const TlsProxy proxy(certificate, server);
    // Trusted as a player trusts a certificate of their own, and never by looking away from it.
    seatBoth(proxy.url("localhost"), {"SSL_CERT_FILE=" + certificate.cert});
    EXPECT_NE(first.game->out().find("https://localhost:" + std::to_string(proxy.port) + "/?room="),
              std::string::npos)
        << first.game->out();
    walkToAMeetingAndOn();
    escapeFrom(first);
    expectTheSameGameEverywhere();
}

struct Refusal {
    const char* name;
    const char* certified; // the names the server's certificate is for
    bool trusted;          // the player trusts it; else only the system's authorities count
    const char* host;      // the host the window is pointed at
    const char* reason;    // what the refusal says is wrong with the certificate
};

class OnlineCertificates : public OnlineWindows, public ::testing::WithParamInterface<Refusal> {};

TEST_P(OnlineCertificates, AreRefusedWithTheirReasonBeforeTheGame) {
    const Refusal& r = GetParam();
    RoomServer server;
    const Certificate certificate(r.certified);
    const TlsProxy proxy(certificate, server);
    unsetenv("SSL_CERT_DIR");
    if (r.trusted)
        setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
    const auto began = std::chrono::steady_clock::now();
    Background game(
        {testing_support::builtProgram("programs/window/facetoface"), "--online", proxy.url(r.host)},
        empty.path());
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(game.wait(20), 69) << game.err();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 12.0);
    const std::string says = std::string("facetoface: cannot reach the server: no secure connection to ") +
                             r.host + ":" + std::to_string(proxy.port) +
                             ": the server's certificate is refused (";
    EXPECT_NE(game.err().find(says), std::string::npos) << game.err();
    EXPECT_NE(game.err().find(std::string(r.reason) + ")\n"), std::string::npos) << game.err();
    EXPECT_EQ(game.out(), "") << "no room may be made";
}

INSTANTIATE_TEST_SUITE_P(Online, OnlineCertificates,
                         ::testing::Values(Refusal{"NotTrusted", "DNS:localhost,IP:127.0.0.1", false,
                                                   "localhost", "signed certificate"},
                                           Refusal{"ForAnotherName", "DNS:elsewhere.example", true,
                                                   "localhost", "hostname mismatch"},
                                           Refusal{"ForAnotherAddress", "DNS:localhost", true, "127.0.0.1",
                                                   "IP address mismatch"}),
                         testing_support::caseName);

TEST_F(OnlineWindows, ASecureAddressForAServerWithoutTlsIsRefusedSayingSo) {
    RoomServer server;
    const std::string secure = "wss://" + server.url.substr(server.url.find("://") + 3);
    Background game({testing_support::builtProgram("programs/window/facetoface"), "--online", secure},
                    empty.path());
    EXPECT_EQ(game.wait(20), 69) << game.err();
    EXPECT_NE(game.err().find("facetoface: cannot reach the server: no secure connection to " +
                              server.url.substr(server.url.find("://") + 3) +
                              ": the server does not speak TLS there"),
              std::string::npos)
        << game.err();
    EXPECT_EQ(game.out(), "");
}

} // namespace
