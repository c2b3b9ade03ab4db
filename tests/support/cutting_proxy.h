// A TCP proxy of the tests' own on 127.0.0.1, in front of a server on the same machine, that can cut
// every connection through it and refuse new ones for a while, as a network that goes away and comes
// back: what a client that makes its connection again must live through. One thread, poll(), no buffer
// larger than a read; it ends with the proxy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace testing_support {

class CuttingProxy {
  public:
    explicit CuttingProxy(uint16_t serverPort);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    uint16_t port() const { return port_; }
    // Closes every connection through it now, and every new one at once, until the time has passed.
    void cut(std::chrono::milliseconds length);
    // Connections it has taken in, since it began (cut ones among them).
    int accepted() const { return accepted_; }

  private:
    void run();

    uint16_t serverPort_, port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex lock_;
    std::chrono::steady_clock::time_point cutUntil_{};
    bool cutNow_ = false;
    std::thread thread_;
};

} // namespace testing_support
