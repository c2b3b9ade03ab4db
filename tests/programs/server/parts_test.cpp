// The server's parts that need no network, by table: the command line, which file a request names, the
// control messages, the start's arithmetic and the guard against room-code guessers.
#include <gtest/gtest.h>
#include <set>

#include "control.h"
#include "guesses.h"
#include "options.h"
#include "page_files.h"
#include "support.h"

namespace {

using server::PagePath;
using Args = std::vector<std::string_view>;

// Calls the server's functions directly in the test's own process and compares what they return
// with written-out expectations. The tests share no state. Parsing a command line yields an
// action, the options and an error text, so one call shows whether the server would run, print
// something or complain. Request paths and control messages are tables in which every row becomes
// a test of its own. The guard against guessing is given the time as an argument, so minutes of
// waiting pass without any sleeping.
TEST(CommandLine, ListensWhereToldAndTakesEveryLimit) {
    auto parsed = server::parseCommandLine(Args{});
    EXPECT_EQ(parsed.action, server::ParsedCommandLine::Action::Run);
    EXPECT_EQ(parsed.options.listenAddress, "127.0.0.1");
    EXPECT_EQ(parsed.options.listenPort, 8080);
    EXPECT_FALSE(parsed.options.pageGiven);
    // Values are taken both as the next argument and after an equals sign. The brackets round an
    // IPv6 address only set it off from the port and are gone from the result; 50+-20 is a delay
    // of 50 ms with a jitter of 20.
    parsed = server::parseCommandLine(Args{"--listen", "[::1]:0", "--page=/srv/page", "--relay-delay",
                                           "50+-20", "--max-rooms", "3", "--silence-ms=250"});
    ASSERT_EQ(parsed.action, server::ParsedCommandLine::Action::Run) << parsed.error;
    EXPECT_EQ(parsed.options.listenAddress, "::1");
    EXPECT_EQ(parsed.options.listenPort, 0);
    EXPECT_EQ(parsed.options.page, "/srv/page");
    EXPECT_EQ(parsed.options.relayDelay.delay_ms, 50u);
    EXPECT_EQ(parsed.options.relayDelay.jitter_ms, 20u);
    EXPECT_EQ(parsed.options.limits.rooms, 3u);
    EXPECT_EQ(parsed.options.limits.silence_ms, 250u);
    // Help is the outcome even though another option was read before it.
    EXPECT_EQ(server::parseCommandLine(Args{"--page", "x", "--help"}).action,
              server::ParsedCommandLine::Action::Help);
    EXPECT_EQ(server::parseCommandLine(Args{"--version"}).action, server::ParsedCommandLine::Action::Version);
    // Every limit the usage names is an option that takes a number.
    std::string usage = server::usage();
    int limits = 0;
    // at stands on the line break before an option; three characters on, past the break and two
    // spaces, is its first dash. With a break at 100 and the next at 140, the line is the 37
    // characters from 103.
    for (size_t at = usage.find("\n  --"); at != std::string::npos; at = usage.find("\n  --", at + 1)) {
        std::string line = usage.substr(at + 3, usage.find('\n', at + 1) - at - 3);
        // Options whose placeholder is not a bare N take something other than a number and are
        // passed over.
        if (line.find(" N ") == std::string::npos) continue;
        std::string option = line.substr(0, line.find(' '));
        ++limits;
        auto withLimit = server::parseCommandLine(Args{option, "7"});
        EXPECT_EQ(withLimit.action, server::ParsedCommandLine::Action::Run)
            << option << ": " << withLimit.error;
    }
    // Adding or removing a numeric option means changing this number. It also keeps the loop
    // honest: had the layout of the usage text changed, it might find nothing and pass.
    EXPECT_EQ(limits, 19);
}

TEST(CommandLine, RefusesWhatItCannotUse) {
    // Several rows sit just past a limit: 65536 is one more than the highest port, 4294967296 one
    // more than 32 bits can hold, and a jitter of 60 on a delay of 50 could make the wait
    // negative. A host name is refused where an address is wanted, and an IPv6 address needs its
    // brackets.
    for (Args bad : std::vector<Args>{{"--listen"},
                                      {"--listen", "8080"},
                                      {"--listen", "localhost:8080"},
                                      {"--listen", "::1:8080"},
                                      {"--listen", "127.0.0.1:65536"},
                                      {"--listen", "127.0.0.1:"},
                                      {"--listen", "1.2.3:80"},
                                      {"--page"},
                                      {"--page", ""},
                                      {"--relay-delay", "50+-60"},
                                      {"--relay-delay", "-5"},
                                      {"--relay-delay", "50+20"},
                                      {"--relay-delay", "99999999"},
                                      {"--max-rooms", "0"},
                                      {"--max-rooms", "many"},
                                      {"--max-rooms", "4294967296"},
                                      {"--max-rooms"},
                                      {"--help=yes"},
                                      {"--frobnicate"},
                                      {"stray"}}) {
        auto parsed = server::parseCommandLine(bad);
        EXPECT_EQ(parsed.action, server::ParsedCommandLine::Action::Usage)
            << bad[0] << (bad.size() > 1 ? bad[1] : "");
        EXPECT_FALSE(parsed.error.empty());
    }
    // Worded as the other programs word them.
    EXPECT_EQ(server::parseCommandLine({"--frobnicate"}).error, "unknown option --frobnicate");
    EXPECT_EQ(server::parseCommandLine({"stray"}).error, "unexpected argument \"stray\"");
}

TEST(CommandLine, ARoomPrefixIsOneToEightCharactersOfTheCodes) {
    for (const char* good : {"q", "s2", "abcdefgh", "z9"}) {
        auto parsed = server::parseCommandLine({"--room-prefix", good});
        EXPECT_EQ(parsed.action, server::ParsedCommandLine::Action::Run) << good << ": " << parsed.error;
        EXPECT_EQ(parsed.options.roomPrefix, good);
    }
    // The letters l and o and the digit 1 are not in the alphabet of the codes, nor are capitals,
    // and nine characters are one too many. An empty prefix is refused when given, though leaving
    // the option out means just that.
    for (const char* bad : {"", "Q", "l", "o", "q1", "abcdefghi", "q-", "q "}) {
        auto parsed = server::parseCommandLine({"--room-prefix", bad});
        EXPECT_EQ(parsed.action, server::ParsedCommandLine::Action::Usage) << bad;
        EXPECT_NE(parsed.error.find("--room-prefix"), std::string::npos) << parsed.error;
    }
    EXPECT_EQ(server::parseCommandLine({}).options.roomPrefix, "");
}

// One row of the table: name becomes part of the test's name, and relative counts only where the
// outcome is File.
struct PathCase {
    const char* name;
    const char* target;
    PagePath::Outcome outcome;
    const char* relative;
};

class RequestPaths : public testing::TestWithParam<PathCase> {};

TEST_P(RequestPaths, NameAPlainFileBelowThePageOrNothing) {
    const PathCase& c = GetParam();
    PagePath path = server::pagePath(c.target);
    EXPECT_EQ(path.outcome, c.outcome) << c.target;
    // A refused target has no path worth comparing, so the empty strings in those rows are not
    // checked.
    if (c.outcome == PagePath::Outcome::File) {
        EXPECT_EQ(path.relative, c.relative);
    }
}

constexpr auto File = PagePath::Outcome::File;
constexpr auto NotFound = PagePath::Outcome::NotFound;
constexpr auto BadRequest = PagePath::Outcome::BadRequest;

// Escapes are decoded before the path is judged, so %2e%2e fares like two plain dots, while %2E
// inside a name is harmless. An encoded slash is refused even where the result would lie inside
// the page, as in /sub%2Findex.html. BadRequest is for targets that cannot be read at all, with a
// broken escape or no leading slash; what can be read but is not allowed looks like a missing
// file.
INSTANTIATE_TEST_SUITE_P(Page, RequestPaths,
                         testing::Values(PathCase{"Root", "/", File, "index.html"},
                                         PathCase{"RootWithQuery", "/?room=abcdefghijkm", File, "index.html"},
                                         PathCase{"File", "/facetoface.wasm", File, "facetoface.wasm"},
                                         PathCase{"Folder", "/sub/", File, "sub/index.html"},
                                         PathCase{"Encoded", "/a%20b.js", File, "a b.js"},
                                         PathCase{"EncodedDotInName", "/page%2Ecss", File, "page.css"},
                                         PathCase{"Fragment", "/index.html#x", File, "index.html"},
                                         PathCase{"Parent", "/../secret", NotFound, ""},
                                         PathCase{"ParentInside", "/sub/../../secret", NotFound, ""},
                                         PathCase{"EncodedParent", "/%2e%2e/secret", NotFound, ""},
                                         PathCase{"HalfEncodedParent", "/.%2E/secret", NotFound, ""},
                                         PathCase{"EncodedSlash", "/..%2fsecret", NotFound, ""},
                                         PathCase{"EncodedSlashInName", "/sub%2Findex.html", NotFound, ""},
                                         PathCase{"Backslash", "/..\\secret", NotFound, ""},
                                         PathCase{"EncodedBackslash", "/..%5csecret", NotFound, ""},
                                         PathCase{"Nul", "/index.html%00.png", NotFound, ""},
                                         PathCase{"ControlCharacter", "/index%0a.html", NotFound, ""},
                                         PathCase{"Dot", "/./index.html", NotFound, ""},
                                         PathCase{"Hidden", "/.git/config", NotFound, ""},
                                         PathCase{"DoubleSlash", "//etc/passwd", NotFound, ""},
                                         PathCase{"BadEscape", "/index%zz.html", BadRequest, ""},
                                         PathCase{"CutEscape", "/index%2", BadRequest, ""},
                                         PathCase{"AbsoluteForm", "http://example.com/", BadRequest, ""},
                                         PathCase{"Asterisk", "*", BadRequest, ""}),
                         testing_support::caseName);

TEST(Page, ContentTypesByEnding) {
    EXPECT_EQ(server::contentType("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(server::contentType("facetoface.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(server::contentType("facetoface.wasm"), "application/wasm");
    EXPECT_EQ(server::contentType("manifest.webmanifest"), "application/manifest+json");
    EXPECT_EQ(server::contentType("icons/icon-192.png"), "image/png");
    // An ending without a type of its own here goes out as plain bytes.
    EXPECT_EQ(server::contentType("a_sprita.pi1"), "application/octet-stream");
}

// valid says whether the parser should accept the text at all; the values it reads are checked in
// a separate test.
struct JsonCase {
    const char* name;
    const char* text;
    bool valid;
};

class ControlMessages : public testing::TestWithParam<JsonCase> {};

TEST_P(ControlMessages, AreFlatJsonObjects) {
    EXPECT_EQ(server::parseFlatObject(GetParam().text).has_value(), GetParam().valid) << GetParam().text;
}

// Raw literals hand the backslashes to the parser untouched; the rows that need a real line break
// or control byte use ordinary ones. A repeated key is refused, so no question arises of which
// value wins. Half of a surrogate pair is refused, while the whole pair in the Escapes row is
// fine.
INSTANTIATE_TEST_SUITE_P(
    Json, ControlMessages,
    testing::Values(
        JsonCase{"Hello", R"({"type":"hello","version":1})", true},
        JsonCase{"Spaced", " { \"type\" : \"pong\" , \"n\" : 9 }\n", true}, JsonCase{"Empty", "{}", true},
        JsonCase{"Literals", R"({"a":true,"b":false,"c":null,"d":-1.5e3})", true},
        JsonCase{"Escapes", R"({"a":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", true},
        JsonCase{"Nested", R"({"a":{"b":1}})", false}, JsonCase{"Array", R"({"a":[1]})", false},
        JsonCase{"Repeated", R"({"type":"hello","type":"pong"})", false},
        JsonCase{"Trailing", R"({"a":1} x)", false}, JsonCase{"TrailingComma", R"({"a":1,})", false},
        JsonCase{"LoneSurrogate", R"({"a":"\ud83d"})", false},
        JsonCase{"RawControl", "{\"a\":\"\x01\"}", false}, JsonCase{"LeadingZero", R"({"a":01})", false},
        JsonCase{"BareWord", R"({"a":yes})", false}, JsonCase{"Unterminated", R"({"a":"b)", false},
        JsonCase{"Nothing", "", false}),
    testing_support::caseName);

TEST(Json, ValuesComeOutAsWritten) {
    auto message = server::parseFlatObject(R"({"type":"hello","version":1,"room":"ab\u0063","x":null})");
    // The lines below look into the result, so the test has to stop here if there is none.
    ASSERT_TRUE(message);
    EXPECT_EQ(message->at("type").text, "hello");
    EXPECT_EQ(message->at("version").kind, server::JsonValue::Kind::Number);
    EXPECT_EQ(message->at("version").number, 1);
    EXPECT_EQ(message->at("room").text, "abc");
    // A null is kept as a value of its own kind, which sets it apart from a key that was not sent.
    EXPECT_EQ(message->at("x").kind, server::JsonValue::Kind::Null);
}

TEST(RoomCodes, AreTwelveCharactersOfTheAlphabetAndDiffer) {
    std::set<std::string> codes;
    std::array<int, 32> seen{};
    for (int i = 0; i < 2000; ++i) {
        std::string code = server::makeRoomCode();
        // Has to come before the counting below: a character outside the alphabet would make find
        // return npos, an index far beyond the array.
        ASSERT_TRUE(server::isRoomCode(code)) << code;
        codes.insert(code);
        for (char c : code)
            ++seen[server::roomCodeAlphabet.find(c)];
    }
    // The set drops repeats, so the full number means that no two codes were equal. With 32 to the
    // power of 12 possible codes, a repeat among 2,000 random ones is next to impossible.
    EXPECT_EQ(codes.size(), 2000u);
    // 24,000 characters: each of the 32 about 750 times; none far off.
    for (int count : seen) {
        // For an even draw the spread round 750 is about 27, so 200 to either side is more than
        // seven times that. Chance alone will practically not fail this.
        EXPECT_GT(count, 550);
        EXPECT_LT(count, 950);
    }
    // Eleven and thirteen characters are refused, and so are twelve when one of them is l, 0 or a
    // capital.
    for (const char* bad :
         {"", "abcdefghijk", "abcdefghijkmn", "abcdefghijkl", "ABCDEFGHIJKM", "abcdefghijk0"})
        EXPECT_FALSE(server::isRoomCode(bad)) << bad;
}

TEST(RoomCodes, TheRequestNamesItsRoomInTheFirstRoomOfItsQuery) {
    EXPECT_EQ(server::roomInTarget("/ws"), std::nullopt);
    EXPECT_EQ(server::roomInTarget("/ws?"), std::nullopt);
    // The whole name has to match: neither a longer name that begins with room nor one that ends
    // with it counts.
    EXPECT_EQ(server::roomInTarget("/ws?roomy=q2&aroom=q3"), std::nullopt);
    EXPECT_EQ(server::roomInTarget("/ws?room=q2"), "q2");
    EXPECT_EQ(server::roomInTarget("/ws?v=1&room=q2&room=q3"), "q2");
    EXPECT_EQ(server::roomInTarget("/ws?room=q2&"), "q2");
    // A room that is named but empty differs from none named, which gives nullopt. The empty
    // pieces between the ampersands are skipped.
    EXPECT_EQ(server::roomInTarget("/ws?&&room="), "");
}

TEST(Start, DelayCoversHalfTheRoundTripAndAMargin) {
    struct Case {
        int64_t seat1_us, seat2_us;
        int64_t tenths;
        int delay;
    };
    // The two round trips are added and rounded up to tenths of a millisecond, giving R. The delay
    // is the smallest number of 20 ms waits that exceeds R/2 + 10 ms, with 25 as the most. For R =
    // 139.0 that is 79.5, so 4 waits; for 140.0 it is exactly 80, so 5. The last row would need 51
    // and is held at 25.
    for (Case c :
         std::vector<Case>{{0, 0, 0, 1},
                           {250, 301, 6, 1}, // 0.551 ms rounded up to 0.6
                           {100, 100, 2, 1},
                           {9'900, 10'000, 199, 1}, // R/2 + 10 = 19.95 ms: one wait of 20 covers it
                           {9'999, 10'000, 200, 2}, // rounded up to 20.0 ms, which 20 does not exceed
                           {69'000, 70'000, 1'390, 4},
                           {70'000, 70'000, 1'400, 5},
                           {480'000, 480'000, 9'600, 25},
                           {1'000'000, 1'000'000, 20'000, 25}}) {
        server::Start start = server::startFor(c.seat1_us, c.seat2_us);
        EXPECT_EQ(start.rtt_tenths_ms, c.tenths) << c.seat1_us << " + " << c.seat2_us;
        EXPECT_EQ(start.delay, c.delay) << c.seat1_us << " + " << c.seat2_us;
    }
    // The value at rank 0.95 times the count, rounded up, in sorted order: for ten values 9.5
    // becomes the tenth, for twenty it is the nineteenth. The input need not be sorted.
    EXPECT_EQ(server::percentile95_us({5, 1, 9, 3, 7, 2, 8, 4, 6, 10}), 10);
    EXPECT_EQ(server::percentile95_us(std::vector<int64_t>(19, 1)), 1);
    std::vector<int64_t> twenty{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(server::percentile95_us(twenty), 19);
    // 550 microseconds are 0.55 ms, rounded up to 0.6 as in the table; the countdown is passed
    // through as given.
    EXPECT_EQ(server::startMessage(server::startFor(550, 0), 3000),
              R"({"type":"start","delay":1,"rtt_ms":0.6,"countdown_ms":3000})");
}

TEST(Guesses, AreFreeThenSlowedOneAtATimeThenRefusedUntilForgotten) {
    server::Limits limits;
    limits.freeGuesses = 2;
    limits.guessPause_ms = 100;
    limits.guessPauseMax_ms = 350;
    limits.guessesBeforeRefusal = 6;
    limits.guessMemory_ms = 60'000;
    server::GuessGuard guard(limits);
    using std::chrono::milliseconds;
    // An invented time that the test moves on by hand.
    auto t0 = server::GuessGuard::Clock::time_point{} + std::chrono::hours(1);
    auto now = t0;
    std::vector<int64_t> waits_ms;
    for (int miss = 0; miss < 6; ++miss) {
        auto decision = guard.join("127.0.0.2", now);
        ASSERT_FALSE(decision.refused) << miss;
        waits_ms.push_back(std::chrono::duration_cast<milliseconds>(decision.answerAt - now).count());
        // Jumps to the moment the answer is due, so every wait is measured from the end of the one
        // before.
        now = decision.answerAt;
        // The true reports a wrong code; only such answers count against the address.
        guard.answered("127.0.0.2", true, now);
    }
    // Two free guesses, then 100 ms, doubled to 200. The next doubling would give 400 and is held
    // at the maximum of 350, as is the one after it.
    EXPECT_EQ(waits_ms, (std::vector<int64_t>{0, 0, 100, 200, 350, 350}));
    auto refused = guard.join("127.0.0.2", now);
    EXPECT_TRUE(refused.refused);
    // Set for the first refusal only, so a caller can tell the start of a refusal from its
    // continuation.
    EXPECT_TRUE(refused.newlyRefused);
    EXPECT_FALSE(guard.join("127.0.0.2", now + milliseconds(59'000)).newlyRefused); // still refused ...
    // This try comes 59 s after the last one, inside the memory of 60 s. Had the time been counted
    // from the first refusal, 118 s would have been enough to be let in again.
    EXPECT_TRUE(guard.join("127.0.0.2", now + milliseconds(118'000)).refused);      // ... trying kept it so
    // Another address is not slowed, and a right code costs nothing.
    auto other = guard.join("127.0.0.3", now);
    EXPECT_FALSE(other.refused);
    EXPECT_EQ(other.answerAt, now);
    guard.answered("127.0.0.3", false, now);
    // A minute without trying, and all is forgotten.
    now += milliseconds(118'000 + 60'000);
    guard.forget(now);
    EXPECT_EQ(guard.addresses(), 0u);
    EXPECT_EQ(guard.join("127.0.0.2", now).answerAt, now);
}

TEST(Guesses, ManyAtOnceAreAnsweredOneAfterAnother) {
    server::Limits limits;
    limits.freeGuesses = 1;
    limits.guessPause_ms = 100;
    // With the maximum equal to the first pause nothing can double, and the gaps stay even.
    limits.guessPauseMax_ms = 100;
    server::GuessGuard guard(limits);
    auto now = server::GuessGuard::Clock::time_point{} + std::chrono::hours(1);
    std::vector<int64_t> at_ms;
    // All five ask at the same moment and none is reported as answered in between. So join itself
    // must set aside the time for its answer, or guesses sent in parallel would share one wait.
    // The address is only a text key, here a whole IPv6 network.
    for (int i = 0; i < 5; ++i)
        at_ms.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(guard.join("fd00::/64", now).answerAt - now)
                .count());
    EXPECT_EQ(at_ms, (std::vector<int64_t>{0, 100, 200, 300, 400}));
}

} // namespace
