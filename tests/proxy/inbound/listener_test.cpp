#include "proxy/inbound/listener.hpp"

#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "net/socket_helpers.hpp"
#include "support/eventually.hpp"
#include "utils/runtime.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;

uint16_t listener_test_free_port() {
    asio::io_context io;
    ip::tcp::acceptor probe(io, {ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// Each client runs on one worker, the one that held fewest when it came, and a burst is spread over
// them all whichever loop the system woke; a worker that holds no more than the others runs what it
// accepts itself. The port stays taken while the listener serves (no second process may share it)
// and is free again once the listener is cancelled.
TEST(Listener, PlacesEachClientOnTheWorkerHoldingFewestAndHoldsThePortAlone) {
    auto rt = Runtime::build(3).value();
    InboundSettings settings;
    settings.listen_addr = SocketAddr::parse("127.0.0.1:" + std::to_string(listener_test_free_port())).value();
    std::atomic<int> accepted{0}, on_a_worker{0};
    std::mutex sockets_mutex;
    std::vector<AcceptedConnection> held;
    std::vector<size_t> runs_on(rt->worker_count());
    std::function<void(AcceptedConnection)> on_accept = [&](AcceptedConnection c) {
        auto& ctx = asio::query(c.socket.get_executor(), asio::execution::context);
        std::lock_guard lock(sockets_mutex);
        for (size_t i = 0; i < rt->worker_count(); ++i)
            if (&rt->worker(i) == &ctx) {
                ++on_a_worker;
                ++runs_on[i];
            }
        held.push_back(std::move(c));
        ++accepted;
    };
    asio::cancellation_signal stop;
    std::promise<Result<void>> ended;
    ListenerOptions options;  // the listener keeps a reference to it
    asio::co_spawn(rt->io(), serve_listener(settings, "test", "listening on {}", on_accept, options),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, Result<void> r) {
                       ended.set_value(std::move(r));
                   }));

    asio::io_context client_io;
    const auto at = settings.listen_addr.tcp();
    ASSERT_TRUE(test::eventually_blocking([&] {
        ip::tcp::socket probe(client_io);
        boost::system::error_code ec;
        probe.connect(at, ec);
        return !ec;
    }));
    // The probe has gone: its lease with it, once it is accepted.
    ASSERT_TRUE(test::eventually_blocking([&] {
        std::lock_guard lock(sockets_mutex);
        if (held.empty()) return false;
        held.clear();
        return true;
    }));
    ASSERT_TRUE(test::eventually_blocking([&] {
        return rt->connections_held(0) + rt->connections_held(1) + rt->connections_held(2) == 0;
    }));
    runs_on.assign(rt->worker_count(), 0);
    std::vector<ip::tcp::socket> clients;
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back(client_io);
        clients.back().connect(at);
    }
    ASSERT_TRUE(test::eventually_blocking([&] { return accepted.load() == 13; }));
    EXPECT_EQ(on_a_worker.load(), 13);
    {
        std::lock_guard lock(sockets_mutex);
        EXPECT_EQ(runs_on, (std::vector<size_t>{4, 4, 4}));
    }
    for (size_t i = 0; i < rt->worker_count(); ++i) EXPECT_EQ(rt->connections_held(i), 4u) << "worker " << i;
    EXPECT_FALSE(net::bind_tcp_listener(client_io.get_executor(), at).ok());

    asio::post(rt->io(), [&] { stop.emit(asio::cancellation_type::terminal); });
    auto r = ended.get_future().get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorKind::cancelled));
    EXPECT_TRUE(net::bind_tcp_listener(client_io.get_executor(), at).ok());
    // The accepted sockets go before their loops do.
    rt->shutdown();
    held.clear();
}

}  // namespace
}  // namespace korvane::proxy
