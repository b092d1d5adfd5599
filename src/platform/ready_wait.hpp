#pragma once
// A wait for a socket that a non-blocking call has just found not ready (EAGAIN), started in the
// same turn as that call, which costs no system call.
//
// Asio's `async_wait` re-arms the edge-triggered descriptor (EPOLL_CTL_MOD) at every wait, so
// that readiness which came before the wait is reported too. Right after a call that failed for
// want of data (or room) there is none to miss: whatever arrives later raises a new edge, and on
// a loop that one thread runs no turn can have taken that edge in between. So the operation is
// queued on the descriptor as a read (or write) would be after a failed attempt. On a loop that
// several threads may run (any concurrency hint but 1), or a socket not in non-blocking mode, it
// is `async_wait`.
//
// This stands on Asio's private members and detail API (the borrowed road), and is built only with
// KORVANE_PLAIN_WAITS off. By default Asio's public road is taken: async_wait, reads tried at
// once, no notes, no exclusive registration (docs/architecture.md has the figures of both).

#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/ready_wait_road.hpp"

#if defined(__linux__) && !defined(KORVANE_PLAIN_WAITS)
#define KORVANE_BORROWED_WAITS 1

#include <boost/version.hpp>
// Written for Boost 1.81's epoll reactor, whose meanings a new version may change without failing
// the build: a socket's try_speculative_[read_op] is set by every readiness the loop reports and
// cleared by Asio's read or peek that finds the end; state_'s non_blocking bits spare the mode's
// system call and a clear possible_dup spares the deregistration at close; start_op with
// allow_speculative calls perform at once; epoll_fd_ is the loop's epoll descriptor, and a
// descriptor's epoll data is its per_descriptor_data. tests/platform/ready_wait_test.cpp checks
// each; run it before moving this, or build with KORVANE_PLAIN_WAITS.
static_assert(BOOST_VERSION == 108100, "ready_wait.hpp relies on Boost 1.81's Asio internals");

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#endif

namespace korvane::platform {

#if defined(KORVANE_BORROWED_WAITS)
namespace ready_wait_detail {

namespace ad = boost::asio::detail;

// The implementation of an Asio socket or acceptor (a member Asio keeps to itself).
using TcpImplementation = ad::reactive_socket_service<boost::asio::ip::tcp>::implementation_type;
TcpImplementation& implementation_of(boost::asio::ip::tcp::socket& s);
TcpImplementation& implementation_of(boost::asio::ip::tcp::acceptor& a);

// The operation being started on this thread: its perform called from inside start_op is the
// reactor's attempt at once, which must not count as readiness.
inline thread_local const void* g_starting = nullptr;

template <class Handler, class IoExecutor>
class WaitOp : public ad::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(WaitOp);

    WaitOp(Handler& handler, const IoExecutor& io_ex)
        : ad::reactor_op(boost::system::error_code(), &WaitOp::do_perform, &WaitOp::do_complete),
          handler_(std::move(handler)),
          work_(handler_, io_ex) {}

    static status do_perform(ad::reactor_op* base) { return g_starting == base ? not_done : done; }

