// Online play's protocol against the server's protocol document (PROTOCOL.md): every
// close the server makes is one it documents, code and reason, and every documented one of the rooms'
// is there; the version, the messages' types, the frames' tags and sizes are the documented ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "protocol.h"
#include "support.h"

namespace {

std::string document() {
    static const std::string text =
        testing_support::readText(std::string(FTF_SOURCE_DIR) + "/programs/server/PROTOCOL.md");
    return text;
}

// The section of the document under the heading, its lines joined by single spaces.
std::string section(const std::string& heading) {
    const std::string text = document();
    const size_t from = text.find("\n## " + heading);
    EXPECT_NE(from, std::string::npos) << heading;
    if (from == std::string::npos) return {};
    const size_t to = text.find("\n## ", from + 1);
    return std::regex_replace(text.substr(from, to - from), std::regex("\\s+"), " ");
}

// Each documented close: its code and every reason given for it (4006 "a" / "b").
std::set<std::pair<int, std::string>> documentedCloses() {
    std::set<std::pair<int, std::string>> closes;
    const std::string text = section("Close codes");
    const std::regex entry("(\\d{4}) ((\"[^\"]*\"( / )?)+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator();
         ++it) {
        const int code = std::stoi((*it)[1]);
        const std::string reasons = (*it)[2];
        const std::regex quoted("\"([^\"]*)\"");
        for (auto r = std::sregex_iterator(reasons.begin(), reasons.end(), quoted);
             r != std::sregex_iterator(); ++r)
            closes.insert({code, (*r)[1]});
    }
    return closes;
}

// The reason as the server sends it with the limits it starts with.
std::string sentReason(const protocol::Close& close) {
    if (close.code == protocol::versionMismatch.code) return protocol::versionMismatchReason();
    if (close.code == protocol::gameTooLong.code && close.reason == protocol::gameTooLong.reason)
        return std::string(close.reason) + ", 2 hours";
    return std::string(close.reason);
}

TEST(Protocol, ClosesAreTheDocumentedOnes) {
    const std::set<std::pair<int, std::string>> documented = documentedCloses();
    ASSERT_GT(documented.size(), 20u);
    std::set<std::pair<int, std::string>> ours;
    std::set<std::string_view> names;
    for (const protocol::NamedClose& c : protocol::closes) {
        EXPECT_TRUE(names.insert(c.name).second) << c.name << " named twice";
        ours.insert({c.close.code, sentReason(c.close)});
        EXPECT_TRUE(documented.count({c.close.code, sentReason(c.close)}))
            << c.name << ": " << c.close.code << " \"" << sentReason(c.close) << "\" is not documented";
    }
    for (const auto& [code, reason] : documented) {
        if (code < 4000) continue;
        EXPECT_TRUE(ours.count({code, reason})) << code << " \"" << reason << "\" is not in protocol.h";
    }
    // The WebSocket's own that the server sends have their reasons too; 1000 goes without one.
    EXPECT_TRUE(ours.count({1001, "server shutting down"}));
    EXPECT_TRUE(ours.count({1009, "message too big"}));
    EXPECT_NE(document().find("1000 normal"), std::string::npos);
    EXPECT_EQ(protocol::normalClosure, 1000);
}

std::string tagged(uint8_t tag) {
    char text[16];
    std::snprintf(text, sizeof text, "`%c` (0x%02X)", tag, tag);
    return text;
}

std::string hex(uint32_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", n);
    return text;
}

std::string thousands(size_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

TEST(Protocol, VersionTypesTagsAndSizesAreTheDocumentedOnes) {
    using std::to_string;
    namespace p = protocol;
    // Each a phrase of the document, written from the header's constants, and the section it is in.
    const std::pair<const char*, std::string> phrases[] = {
        {"", "# Online play: the wire protocol, version " + to_string(p::version) + "\n"},
        {"Text frames", "{\"type\":\"hello\",\"version\":" + to_string(p::version) + "}"},
        {"Binary frames", "- " + tagged(p::picturesTag) + ": the pictures"},
        {"Binary frames",
         "- " + tagged(p::keysTag) + ": `K, u32 wait n, then 0.." + to_string(p::maxWaitKeys_bytes)},
        {"Binary frames", "- " + tagged(p::hashTag) + ": `H, u32 wait n, u64 hash`"},
        {"Binary frames", "Each file at most " + thousands(p::maxPicture_bytes) + " bytes"},
        {"Binary frames", "a length of 0x" + hex(p::unreadablePicture) + " means"},
        {"Binary frames", "`H` frames are exactly " + to_string(p::hashFrame_bytes) + " bytes, `T` " +
                              to_string(p::clockFrame_bytes) + " and `M` " +
                              to_string(p::summaryFrame_bytes)},
        {"Binary frames", "sent for every n that is a multiple of " + to_string(p::hashEvery_waits) + "."},
        {"Limits", "tagged `K` at most " + to_string(p::maxKeysFrame_bytes) + " bytes, `H` " +
                       to_string(p::hashFrame_bytes) + ", `P` " + thousands(p::maxPicturesFrame_bytes)},
        {"Text frames", "R / 2 + 10 (ms), at most " + to_string(p::maxDelay_waits) + "."},
        {"Limits", "is kept " + to_string(p::seatKept_ms / 1000) + " s"},
        {"Taking a seat back", "then again after " + to_string(p::firstRetry_ms / 1000.0).substr(0, 3) +
                                   " s, doubling to " + to_string(p::longestRetry_ms / 1000) + " s"},
    };
    for (const auto& [heading, phrase] : phrases) {
        const std::string text = *heading ? section(heading) : document();
        EXPECT_NE(text.find(phrase), std::string::npos)
            << "not in " << (*heading ? heading : "the document") << ": " << phrase;
    }
    // Every type the clients and the server say is one of the document's.
    namespace says = p::message;
    for (const std::string_view type :
         {says::hello, says::pong, says::seated, says::watching, says::rejoined, says::ping, says::start,
          says::partnerAway, says::partnerBack, says::partnerLeft, says::partnerLost})
        EXPECT_NE(document().find("{\"type\":\"" + std::string(type) + "\""), std::string::npos) << type;
}

} // namespace
