/*
 * Accepts one client per call, trying the system call first and waiting for the listener to become
 * readable only when no client is queued. The public overloads all run accept_into and differ in
 * who picks the executor and whether the client's address is handed back. A failure other than an
 * empty queue goes to judge, which sorts it into an immediate retry, a logged rest before the next
 * try, or the end of the call with that error.
 */
#include "net/accept_policy.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/socket_helpers.hpp"
#include "platform/net.hpp"
#include "utils/log.hpp"

namespace korvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class Verdict { retry, pause, fatal };

Verdict judge(const boost::system::error_code& ec) {
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Verdict::retry;
    // The client left while waiting in the backlog: nothing to report.
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::connection_refused)
        return Verdict::retry;
    // The cases below are raw errno numbers, which mean something only in the system category; a
    // code of another category that shares a number must not match them.
    if (ec.category() == boost::system::system_category()) {
        switch (ec.value()) {
            case EBADF:
            case ENOTSOCK:
            case EINVAL:
            case EOPNOTSUPP: return Verdict::fatal;  // the listener itself is gone
            case EINTR:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case ENETUNREACH: return Verdict::retry;  // errors of the connection, as accept(2) says
            default: break;
        }
    }
    // With EMFILE the client stays in the backlog, so an immediate retry would fail the same way
    // and spin.
    return Verdict::pause;  // EMFILE, ENFILE, ENOBUFS, ENOMEM and anything unforeseen
}

}  // namespace

asio::awaitable<bool> accept_pause(tcp::acceptor& acceptor) {
    asio::steady_timer pause(acceptor.get_executor(), kAcceptPause);
    auto [wait_ec] = co_await pause.async_wait(kTuple);
    co_return wait_ec != asio::error::operation_aborted;
}

namespace {

// The accepted socket comes non-blocking and not inherited from the one system call, which Asio's
// accept would leave to two more.
asio::awaitable<Result<tcp::socket>> accept_into(tcp::acceptor& acceptor,
                                                 const std::function<asio::any_io_executor()>& place,
                                                 tcp::endpoint* peer, std::string_view log_target,
                                                 std::string_view error_line) {
    for (;;) {
        tcp::endpoint from;
        unsigned len = static_cast<unsigned>(from.capacity());
        int fd = platform::accept_connection(acceptor.native_handle(), from.data(), &len);
        if (fd >= 0) {
            // The length went in as the room available and is now the size of the address written.
            // protocol() below reads the family from that address, so a mapped IPv4 client of a
            // dual-stack listener is adopted as an IPv6 socket.
            from.resize(len);
            auto socket = adopt_stream_socket(place(), from.protocol(), fd);
            // On a failed adoption the caller's endpoint keeps its old value.
            if (socket && peer) *peer = from;
            co_return socket;
        }
        // Taken before any other call can overwrite errno, and in the category judge looks for.
        boost::system::error_code ec(errno, boost::system::system_category());
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // Being readable is no promise: if the client has gone by the next accept, the loop
            // comes back here and waits again.
            auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
            if (wait_ec) co_return Error::from_code(wait_ec);
            continue;
        }
        // Both continues go to the next turn of the outer loop, while the break leaves only the
        // switch and leads to the log line and the rest.
        switch (judge(ec)) {
            case Verdict::retry: continue;
            case Verdict::fatal: co_return Error::from_code(ec);
            case Verdict::pause: break;
        }
        KLOG_ERROR(log_target, fmt::runtime(error_line), Error::from_code(ec).one_line());
        if (!co_await accept_pause(acceptor)) co_return Error::from_code(boost::system::error_code(asio::error::operation_aborted));
    }
}

}  // namespace

asio::awaitable<Result<tcp::socket>> accept_connection(tcp::acceptor& acceptor, const asio::any_io_executor& ex,
                                                       std::string_view log_target, std::string_view error_line) {
    // The function object lives in this coroutine's frame, so the reference accept_into holds
    // stays valid across its waits. The acceptor and `ex` are references too, and the caller must
    // keep them alive until the result is in.
    const std::function<asio::any_io_executor()> place = [&] { return ex; };
    auto r = co_await accept_into(acceptor, place, nullptr, log_target, error_line);
    co_return r;
}

asio::awaitable<Result<tcp::socket>> accept_connection(tcp::acceptor& acceptor, const asio::any_io_executor& ex,
                                                       tcp::endpoint& peer, std::string_view log_target,
                                                       std::string_view error_line) {
    const std::function<asio::any_io_executor()> place = [&] { return ex; };
    auto r = co_await accept_into(acceptor, place, &peer, log_target, error_line);
    co_return r;
}

asio::awaitable<Result<tcp::socket>> accept_connection(tcp::acceptor& acceptor,
                                                       const std::function<asio::any_io_executor()>& place,
                                                       tcp::endpoint& peer, std::string_view log_target,
                                                       std::string_view error_line) {
    auto r = co_await accept_into(acceptor, place, &peer, log_target, error_line);
    co_return r;
}

}  // namespace korvane::net
