// The socket under a player's WebSocket. The relay writes a partner's frame straight into it when nothing
// else is on its way (one system call, no queue, no copy); should the kernel take only part of the frame,
// the rest goes out before anything the WebSocket layer writes, so that no frame is ever cut by another
// (a pong or a close that layer sends of its own accord among them). Frames made whole beforehand go the
// same way, between the WebSocket layer's writes.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>

#include "frames.h"
#include "net.h"
#include "short_read.h"

namespace server {

class RelaySocket {
  public:
    using executor_type = Executor;
    using next_layer_type = Socket;
    using lowest_layer_type = Socket::lowest_layer_type;

    explicit RelaySocket(Socket&& socket)
        : socket_(std::move(socket)), reader_(socket_), restSent_(socket_.get_executor()) {
        restSent_.expires_at(Timer::time_point::max());
    }

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    Socket& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

    // Told how many frames began in each read, and when it came: the rate limit counts every frame,
    // whatever it is (an empty continuation never reaches the WebSocket layer's reader, nor a pong its
    // control callback's count).
    std::function<void(size_t frames, Clock::time_point now)> onFrames;

    // When the last read came back: a message read whole came whole then (or in an earlier read, which
    // left it in the WebSocket layer's buffer), so the clock is read once a read, not once a message.
    Clock::time_point lastRead() const { return lastRead_; }

