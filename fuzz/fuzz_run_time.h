// The run-time started inside a fuzzer: it takes SIGINT, SIGTERM and SIGHUP for the game's break, which
// in this process belong to libFuzzer (its Ctrl-C, and the fork mode's way of stopping its workers).
#pragma once

#include <csignal>
#include <cstdint>

#include "run_time.h"

inline void startRunTimeKeepingSignals(host::Host& host, uint32_t heap_bytes = defaultHeap_bytes) {
    static constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction kept[3]{};
    for (int i = 0; i < 3; ++i)
        sigaction(signals[i], nullptr, &kept[i]);
    startRunTime(host, heap_bytes);
    for (int i = 0; i < 3; ++i)
        sigaction(signals[i], &kept[i], nullptr);
}
