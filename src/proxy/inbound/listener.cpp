#include "proxy/inbound/listener.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "net/socket_helpers.hpp"
#include "proxy/inbound/system_proxy_guard.hpp"
#include "proxy/own_listeners.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

Error aborted() { return Error::from_code(boost::system::error_code(asio::error::operation_aborted)); }

struct AcceptLoop {
    std::string_view log_target;
    const std::function<void(AcceptedConnection)>& on_accept;
    const ListenerOptions& options;
    std::optional<SocketAddr> fixed_local;
};

// Where the next accepted client runs: a strand of its own on the worker that holds fewest, with
// the lease that counts it there.
struct Placer {
    asio::any_io_executor fallback;
    ConnectionLease lease;
    size_t worker = 0;  // of the last placement

    asio::any_io_executor operator()() {
        if (!Runtime::exists()) return asio::make_strand(fallback);
        auto placed = Runtime::current().place_connection();
        lease = std::move(placed.lease);
        worker = placed.worker;
        // A strand of the io_context's own executor fits in an executor handle without a heap
        // block of its own: every copy of a strand over a type-erased executor costs one.
        return asio::make_strand(*placed.io);
    }
};

// Accepts until the listener fails for good or is cancelled; each connection goes where `placer`
// puts it.
asio::awaitable<Result<void>> accept_loop(ip::tcp::acceptor& acceptor, const AcceptLoop& loop, Placer placer) {
    const std::function<asio::any_io_executor()> place = [&placer] { return placer(); };
    for (;;) {
        ip::tcp::endpoint peer;
        auto accepted = co_await net::accept_connection(acceptor, place, peer, loop.log_target,
                                                        loop.options.accept_error_line);
        if (!accepted) {
            placer.lease = ConnectionLease();  // a client placed but not adopted
            if (loop.options.end_on_accept_error || accepted.error().is(ErrorKind::cancelled))
                co_return std::move(accepted).error();
            KLOG_ERROR(loop.log_target, fmt::runtime(loop.options.accept_error_line), accepted.error().one_line());
            if (!co_await net::accept_pause(acceptor)) co_return aborted();
            continue;
        }
        ip::tcp::socket socket = std::move(accepted).value();
        std::optional<SocketAddr> local = loop.fixed_local;
        if (!local) {
            boost::system::error_code local_ec;
            auto at = socket.local_endpoint(local_ec);
            if (!local_ec) local = SocketAddr::from(at);
        }
        KLOG_DEBUG(loop.log_target, "connection from {} runs on worker {}", SocketAddr::from(peer), placer.worker);
        AcceptedConnection conn{std::move(socket), SocketAddr::from(peer), local, std::move(placer.lease)};
        loop.on_accept(std::move(conn));
    }
}

}  // namespace

asio::awaitable<Result<void>> serve_listener(const InboundSettings& settings, std::string_view log_target,
                                             std::string_view listening_line,
                                             const std::function<void(AcceptedConnection)>& on_accept,
                                             const ListenerOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    KV_CO_TRY_ASSIGN(ip::tcp::acceptor acceptor, net::bind_tcp_listener(ex, settings.listen_addr.tcp())
                                                     .context(fmt::format("cannot listen on {}", settings.listen_addr)));
    if (options.on_bound) KV_CO_TRY(options.on_bound());
    boost::system::error_code bound_ec;
    const auto bound = acceptor.local_endpoint(bound_ec);
    // Port 0 asks the system for one: the line and the system proxy tell the port it chose.
    const SocketAddr listening = bound_ec ? settings.listen_addr : SocketAddr::from(bound);
    KLOG_INFO(log_target, fmt::runtime(listening_line), listening.to_string());
    auto guard = enable_inbound_system_proxy(settings.set_system_proxy, options.system_proxy_kind,
                                             settings.listen_addr.ip.to_string(), listening.port);
    // Every connection to a listener on one address has that address as its own; only one on the
    // unspecified address asks the system which it was.
    AcceptLoop loop{log_target, on_accept, options, std::nullopt};
    if (!bound_ec && !bound.address().is_unspecified()) loop.fixed_local = SocketAddr::from(bound);
    // Direct connections to this listener are refused while it serves.
    std::shared_ptr<const void> own;
    if (!bound_ec) own = record_own_listener(bound);

    // Each connection lives on the worker that holds fewest, not on the listener's strand.
    Placer placer{ex, {}};
    auto r = co_await accept_loop(acceptor, loop, std::move(placer));
    co_return r;
}

}  // namespace korvane::proxy
