#include "platform/ready_wait.hpp"

#include <sys/epoll.h>

#include <boost/asio/detail/epoll_reactor.hpp>

namespace korvane::platform {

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

}  // namespace korvane::platform