    static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<WaitOp*>(base);
        ptr p = {std::addressof(o->handler_), o, o};
        ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        // The handler leaves the operation's memory before it is freed: it may own that memory.
        ad::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
        p.h = std::addressof(handler.handler_);
        p.reset();
        if (owner) {
            ad::fenced_block b(ad::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

private:
    Handler handler_;
    ad::handler_work<Handler, IoExecutor> work_;
};

class WaitCancellation {
public:
    WaitCancellation(ad::reactor* r, ad::reactor::per_descriptor_data* d, int fd, int op_type)
        : reactor_(r), data_(d), fd_(fd), op_type_(op_type) {}
    void operator()(boost::asio::cancellation_type_t type) {
        using boost::asio::cancellation_type;
        if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
            reactor_->cancel_ops_by_key(fd_, *data_, op_type_, this);
    }

private:
    ad::reactor* reactor_;
    ad::reactor::per_descriptor_data* data_;
    int fd_;
    int op_type_;
};

// True when only one thread runs the loop of `ex`.
template <class Executor>
bool single_threaded(const Executor& ex) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    if (!boost::asio::has_service<ad::scheduler>(ctx)) return false;
    return boost::asio::use_service<ad::scheduler>(ctx).concurrency_hint() == 1;
}

template <class Object, class Handler>
void start(Object& object, boost::asio::socket_base::wait_type what, Handler handler) {
    auto& impl = implementation_of(object);
    if ((impl.state_ & ad::socket_ops::non_blocking) == 0 || !single_threaded(object.get_executor())) {
        object.async_wait(what, std::move(handler));
        return;
    }
    const int op_type = what == boost::asio::socket_base::wait_write ? ad::reactor::write_op : ad::reactor::read_op;
    auto& reactor = boost::asio::use_service<ad::reactor>(boost::asio::query(object.get_executor(), boost::asio::execution::context));
    using Op = WaitOp<Handler, typename Object::executor_type>;
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(handler, object.get_executor());
    if (slot.is_connected())
        p.p->cancellation_key_ =
            &slot.template emplace<WaitCancellation>(&reactor, &impl.reactor_data_, impl.socket_, op_type);
    g_starting = p.p;
    reactor.start_op(op_type, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
    g_starting = nullptr;
    p.v = p.p = nullptr;
}

}  // namespace ready_wait_detail

// Completes with no error once `object` (a socket or an acceptor) is readable or writable again,
// or with operation_aborted when it is cancelled (its cancel(), or the handler's cancellation slot).
// Only right after a call on it failed with EAGAIN, before anything else was awaited, or for a read
// while the loop has not seen the socket readable since note_nothing_seen_yet or note_drained.
template <class Object, class Token>
auto async_wait_after_would_block(Object& object, boost::asio::socket_base::wait_type what, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [&object, what](auto handler) { ready_wait_detail::start(object, what, std::move(handler)); }, token);
}
#else
template <class Object, class Token>
auto async_wait_after_would_block(Object& object, boost::asio::socket_base::wait_type what, Token&& token) {
    return object.async_wait(what, std::forward<Token>(token));
}
#endif

// Tells Asio that a socket it was handed (`assign`) is already non-blocking and the only descriptor
// of its socket: it learns the mode only from its own call, one more system call, and it takes a
// handed descriptor for a possible duplicate, which it deregisters from the loop before closing.
void adopted_as_sole_nonblocking(boost::asio::ip::tcp::socket& s);

// Tells Asio that a socket registered just now, on the loop this thread runs alone, has not been seen
// readable. Asio tries every read at once until one finds the end, and a first read (a client's first
// message, a server's answer) finds nothing more often than not: one system call for nothing. After
// this the first read waits for the loop's word instead, which is sure to come, as the registration
// reports whatever was there already. Nothing changes where another thread may run the loop: it
// may have reported the registration already.
void note_nothing_seen_yet(boost::asio::ip::tcp::socket& s);

// Whether `s`'s loop is one that this thread runs alone, so that what the loop has seen of a socket
// holds from one turn to the next (it asks the loop's services: keep the answer).
bool loop_run_by_one_thread(boost::asio::ip::tcp::socket& s);
// Whether the loop has reported `s` readable, or failed, since note_nothing_seen_yet or note_drained.
bool read_readiness_seen(boost::asio::ip::tcp::socket& s);
// After a read that drained `s` (platform::StreamRead::drained), on a loop run by one thread: the
// loop will report whatever comes next, so until read_readiness_seen the next read can wait
// (async_wait_after_would_block) without a read that would fail first.
void note_drained(boost::asio::ip::tcp::socket& s);

// Makes the acceptor's loop one of those the system wakes one at a time when a client comes to a
// listening socket that several loops wait on (each on a duplicate of it: EPOLLEXCLUSIVE), so that
// a client wakes one idle loop, not all. False, with the registration as it was, where the system
// has no such mode. Only while no operation is pending on it; it may be used with accepts and
// async_wait_after_would_block, never with Asio's own async_wait.
bool wake_one_loop_per_client(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace korvane::platform
