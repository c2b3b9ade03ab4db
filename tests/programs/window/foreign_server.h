// A WebSocket server on 127.0.0.1 that is not ours, for what a window must make of one: it takes one
// connection at /ws, reads the hello, says what it was given to say (text frames, then perhaps a close
// frame written by hand, so that it holds the connection open after it as a broken server would, or
// resets it), and then only watches for the client to drop the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace window_tests {

class ForeignServer {
  public:
    struct Close {
        uint16_t code;
        std::string reason;
        // Once the client has answered the close, the connection is reset (a server that closes its
        // socket with the client's last frames unread does that) instead of held open.
        bool resetOnAnswer = false;
    };
    ForeignServer(std::vector<std::string> texts, std::optional<Close> close);
    ~ForeignServer();
    ForeignServer(const ForeignServer&) = delete;
    ForeignServer& operator=(const ForeignServer&) = delete;

    // ws://127.0.0.1:PORT
    std::string url() const;
    // How long after everything was said the client dropped the connection, waiting up to timeout_s;
    // nullopt while it holds on.
    std::optional<std::chrono::duration<double>> droppedAfter(double timeout_s);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

} // namespace window_tests
