// The floor bench/server measures facetoface-server against: the least a relay of the same rooms does, on
// one thread over epoll. It takes the WebSocket's opening request (answering it as RFC 6455 asks, the
// key's SHA-1), seats a hello without a room as a room's maker and one with a room as its joiner, tells
// both "start" at once (no round trips measured), and relays every binary frame to the partner: the
// frame's header read, the client's mask taken off, a server's header put in front, and both written with
// one sendmsg. Nothing else of WebSocket is looked at (no UTF-8, no limits, no pings, no timers); a close
// or a broken connection ends the room. Level-triggered, one read a readiness: the fewest system calls a
// message can cost. Prints "listening on http://127.0.0.1:PORT/" on standard error, as the server does.
//   bench_bare_relay [PORT]   (0, any free port, by default)
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t largestRequest_bytes = 8 * 1024;
constexpr size_t readChunk_bytes = 64 * 1024;
constexpr int maxEvents = 256;

volatile std::sig_atomic_t stopping = 0;

struct Connection {
    int fd = -1;
    bool upgraded = false;
    std::string in;      // what was read and not yet taken as a request or a whole frame
    std::string pending; // what the kernel did not take yet
    Connection* partner = nullptr;
    std::string room;
    bool ended = false;
};

int epollFd = -1;
std::unordered_map<std::string, Connection*> waitingRooms;
uint64_t roomsMade = 0;
// Deleted once the batch of events is done, since a later event of it may name one of them.
std::vector<Connection*> endedConnections;

void watch(Connection& c, bool writable) {
    epoll_event event{};
    event.events = EPOLLIN | (writable ? EPOLLOUT : 0u);
    event.data.ptr = &c;
    epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &event);
}

// Writes header and payload in one call; what the kernel does not take waits for the socket's room.
void send(Connection& c, const char* header, size_t header_bytes, const char* payload, size_t payload_bytes) {
    if (!c.pending.empty()) {
        c.pending.append(header, header_bytes).append(payload, payload_bytes);
        return;
    }
    iovec parts[2] = {{const_cast<char*>(header), header_bytes}, {const_cast<char*>(payload), payload_bytes}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t sent = sendmsg(c.fd, &message, MSG_NOSIGNAL);
    if (sent < 0) sent = 0;
    size_t done = static_cast<size_t>(sent);
    if (done == header_bytes + payload_bytes) return;
    if (done < header_bytes) {
        c.pending.assign(header + done, header_bytes - done);
        c.pending.append(payload, payload_bytes);
    } else {
        c.pending.assign(payload + (done - header_bytes), payload_bytes - (done - header_bytes));
    }
    watch(c, true);
}

void sendFrame(Connection& c, uint8_t opcode, std::string_view payload) {
    char header[10];
    size_t length = 2;
    header[0] = static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        header[1] = static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
        header[1] = 126;
        header[2] = static_cast<char>(payload.size() >> 8);
        header[3] = static_cast<char>(payload.size());
        length = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; ++i)
            header[2 + i] = static_cast<char>(static_cast<uint64_t>(payload.size()) >> (56 - 8 * i));
        length = 10;
    }
    send(c, header, length, payload.data(), payload.size());
}

void end(Connection& c) {
    if (c.ended) return;
    c.ended = true;
    if (!c.room.empty()) {
        auto waiting = waitingRooms.find(c.room);
        if (waiting != waitingRooms.end() && waiting->second == &c) waitingRooms.erase(waiting);
    }
    close(c.fd);
    endedConnections.push_back(&c);
    if (c.partner) end(*c.partner);
}

