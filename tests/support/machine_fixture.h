// The fixture of the machine's tests: a freshly powered PC on the script host's virtual clock. The
// run-time's start-up is the one reset: the machine-support data and hooks come back as they are when the
// program starts, though the process keeps them across tests.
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

namespace keys_test {

class Machine : public ::testing::Test {
  protected:
    void SetUp() override { powerOn({}); }

    void powerOn(std::vector<host::ScriptEvent> events) {
        host_ = std::make_unique<host::ScriptHost>(std::move(events));
        startRunTime(*host_, 4096);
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

} // namespace keys_test
