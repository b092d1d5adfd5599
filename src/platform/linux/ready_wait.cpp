#include "platform/ready_wait.hpp"

#include <sys/epoll.h>

#include <type_traits>

#if defined(KORVANE_BORROWED_WAITS)
#include <boost/asio/detail/epoll_reactor.hpp>
#endif

namespace korvane::platform {

#if defined(KORVANE_BORROWED_WAITS)
namespace ready_wait_detail {
namespace {

// The loop's epoll descriptor and a socket's implementation are Asio's own members; an explicit
// instantiation may name them.
struct EpollFdOf {
    using type = int ad::epoll_reactor::*;
    friend type member(EpollFdOf);
};
template <class Tag, typename Tag::type M>
struct Expose {
    friend typename Tag::type member(Tag) { return M; }
};
template struct Expose<EpollFdOf, &ad::epoll_reactor::epoll_fd_>;

using TcpIo = ad::io_object_impl<ad::reactive_socket_service<boost::asio::ip::tcp>, boost::asio::any_io_executor>;
struct SocketImplOf {
    using type = TcpIo boost::asio::basic_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>::*;
    friend type member(SocketImplOf);
};
template struct Expose<SocketImplOf, &boost::asio::basic_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>::impl_>;
struct AcceptorImplOf {
    using type = TcpIo boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::any_io_executor>::*;
    friend type member(AcceptorImplOf);
};
template struct Expose<AcceptorImplOf,
                       &boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::any_io_executor>::impl_>;

using DescriptorState = std::remove_pointer_t<ad::epoll_reactor::per_descriptor_data>;
struct TrySpeculativeOf {
    using type = bool (DescriptorState::*)[ad::epoll_reactor::max_ops];
    friend type member(TrySpeculativeOf);
};
template struct Expose<TrySpeculativeOf, &DescriptorState::try_speculative_>;

}  // namespace

TcpImplementation& implementation_of(boost::asio::ip::tcp::socket& s) { return (s.*member(SocketImplOf{})).get_implementation(); }
TcpImplementation& implementation_of(boost::asio::ip::tcp::acceptor& a) {
    return (a.*member(AcceptorImplOf{})).get_implementation();
}

}  // namespace ready_wait_detail

void adopted_as_sole_nonblocking(boost::asio::ip::tcp::socket& s) {
    namespace ops = boost::asio::detail::socket_ops;
    auto& impl = ready_wait_detail::implementation_of(s);
    impl.state_ = static_cast<ops::state_type>((impl.state_ | ops::non_blocking) & ~ops::possible_dup);
}

// On another thread the loop may have reported the registration already, and that report would be lost.
void note_nothing_seen_yet(boost::asio::ip::tcp::socket& s) {
    if (loop_run_by_one_thread(s)) note_drained(s);
}

bool loop_run_by_one_thread(boost::asio::ip::tcp::socket& s) {
    using namespace ready_wait_detail;
    if (!single_threaded(s.get_executor())) return false;
    auto& ctx = boost::asio::query(s.get_executor(), boost::asio::execution::context);
    return boost::asio::use_service<ad::scheduler>(ctx).can_dispatch();
}

// Asio keeps, per descriptor, whether it may try a read at once: set whenever the loop reports the
// socket readable or failed, cleared only by a read that found the end, and by us.
bool read_readiness_seen(boost::asio::ip::tcp::socket& s) {
    using namespace ready_wait_detail;
    auto& impl = implementation_of(s);
    return impl.reactor_data_ == nullptr || (impl.reactor_data_->*member(TrySpeculativeOf{}))[ad::epoll_reactor::read_op];
}

void note_drained(boost::asio::ip::tcp::socket& s) {
    using namespace ready_wait_detail;
    auto& impl = implementation_of(s);
    if (impl.reactor_data_ != nullptr) (impl.reactor_data_->*member(TrySpeculativeOf{}))[ad::epoll_reactor::read_op] = false;
}

bool wake_one_loop_per_client(boost::asio::ip::tcp::acceptor& acceptor) {
    using namespace ready_wait_detail;
    auto& impl = implementation_of(acceptor);
    if (impl.reactor_data_ == nullptr) return false;
    auto& reactor =
        boost::asio::use_service<ad::epoll_reactor>(boost::asio::query(acceptor.get_executor(), boost::asio::execution::context));
    const int epfd = reactor.*member(EpollFdOf{});
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
    ev.data.ptr = impl.reactor_data_;
    // An exclusive entry can only be added, not changed into: take Asio's own out first, and put
    // it back as it was where the system refuses.
    if (::epoll_ctl(epfd, EPOLL_CTL_DEL, impl.socket_, nullptr) != 0) return false;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, impl.socket_, &ev) == 0) return true;
    ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, impl.socket_, &ev);
    return false;
}

#else
// Asio's public road: it learns the mode with one call of its own, deregisters at close, and
// tries every read at once.
void adopted_as_sole_nonblocking(boost::asio::ip::tcp::socket& s) {
    boost::system::error_code ignored;
    s.non_blocking(true, ignored);
}

void note_nothing_seen_yet(boost::asio::ip::tcp::socket&) {}
bool loop_run_by_one_thread(boost::asio::ip::tcp::socket&) { return false; }
bool read_readiness_seen(boost::asio::ip::tcp::socket&) { return true; }
void note_drained(boost::asio::ip::tcp::socket&) {}
bool wake_one_loop_per_client(boost::asio::ip::tcp::acceptor&) { return false; }
#endif

}  // namespace korvane::platform