std::string headerValue(std::string_view request, std::string_view name) {
    size_t at = 0;
    while ((at = request.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        if (request.size() - at > name.size() && request[at + name.size()] == ':' &&
            std::equal(name.begin(), name.end(), request.begin() + static_cast<long>(at),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            size_t begin = request.find_first_not_of(' ', at + name.size() + 1);
            size_t end = request.find("\r\n", begin);
            return std::string(request.substr(begin, end - begin));
        }
    }
    return {};
}

// False for anything but a request with a WebSocket key.
bool answerRequest(Connection& c, std::string_view request) {
    std::string key = headerValue(request, "Sec-WebSocket-Key");
    if (key.empty()) return false;
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n";
    send(c, response.data(), response.size(), nullptr, 0);
    return true;
}

std::string roomCode(uint64_t n) {
    static constexpr char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
    std::string code(12, 'a');
    for (size_t i = 12; i-- > 0; n >>= 5)
        code[i] = alphabet[n & 31];
    return code;
}

// The hello's room, if it names one: the bots' hello is flat and written one way.
bool hello(Connection& c, std::string_view text) {
    size_t at = text.find("\"room\":\"");
    if (at == std::string_view::npos) {
        c.room = roomCode(++roomsMade);
        waitingRooms[c.room] = &c;
        sendFrame(c, 0x1, "{\"type\":\"seated\",\"room\":\"" + c.room + "\",\"seat\":1}");
        return true;
    }
    at += 8;
    std::string room(text.substr(at, text.find('"', at) - at));
    auto waiting = waitingRooms.find(room);
    if (waiting == waitingRooms.end()) return false;
    Connection& maker = *waiting->second;
    waitingRooms.erase(waiting);
    c.room = room;
    c.partner = &maker;
    maker.partner = &c;
    sendFrame(c, 0x1, "{\"type\":\"seated\",\"room\":\"" + room + "\",\"seat\":2}");
    const std::string start = R"({"type":"start","delay":1,"rtt_ms":0.1,"countdown_ms":3000})";
    sendFrame(maker, 0x1, start);
    sendFrame(c, 0x1, start);
    return true;
}

// Takes every whole frame of data, unmasking it in place; what is left of a frame not yet whole is kept.
// False when the connection is to end.
bool takeFrames(Connection& c, char* data, size_t size) {
    size_t at = 0;
    bool keep = true;
    while (keep && size - at >= 2) {
        auto byte = [&](size_t i) { return static_cast<uint8_t>(data[at + i]); };
        uint8_t opcode = byte(0) & 0x0F;
        bool masked = (byte(1) & 0x80) != 0;
        uint64_t length = byte(1) & 0x7F;
        size_t header_bytes = 2;
        if (length == 126) {
            if (size - at < 4) break;
            length = static_cast<uint64_t>(byte(2)) << 8 | byte(3);
            header_bytes = 4;
        } else if (length == 127) {
            if (size - at < 10) break;
            length = 0;
            for (size_t i = 0; i < 8; ++i)
                length = length << 8 | byte(2 + i);
            header_bytes = 10;
        }
        if (masked) header_bytes += 4;
        if (size - at < header_bytes + length) break;
        char* payload = data + at + header_bytes;
        if (masked) {
            const char* mask = payload - 4;
            for (size_t i = 0; i < length; ++i)
                payload[i] ^= mask[i & 3];
        }
        if (opcode == 0x2) {
            if (c.partner && !c.partner->ended) sendFrame(*c.partner, 0x2, {payload, length});
        } else if (opcode == 0x1) {
            keep = c.room.empty() && hello(c, {payload, length});
        } else if (opcode == 0x8) {
            keep = false;
        }
        at += header_bytes + length;
    }
    c.in.assign(data + at, size - at);
    return keep;
}

// False when the connection is to end.
bool readable(Connection& c) {
    // One buffer for every read: a frame is almost always read whole and relayed from there at once.
    static char chunk[readChunk_bytes];
    ssize_t got = recv(c.fd, chunk, readChunk_bytes, 0);
    if (got <= 0) return got < 0 && (errno == EAGAIN || errno == EINTR);
    if (c.upgraded && c.in.empty()) return takeFrames(c, chunk, static_cast<size_t>(got));
    c.in.append(chunk, static_cast<size_t>(got));
    if (c.upgraded) {
        std::string taken;
        taken.swap(c.in);
        return takeFrames(c, taken.data(), taken.size());
    }
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return c.in.size() <= largestRequest_bytes;
    if (!answerRequest(c, std::string_view(c.in).substr(0, end + 2))) return false;
    c.upgraded = true;
    std::string taken = c.in.substr(end + 4);
    return takeFrames(c, taken.data(), taken.size());
}

bool writable(Connection& c) {
    ssize_t sent = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EINTR;
    c.pending.erase(0, static_cast<size_t>(sent));
    if (c.pending.empty()) watch(c, false);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: bench_bare_relay [PORT]\n");
        return 64;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    struct sigaction stop {};
    stop.sa_handler = [](int) { stopping = 1; };
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(argc == 2 ? std::atoi(argv[1]) : 0));
    socklen_t address_bytes = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4096) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_bytes) != 0) {
        std::fprintf(stderr, "bench_bare_relay: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    epollFd = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &event);
    std::fprintf(stderr, "bench_bare_relay: listening on http://127.0.0.1:%u/\n", ntohs(address.sin_port));

    epoll_event events[maxEvents];
    while (!stopping) {
        int ready = epoll_wait(epollFd, events, maxEvents, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "bench_bare_relay: epoll_wait: %s\n", std::strerror(errno));
            return 1;
        }
        for (int i = 0; i < ready; ++i) {
            auto* c = static_cast<Connection*>(events[i].data.ptr);
            if (c == nullptr) {
                int fd;
                while ((fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    auto* fresh = new Connection;
                    fresh->fd = fd;
                    epoll_event added{};
                    added.events = EPOLLIN;
                    added.data.ptr = fresh;
                    epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &added);
                }
                continue;
            }
            if (c->ended) continue;
            bool keep = true;
            if (events[i].events & EPOLLOUT) keep = writable(*c);
            if (keep && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) keep = readable(*c);
            if (!keep) end(*c);
        }
        for (Connection* c : endedConnections)
            delete c;
        endedConnections.clear();
    }
    return 0;
}
