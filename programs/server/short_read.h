// A read of a player's socket that tells Asio's reactor when it has emptied the socket. Asio 1.74 tries
// every read of a socket at once and goes to the reactor only when that finds nothing, so a connection
// that brings one small message at a time costs two recvmsg a message: the one that reads it and the
// next read's, which finds nothing. A read that came back shorter than its buffer has emptied a stream
// socket's queue; this one says so to the reactor ("exhausted"), which then queues the next read without
// trying it and performs it at the socket's next readiness. The reactor's epoll is edge-triggered, so any
// byte that comes after the read makes one, and it notes a readiness even while no read is queued (the
// next read is then tried at once, as Asio's own). The reactor's own operation type and queue are used as
// Asio's reads use them; with another version of Asio, or without epoll, the ordinary read is taken.
#pragma once

#include <boost/version.hpp>

#include "net.h"

#if BOOST_VERSION == 107400 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING)
#define FTF_SHORT_READ 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/buffer_sequence_adapter.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#else
#define FTF_SHORT_READ 0
#endif

#include <type_traits>
#include <utility>

namespace server {

#if FTF_SHORT_READ

namespace shortread {

namespace detail = asio::detail;

template <class Buffers, class Handler> class Op : public detail::reactor_op {
  public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

    Op(int socket, const Buffers& buffers, Handler& handler, const Executor& io)
        : detail::reactor_op(beast::error_code(), &Op::perform, &Op::complete), socket_(socket),
          buffers_(buffers), handler_(std::move(handler)), work_(handler_, io) {}

    static status perform(detail::reactor_op* base) {
        auto* op = static_cast<Op*>(base);
        detail::buffer_sequence_adapter<asio::mutable_buffer, Buffers> parts(op->buffers_);
        if (!detail::socket_ops::non_blocking_recv(op->socket_, parts.buffers(), parts.count(), 0, true,
                                                   op->ec_, op->bytes_transferred_))
            return not_done;
        return op->ec_ || op->bytes_transferred_ < parts.total_size() ? done_and_exhausted : done;
    }

    // As Asio's own reads complete: the memory given back before the handler runs, the handler run
    // through its executor's work.
    static void complete(void* owner, detail::operation* base, const beast::error_code&, size_t) {
        auto* op = static_cast<Op*>(base);
        ptr p = {asio::detail::addressof(op->handler_), op, op};
        detail::handler_work<Handler, Executor> work(std::move(op->work_));
        detail::binder2<Handler, beast::error_code, size_t> handler(op->handler_, op->ec_,
                                                                    op->bytes_transferred_);
        p.h = asio::detail::addressof(handler.handler_);
        p.reset();
        if (owner) {
            detail::fenced_block fence(detail::fenced_block::half);
            work.complete(handler, handler.handler_);
        }
    }

  private:
    int socket_;
    Buffers buffers_;
    Handler handler_;
    detail::handler_work<Handler, Executor> work_;
};

// The socket's implementation, which Asio keeps to its socket classes and their heirs.
struct Access : Socket {
    using Socket::impl_;
};

} // namespace shortread

// The reactor a socket's reads go through, looked up once (a lookup takes a lock and compares names).
class ShortReader {
  public:
    explicit ShortReader(Socket& socket)
        : reactor_(asio::use_service<asio::detail::reactor>(socket.get_executor().context())) {}

    template <class Buffers, class Handler>
    void asyncRead(Socket& socket, const Buffers& buffers, Handler&& handler);

  private:
    asio::detail::reactor& reactor_;
};

template <class Buffers, class Handler>
void ShortReader::asyncRead(Socket& socket, const Buffers& buffers, Handler&& handler) {
    namespace detail = asio::detail;
    using Op = shortread::Op<Buffers, std::decay_t<Handler>>;
    if (asio::buffer_size(buffers) == 0)
        return socket.async_read_some(buffers, std::forward<Handler>(handler));
    auto& impl = (socket.*(&shortread::Access::impl_)).get_implementation();
    auto& reactor = reactor_;
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, buffers, handler, socket.get_executor());
    if ((impl.state_ & detail::socket_ops::non_blocking) ||
        detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_))
        reactor.start_op(detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
    else
        reactor.post_immediate_completion(p.p, continuation);
    p.v = p.p = nullptr;
}

#else

class ShortReader {
  public:
    explicit ShortReader(Socket&) {}
    template <class Buffers, class Handler>
    void asyncRead(Socket& socket, const Buffers& buffers, Handler&& handler) {
        socket.async_read_some(buffers, std::forward<Handler>(handler));
    }
};

#endif

} // namespace server
