#include "proxy/inbound/listener.hpp"

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/socket_helpers.hpp"
#include "platform/net.hpp"
#include "platform/ready_wait.hpp"
#include "proxy/inbound/system_proxy_guard.hpp"
#include "utils/countdown_latch.hpp"
#include "utils/log.hpp"
#include "utils/log_task_end.hpp"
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

// Where the next accepted client runs: a strand of its own on the worker that `own` (the accepting
// worker, or none) would place it on, with the lease that counts it there.
struct Placer {
    asio::any_io_executor fallback;
    std::optional<size_t> own;
    ConnectionLease lease;
    size_t worker = 0;  // of the last placement

    asio::any_io_executor operator()() {
        if (!Runtime::exists()) return asio::make_strand(fallback);
        auto placed = Runtime::current().place_connection(own);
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

// One worker's registration of the listening socket (a duplicate of it), woken alone for a client.
struct WorkerAcceptor {
    explicit WorkerAcceptor(asio::io_context& loop) : io(&loop), strand(asio::make_strand(loop)), acceptor(strand) {}
    asio::io_context* io;
    asio::any_io_executor strand;
    ip::tcp::acceptor acceptor;
    asio::cancellation_signal stop;
    std::optional<Result<void>> result;  // written by its loop before it says it has ended
};

// Each loop names itself if it is the first to end, then counts itself out.
struct LoopEnds {
    explicit LoopEnds(size_t loops) : running(loops) {}
    CountdownLatch running;
    std::atomic<size_t> first{SIZE_MAX};
};

// One acceptor per worker, each woken by itself: a client is accepted by an idle worker, which
// runs the connection too when it holds no more than any other, with no hand-over that would wake
// it from another thread (a futex, a write to its wake-up descriptor and a wait of its own, each
// connection). Empty when the system can not wake one loop alone; `listener` is then left as it was.
std::vector<std::shared_ptr<WorkerAcceptor>> spread_over_workers(ip::tcp::acceptor& listener) {
    std::vector<std::shared_ptr<WorkerAcceptor>> out;
    if (!Runtime::exists() || Runtime::current().worker_count() < 2) return out;
    auto& rt = Runtime::current();
    const auto protocol = listener.local_endpoint().protocol();
    for (size_t i = 0; i < rt.worker_count(); ++i) {
        int fd = platform::duplicate_socket(listener.native_handle());
        if (fd < 0) return {};
        auto w = std::make_shared<WorkerAcceptor>(rt.worker(i));
        boost::system::error_code ec;
        w->acceptor.assign(protocol, fd, ec);
        if (ec) {
            platform::close_socket(fd);
            return {};
        }
        w->acceptor.non_blocking(true, ec);
        if (ec || !platform::wake_one_loop_per_client(w->acceptor)) return {};
        out.push_back(std::move(w));
    }
    return out;
}

// Both the acceptor and the latch outlive the loop's last step, whichever thread lets go last.
asio::awaitable<void> worker_accept_loop(std::shared_ptr<WorkerAcceptor> w, const AcceptLoop& loop,
                                         std::shared_ptr<LoopEnds> ends, size_t index) {
    Placer placer{w->strand, index, {}};  // named: GCC 12 destroys an argument built in place twice
    w->result = co_await accept_loop(w->acceptor, loop, std::move(placer));
    // The port is free once the listener has ended: this frame, which holds the acceptor too, may
    // go after the listener's caller has heard the end.
    boost::system::error_code ignored;
    w->acceptor.close(ignored);
    size_t none = SIZE_MAX;
    ends->first.compare_exchange_strong(none, index);
    ends->running.count_down();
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
    KLOG_INFO(log_target, fmt::runtime(listening_line), settings.listen_addr.to_string());
    auto guard = enable_inbound_system_proxy(settings.set_system_proxy, options.system_proxy_kind,
                                             settings.listen_addr.ip.to_string(), settings.listen_addr.port);
    // Every connection to a listener on one address has that address as its own; only one on the
    // unspecified address asks the system which it was.
    boost::system::error_code bound_ec;
    const auto bound = acceptor.local_endpoint(bound_ec);
    AcceptLoop loop{log_target, on_accept, options, std::nullopt};
    if (!bound_ec && !bound.address().is_unspecified()) loop.fixed_local = SocketAddr::from(bound);

    auto workers = spread_over_workers(acceptor);
    if (workers.empty()) {
        // Each connection lives on the worker that holds fewest, not on the listener's strand.
        Placer placer{ex, std::nullopt, {}};
        auto r = co_await accept_loop(acceptor, loop, std::move(placer));
        co_return r;
    }
    // The duplicates keep the socket bound; the first one's registration would wake its loop for
    // every client.
    boost::system::error_code release_ec;
    platform::close_socket(acceptor.release(release_ec));
    auto ends = std::make_shared<LoopEnds>(workers.size());
    for (size_t i = 0; i < workers.size(); ++i)
        asio::co_spawn(workers[i]->strand, worker_accept_loop(workers[i], loop, ends, i),
                       asio::bind_cancellation_slot(workers[i]->stop.slot(), LogTaskEnd{log_target, "accept loop"}));
    // The first loop to end (a listener that failed for good) ends the others, as does the
    // listener's cancellation. Each stop goes through its loop's strand, after that loop's start.
    Result<void> outcome = aborted();
    const bool one_ended = co_await ends->running.wait(workers.size() - 1);
    if (one_ended) outcome = std::move(*workers[ends->first.load()]->result);
    for (auto& w : workers) asio::post(w->strand, [w] { w->stop.emit(asio::cancellation_type::terminal); });
    // The listener's cancellation stays visible to its caller; the loops' ends are still awaited.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    (void)co_await ends->running.wait();
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return outcome;
}

}  // namespace korvane::proxy
