// The script host's keyboard: bytes of one time come in one call, each with its time, a later one in the
// next call, a shot only once the bytes before it are in, and no more at once than the batch holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_host.h"

namespace {

using host::ScriptEvent;

// An event's last field is the shot's path, so a key byte leaves it empty.
ScriptEvent byteAt(uint64_t t_us, uint8_t b) {
    return ScriptEvent{t_us, ScriptEvent::Byte, b, {}};
}

struct Call {
    uint64_t deadline_us;
    std::vector<host::KeyByte> expected;
    // Where the clock must stand when the call returns: at the time of the bytes handed over, or
    // at the deadline if none came.
    uint64_t clockAfter_us;
};

// The calls run in order on one host, so each starts from the clock and the unread events the one
// before left.
void expectCalls(host::ScriptHost& h, const std::vector<Call>& calls) {
    for (size_t i = 0; i < calls.size(); ++i) {
        host::KeyBytes arrived;
        h.waitForKeyboard(calls[i].deadline_us, arrived);
        // The sizes must agree before the loop below, which indexes the expected bytes by the
        // count that arrived.
        ASSERT_EQ(arrived.size(), calls[i].expected.size()) << "call " << i;
        for (size_t k = 0; k < arrived.size(); ++k) {
            EXPECT_EQ(arrived[k].at_us, calls[i].expected[k].at_us) << "call " << i << " byte " << k;
            EXPECT_EQ(arrived[k].byte, calls[i].expected[k].byte) << "call " << i << " byte " << k;
        }
        EXPECT_EQ(h.now_us(), calls[i].clockAfter_us) << "call " << i;
    }
}

TEST(ScriptHostKeys, BytesOfOneTimeComeTogetherAndLaterOnesApart) {
    host::ScriptHost h({byteAt(5000, 0xE0), byteAt(5000, 0x48), byteAt(5000, 0x1E), byteAt(7000, 0x9E),
                        byteAt(30'000, 0x01)});
    expectCalls(h, {{10'000, {{5000, 0xE0}, {5000, 0x48}, {5000, 0x1E}}, 5000},
                    {10'000, {{7000, 0x9E}}, 7000},
                    {10'000, {}, 10'000},
                    // A byte due before the wait began comes at once, at the clock's time.
                    {40'000, {{30'000, 0x01}}, 30'000}});
}

TEST(ScriptHostKeys, ABytePastTheDeadlineWaitsAndADueOneComesWithTheNext) {
    host::ScriptHost h({byteAt(15'000, 0x11), byteAt(15'000, 0x91)});
    // At 10,000 the bytes of 15,000 are not yet due, so the first call ends empty at its deadline;
    // they stay queued and end the second at 15,000, short of its 20,000.
    expectCalls(h, {{10'000, {}, 10'000}, {20'000, {{15'000, 0x11}, {15'000, 0x91}}, 15'000}});
}

TEST(ScriptHostKeys, AShotIsTakenOnceTheBytesBeforeItAreIn) {
    struct Shots : host::ScriptObserver {
        std::vector<std::string> taken;
        bool writeShot(const host::Display&, const std::string& path, std::string&) override {
            taken.push_back(path);
            return true;
        }
    } shots;
    // All three events share the time 5000, so only the shot between the two bytes can split them
    // into two calls.
    host::ScriptHost h(
        {byteAt(5000, 0x11), ScriptEvent{5000, ScriptEvent::Shot, 0, "a.png"}, byteAt(5000, 0x91)}, &shots);
    host::KeyBytes first;
    h.waitForKeyboard(10'000, first);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_TRUE(shots.taken.empty());
    host::KeyBytes second;
    h.waitForKeyboard(10'000, second);
    EXPECT_EQ(shots.taken, std::vector<std::string>{"a.png"});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].byte, 0x91);
}

TEST(ScriptHostKeys, MoreThanABatchHoldsComesInTurns) {
    std::vector<ScriptEvent> events;
    // One time for all the events leaves the batch's room as the only reason to split them.
    for (size_t i = 0; i < host::KeyBytes::room + 6; ++i)
        events.push_back(byteAt(1000, static_cast<uint8_t>(i)));
    host::ScriptHost h(events);
    host::KeyBytes first, second;
    h.waitForKeyboard(2000, first);
    h.waitForKeyboard(2000, second);
    ASSERT_EQ(first.size(), host::KeyBytes::room);
    ASSERT_EQ(second.size(), 6u);
    EXPECT_EQ(first[0].byte, 0);
    // Each byte carries its event's index, so the sixth left over is room + 5; this holds only
    // while that sum fits in a byte.
    EXPECT_EQ(second[5].byte, host::KeyBytes::room + 5);
}

} // namespace
