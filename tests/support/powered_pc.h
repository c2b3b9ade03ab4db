// The tests' one fixture of the machine: a freshly powered PC on the script host's virtual clock, with
// keyboard bytes given in advance. The run-time's start-up is the one reset: the PC, the run-time and the
// machine support come back as a fresh process has them, though the process keeps them across tests.
// Also the bytes of a vector as the table holds them, and a frame pattern in which every pixel is non-zero
// and tells where it came from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "keyboard.h"
#include "pc.h"
#include "run_time.h"
#include "script_host.h"
#include "tick.h"

class PoweredPc : public ::testing::Test {
  protected:
    void SetUp() override { powerOn({}); }

    // Powers the PC on anew, on a script host with these events and a heap of heap_bytes.
    void powerOn(std::vector<host::ScriptEvent> events, uint32_t heap_bytes = defaultHeap_bytes) {
        host_ = std::make_unique<host::ScriptHost>(std::move(events));
        startRunTime(*host_, heap_bytes);
    }

    // Keyboard bytes arriving step_us apart, the first at first_us.
    static std::vector<host::ScriptEvent> bytesFrom(uint64_t first_us, uint64_t step_us,
                                                    const std::vector<uint8_t>& bytes) {
        std::vector<host::ScriptEvent> events;
        for (size_t i = 0; i < bytes.size(); ++i)
            events.push_back(
                host::ScriptEvent{first_us + i * step_us, host::ScriptEvent::Byte, bytes[i], {}});
        return events;
    }

    host::ScriptHost& host() { return *host_; }
    uint64_t now_us() { return host_->now_us(); }

    std::unique_ptr<host::ScriptHost> host_;
};

inline std::vector<uint8_t> vectorBytes(uint8_t number) {
    return std::vector<uint8_t>(vectorTable + 4 * number, vectorTable + 4 * number + 4);
}

inline std::vector<uint8_t> farPointerBytes(FarPointer p) {
    return {static_cast<uint8_t>(p.offset), static_cast<uint8_t>(p.offset >> 8),
            static_cast<uint8_t>(p.segment), static_cast<uint8_t>(p.segment >> 8)};
}

inline uint8_t framePattern(uint32_t index) {
    return static_cast<uint8_t>(index % 251 + 1);
}

inline void fillFrame(uint8_t* surface) {
    for (uint32_t i = 0; i < 64000; ++i)
        surface[i] = framePattern(i);
}