    template <class Buffers, class Handler> auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return asio::async_compose<Handler, void(beast::error_code, size_t)>(
            ReadCounting<Buffers>{*this, buffers}, handler, socket_);
    }
    template <class Buffers, class Handler> auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return asio::async_compose<Handler, void(beast::error_code, size_t)>(
            WriteAfterRest<Buffers>{*this, buffers}, handler, socket_);
    }

    // Frames made whole beforehand (a piece of a game so far), written as they are, after anything the
    // WebSocket layer is writing and before what it writes next; the buffer is to live until the end.
    template <class Handler> auto async_write_frames(asio::const_buffer frames, Handler&& handler) {
        return asio::async_compose<Handler, void(beast::error_code, size_t)>(WriteFrames{*this, frames},
                                                                             handler, socket_);
    }

    // Bytes of a frame the kernel has not taken yet.
    size_t waiting() const { return rest_.size(); }

    // Writes the whole binary message as one frame if nothing else is being written: true once it is the
    // kernel's (or its rest is on its way, kept alive by what keep() gives), false if nothing of it was
    // written. keep is called only when a rest is left, so a whole write takes no count of an owner.
    template <class Keep> bool writeFrame(asio::const_buffer payload, Keep&& keep) {
        if (writes_ > 0 || !rest_.empty() || framesOut_) return false;
        std::array<uint8_t, 10> header{};
        size_t headerSize = frameHeader(payload.size(), header);
        std::array<iovec, 2> parts{iovec{header.data(), headerSize},
                                   iovec{const_cast<void*>(payload.data()), payload.size()}};
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = parts.size();
        ssize_t sent = 0;
        do
            sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        // Nothing went (a full buffer, a broken connection): the usual write finds out the same.
        if (sent <= 0) return false;
        auto taken = static_cast<size_t>(sent);
        if (taken == headerSize + payload.size()) return true;
        if (taken < headerSize) {
            rest_.assign(reinterpret_cast<const char*>(header.data()) + taken, headerSize - taken);
            taken = headerSize;
        }
        rest_.append(static_cast<const char*>(payload.data()) + (taken - headerSize),
                     payload.size() - (taken - headerSize));
        asio::async_write(socket_, asio::buffer(rest_),
                          [this, owner = keep()](beast::error_code error, size_t) {
                              // Written or not, it is done with: a failed write leaves a connection that
                              // cannot carry another frame, as any failed write does.
                              std::string().swap(rest_);
                              if (error) {
                                  beast::error_code ignored;
                                  socket_.close(ignored);
                              }
                              restSent_.cancel();
                          });
        return true;
    }

    // An unmasked, unfragmented binary frame's header: as short as the length allows.
    static size_t frameHeader(size_t length, std::array<uint8_t, 10>& header) {
        header[0] = 0x82;
        if (length <= 125) {
            header[1] = static_cast<uint8_t>(length);
            return 2;
        }
        size_t bytes = length <= 0xFFFF ? 2 : 8;
        header[1] = bytes == 2 ? 126 : 127;
        for (size_t i = 0; i < bytes; ++i)
            header[2 + i] = static_cast<uint8_t>(length >> (8 * (bytes - 1 - i)));
        return 2 + bytes;
    }

  private:
    // A read of the WebSocket layer's, its frames counted.
    template <class Buffers> struct ReadCounting {
        RelaySocket& socket;
        Buffers buffers;

        template <class Self> void operator()(Self& self) {
            socket.reader_.asyncRead(socket.socket_, buffers, std::move(self));
        }
        template <class Self> void operator()(Self& self, beast::error_code error, size_t read) {
            socket.lastRead_ = Clock::now();
            socket.count(buffers, read);
            self.complete(error, read);
        }
    };
    template <class Buffers> void count(const Buffers& buffers, size_t read) {
        size_t frames = 0;
        for (auto at = asio::buffer_sequence_begin(buffers);
             read > 0 && at != asio::buffer_sequence_end(buffers); ++at) {
            const asio::const_buffer piece = *at;
            const size_t n = std::min(read, piece.size());
            frames += frames_.count(static_cast<const uint8_t*>(piece.data()), n);
            read -= n;
        }
        if (frames > 0 && onFrames) onFrames(frames, lastRead_);
    }

    // A write of the WebSocket layer's: it waits for the rest of a frame written directly, then goes.
    template <class Buffers> struct WriteAfterRest {
        RelaySocket& socket;
        Buffers buffers;

        template <class Self> void operator()(Self& self) {
            ++socket.writes_;
            next(self);
        }
        template <class Self> void operator()(Self& self, beast::error_code) { next(self); }
        template <class Self> void operator()(Self& self, beast::error_code error, size_t written) {
            // Frames made beforehand wait for the WebSocket layer's writes to be done.
            if (--socket.writes_ == 0 && socket.framesWaiting_) socket.restSent_.cancel();
            self.complete(error, written);
        }
        template <class Self> void next(Self& self) {
            if (!socket.rest_.empty() || socket.framesOut_)
                return socket.restSent_.async_wait(std::move(self));
            socket.socket_.async_write_some(buffers, std::move(self));
        }
    };

    // Frames made beforehand: after the WebSocket layer's writes under way, and all of them before its next.
    struct WriteFrames {
        RelaySocket& socket;
        asio::const_buffer frames;

        template <class Self> void operator()(Self& self) { next(self); }
        template <class Self> void operator()(Self& self, beast::error_code) { next(self); }
        template <class Self> void operator()(Self& self, beast::error_code error, size_t written) {
            socket.framesOut_ = false;
            socket.restSent_.cancel();
            self.complete(error, written);
        }
        template <class Self> void next(Self& self) {
            socket.framesWaiting_ = socket.writes_ > 0 || !socket.rest_.empty();
            if (socket.framesWaiting_) return socket.restSent_.async_wait(std::move(self));
            socket.framesOut_ = true;
            asio::async_write(socket.socket_, frames, std::move(self));
        }
    };

    Socket socket_;
    ShortReader reader_;
    // Cancelled whenever the rest of a frame or frames made beforehand are out (the WebSocket layer's
    // writes wait on it), and when the WebSocket layer's writes are done while such frames wait.
    Timer restSent_;
    std::string rest_;
    int writes_ = 0;
    bool framesOut_ = false, framesWaiting_ = false;
    FrameCounter frames_;
    Clock::time_point lastRead_{};
};

template <class Handler> void async_teardown(beast::role_type role, RelaySocket& socket, Handler&& handler) {
    websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

} // namespace server
