// A freshly powered PC on a script host, and a frame pattern in which every pixel is non-zero and tells
// where it came from.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>

#include "pc.h"
#include "run_time.h"
#include "script_host.h"

class PoweredPc : public ::testing::Test {
  protected:
    void SetUp() override { startRunTime(host); }
    host::ScriptHost host;
};

inline uint8_t framePattern(uint32_t index) {
    return static_cast<uint8_t>(index % 251 + 1);
}

inline void fillFrame(uint8_t* surface) {
    for (uint32_t i = 0; i < 64000; ++i)
        surface[i] = framePattern(i);
}
