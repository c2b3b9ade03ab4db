// A TCP proxy that cuts its connections: see cutting_proxy.h.
#include "cutting_proxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

namespace {

// Relays bytes between clients and a server on the loopback address, from one thread that owns the
// connections. The constructor opens the listener and starts run(), which pairs each accepted
// client with a server connection of its own and copies whatever either side sends to the other.
// cut() only leaves a request under the lock, and run() carries it out at the start of its next
// pass. When one side of a pair ends, both are closed.
int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Closed at once, with a reset rather than an orderly end, as a connection that breaks.
void cutOff(int fd) {
    // Lingering for zero seconds makes close drop unsent data and send the reset.
    linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

} // namespace

CuttingProxy::CuttingProxy(uint16_t serverPort) : serverPort_(serverPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    // The port was left at 0, so the system picks a free one, and getsockname reads it back for
    // port().
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
        throw std::runtime_error("the proxy cannot listen on 127.0.0.1");
    port_ = ntohs(at.sin_port);
    // Started last, since run() uses the listener.
    thread_ = std::thread([this] { run(); });
}

CuttingProxy::~CuttingProxy() {
    stop_ = true;
    // Joined before the listener is closed, so run() never polls a closed descriptor. An idle
    // run() sees stop_ within about 20 ms, when its poll times out.
    thread_.join();
    ::close(listener_);
}

void CuttingProxy::cut(std::chrono::milliseconds length) {
    std::lock_guard<std::mutex> hold(lock_);
    // A later call replaces the end time, even with an earlier one.
    cutUntil_ = std::chrono::steady_clock::now() + length;
    cutNow_ = true;
}

void CuttingProxy::run() {
    struct Pair {
        int client, server;
    };
    std::vector<Pair> pairs;
    char buffer[64 * 1024];
    while (!stop_) {
        bool cutting = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            cutting = std::chrono::steady_clock::now() < cutUntil_;
            if (cutNow_) {
                cutNow_ = false;
                for (const Pair& p : pairs) {
                    cutOff(p.client);
                    cutOff(p.server);
                }
                // Emptied before the poll list is built, so no closed descriptor gets into it.
                pairs.clear();
            }
        }
        // The listener is entry 0, and pair i has its client at 1 + 2i and its server at 2 + 2i:
        // pair 2 is at 5 and 6.
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (const Pair& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;
        // A pair accepted below has no entry in fds, so the copying loop stops at this count.
        const size_t polled = pairs.size();
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ++accepted_;
                // During a cut the client is still accepted and counted, then reset, just as when
                // the server cannot be reached.
                const int server = cutting ? -1 : connectTo(serverPort_);
                if (server < 0)
                    cutOff(client);
                else
                    pairs.push_back({client, server});
            }
        }
        std::vector<Pair> kept(pairs.begin() + static_cast<std::ptrdiff_t>(polled), pairs.end());
        for (size_t i = 0; i < polled; ++i) {
            bool open = true;
            for (int side = 0; side < 2 && open; ++side) {
                const pollfd& f = fds[1 + 2 * i + static_cast<size_t>(side)];
                // Hang-ups and errors go on to read as well, which reports them and so closes the
                // pair.
                if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int to = side == 0 ? pairs[i].server : pairs[i].client;
                const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    open = false;
                    break;
                }
                // write may take only part: if it takes 600 of 1000 bytes, the next try offers the
                // 400 from offset 600.
                for (ssize_t put = 0; put < n;) {
                    const ssize_t w = ::write(to, buffer + put, static_cast<size_t>(n - put));
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        open = false;
                        break;
                    }
                    put += w;
                }
            }
            if (open) {
                kept.push_back(pairs[i]);
            } else {
                ::close(pairs[i].client);
                ::close(pairs[i].server);
            }
        }
        pairs = std::move(kept);
    }
    for (const Pair& p : pairs) {
        ::close(p.client);
        ::close(p.server);
    }
}

} // namespace testing_support
