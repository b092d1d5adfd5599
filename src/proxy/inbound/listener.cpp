#include "proxy/inbound/listener.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "net/socket_helpers.hpp"
#include "proxy/inbound/system_proxy_guard.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace ip = asio::ip;

asio::awaitable<Result<void>> serve_listener(const InboundSettings& settings, std::string_view log_target,
                                             std::string_view listening_line,
                                             const std::function<void(AcceptedConnection)>& on_accept,
                                             const ListenerOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    KV_CO_TRY_ASSIGN(ip::tcp::acceptor acceptor, net::bind_tcp_listener(ex, settings.listen_addr.tcp()));
    if (options.on_bound) KV_CO_TRY(options.on_bound());
    KLOG_INFO(log_target, fmt::runtime(listening_line), settings.listen_addr.to_string());
    auto guard = enable_inbound_system_proxy(settings.set_system_proxy, options.system_proxy_kind,
                                             settings.listen_addr.ip.to_string(), settings.listen_addr.port);
    // Each connection lives on one worker, the workers in turn, not on the listener's strand. A
    // strand of the io_context's own executor fits in an executor handle without a heap block of
    // its own: every copy of a strand over a type-erased executor costs one, and a connection makes many.
    auto connection_strand = [&]() -> asio::any_io_executor {
        if (Runtime::exists()) return asio::make_strand(Runtime::current().next_worker());
        return asio::make_strand(ex);
    };
    // Every connection to a listener on one address has that address as its own; only one on the
    // unspecified address asks the system which it was.
    boost::system::error_code bound_ec;
    const auto bound = acceptor.local_endpoint(bound_ec);
    std::optional<SocketAddr> fixed_local;
    if (!bound_ec && !bound.address().is_unspecified()) fixed_local = SocketAddr::from(bound);
    for (;;) {
        ip::tcp::endpoint peer;
        auto accepted = co_await net::accept_connection(acceptor, connection_strand(), peer, log_target,
                                                        options.accept_error_line);
        if (!accepted) {
            if (options.end_on_accept_error || accepted.error().is(ErrorKind::cancelled))
                co_return std::move(accepted).error();
            KLOG_ERROR(log_target, fmt::runtime(options.accept_error_line), accepted.error().one_line());
            if (!co_await net::accept_pause(acceptor)) co_return Error::from_code(boost::system::error_code(asio::error::operation_aborted));
            continue;
        }
        ip::tcp::socket socket = std::move(accepted).value();
        std::optional<SocketAddr> local = fixed_local;
        if (!local) {
            boost::system::error_code local_ec;
            auto at = socket.local_endpoint(local_ec);
            if (!local_ec) local = SocketAddr::from(at);
        }
        AcceptedConnection conn{std::move(socket), SocketAddr::from(peer), local};
        on_accept(std::move(conn));
    }
}

}  // namespace korvane::proxy
