// GET /connections through the real control-API server on loopback with 5000 tracked
// connections, as a ratio to an empty registry.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "api/core_api.hpp"
#include "proxy/observe/observer.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace korvane;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// Builds a registry, the API server and one HTTP client on a single io_context, all driven by the
// calling thread. The client sends its next request after it has read the whole previous answer,
// so the figure is latency without any queueing. When the client has finished it cancels the
// acceptor, which lets the event loop run dry and the measurement return. main runs the empty case
// twice, the first time to warm up, and then the full one.
constexpr int kMaxRequests = 400;
// Whichever limit is reached first ends the loop, so a slow case may report fewer than 400
// requests.
constexpr auto kPhase = std::chrono::seconds(3);

// The mean covers the requests of one measurement, while body_bytes keeps the size of the last
// response.
struct Figure {
    double mean_us = 0;
    int requests = 0;
    size_t body_bytes = 0;
};

// Varies the records so that they are not copies of each other: i = 3 has no index, i = 4 has
// index 4 and i = 8 has index 1, and each fifth record sets the last flag.
void track(proxy::Observer& o, int n) {
    for (int i = 0; i < n; ++i) {
        auto dst = proxy::TargetAddr::domain("host-" + std::to_string(i) + ".test", 443).value();
        auto rec = std::make_shared<proxy::ConnectionRecord>("in", "out", i % 3 ? std::optional<uint64_t>(i % 7)
                                                                                : std::nullopt,
                                                             dst, dst, false, i % 5 == 0);
        rec->upload += 1000 + i;
        rec->download += 5000 + i;
        o.add_connection(rec, proxy::CancelSignal());
    }
}

// Requests on one keep-alive connection until the count or the time runs out.
Figure measure(int tracked) {
    auto observer = std::make_shared<proxy::Observer>();
    track(*observer, tracked);
    asio::io_context io;
    // Port 0 lets the system choose a free port. This constructor also binds and listens, so the
    // client can connect even before the server coroutine first runs.
    auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor->local_endpoint().port();
    api::CoreApiState state;
    state.observer = observer;
    state.quit_sender =
        std::make_shared<api::QuitSender>(std::make_shared<QuitChannel>(io.get_executor(), 1));
    asio::co_spawn(io, api::core_api_server_task(acceptor->local_endpoint(), acceptor,
                                                 api::core_api_service(std::move(state))),
                   asio::detached);
    // The client coroutine writes here by reference, which holds because io.run() below returns
    // before this frame ends.
    Figure fig;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket s(io);
            co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
            http::request<http::string_body> req(http::verb::get, "/connections", 11);
            req.set(http::field::host, "127.0.0.1");
            // Lives across requests because a read may leave bytes in the buffer that belong to
            // the next response.
            boost::beast::flat_buffer buf;
            Clock::duration spent{};
            const auto start = Clock::now();
            while (fig.requests < kMaxRequests && Clock::now() - start < kPhase) {
                const auto t0 = Clock::now();
                co_await http::async_write(s, req, asio::use_awaitable);
                http::response<http::string_body> res;
                co_await http::async_read(s, buf, res, asio::use_awaitable);
                // Covers the write, the server's work and the parsing of the complete body, but
                // not the checks below.
                spent += Clock::now() - t0;
                // An error answer would be quick and small and would spoil the mean, so the run
                // stops instead.
                if (res.result() != http::status::ok) std::abort();
                fig.body_bytes = res.body().size();
                ++fig.requests;
            }
            fig.mean_us = std::chrono::duration<double, std::micro>(spent).count() / fig.requests;
            // A pending accept counts as outstanding work; without this call io.run() would go on
            // waiting for another client.
            acceptor->cancel();
        },
        asio::detached);
    io.run();
    return fig;
}

}  // namespace

int main() {
    measure(0);  // warm-up
    Figure empty = measure(0);
    Figure full = measure(5000);
    std::printf("GET /connections, empty registry: %.1f us per request (%d requests)\n", empty.mean_us, empty.requests);
    std::printf("GET /connections, 5000 tracked:   %.1f us per request (%d requests, %zu body bytes)\n", full.mean_us,
                full.requests, full.body_bytes);
    // A value near 1 means that the number of tracked connections hardly affects the request time.
    std::printf("ratio 5000 / empty: %.1f\n", full.mean_us / empty.mean_us);
    return 0;
}
