// One-stream throughput and CPU per GiB of a QUIC transfer on loopback (client and server
// endpoints, each on a thread of its own), against the same transfer over TCP through
// relay_bidirectional (sender -> relay -> receiver, one thread each side).
//
//   korvane_bench_quic [MiB] [congestion controller] [gso]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxy/relay.hpp"
#include "proxy/quic_wrap/quic.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
namespace quic = korvane::quic;

namespace {

// Sends the same number of bytes through one QUIC stream and then through a TCP relay, and
// compares wall time and CPU time. Both runs use the same sender and drain coroutines on an
// abstract stream, so the transport is what differs. The CPU figure is user plus system time of
// the whole process, taken as a difference around each run, and so covers both endpoints and all
// threads. For that reason the two runs must follow one another and never overlap. Promises and
// futures carry the port and the byte counts from the event loop threads back to the calling
// thread.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// cpu may exceed seconds, because it adds up the time of threads that run side by side.
struct Figures {
    double seconds = 0;
    double cpu = 0;
};

// Writes blocks of 64 KiB and a shorter last one: 100000 bytes go out as 65536 and 34464. The
// shutdown at the end is what lets the draining side finish.
awaitable<void> send_stream(korvane::proxy::AsyncStream& s, size_t total) {
    std::vector<uint8_t> chunk(65536, 0x5a);
    for (size_t sent = 0; sent < total;) {
        size_t n = std::min(chunk.size(), total - sent);
        if (!co_await korvane::proxy::write_all(s, asio::buffer(chunk.data(), n))) std::exit(1);
        sent += n;
    }
    (void)co_await s.shutdown();
}

// A read error ends the count just like a normal end of stream, so callers must compare the result
// with the expected total.
awaitable<size_t> drain_stream(korvane::proxy::AsyncStream& s) {
    std::vector<uint8_t> buf(65536);
    size_t total = 0;
    for (;;) {
        auto r = co_await s.read_some(asio::buffer(buf));
        if (!r || *r == 0) co_return total;
        total += *r;
    }
}

Figures quic_run(size_t total, const std::string& cc, bool gso) {
    asio::io_context sio, cio;
    // The threads start before any coroutine is spawned; without the guards run() would find no
    // work and return at once.
    auto swork = asio::make_work_guard(sio);
    auto cwork = asio::make_work_guard(cio);
    std::thread st([&] { sio.run(); });
    std::thread ct([&] { cio.run(); });
    quic::QuicSettings settings;
    settings.congestion_controller = cc;
    settings.gso = gso;
    std::promise<uint16_t> port;
    std::promise<size_t> received;
    // Held outside the coroutine so that the server outlives it and can be released in the
    // teardown below.
    std::unique_ptr<quic::QuicServer> server;
    asio::co_spawn(sio, [&]() -> awaitable<void> {
        std::string listen = "127.0.0.1:0";
        korvane::proxy::InboundTlsOptions tls;
        auto s = co_await quic::QuicServer::create(listen, tls, settings);
        if (!s) std::exit(1);
        server = std::move(*s);
        port.set_value(server->local_address().port());
        auto conn = co_await server->accept();
        if (!conn) std::exit(1);
        auto stream = co_await (*conn)->accept_bi();
        if (!stream) std::exit(1);
        received.set_value(co_await drain_stream(**stream));
    }, asio::detached);
    // Blocks until the server is listening, so the client has a port to dial. The creation of the
    // server stays out of both measurements, while the client's setup and handshake are included.
    uint16_t p = port.get_future().get();
    double cpu0 = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto sent = asio::co_spawn(cio, [&]() -> awaitable<quic::QuicConnectionPtr> {
        quic::QuicClientOptions o;
        // The server gets default TLS options here, and both ends belong to this one loopback run.
        o.verify_certificates = false;
        o.settings = settings;
        udp::socket sock(co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto client = quic::QuicClient::create(std::move(sock), o);
        if (!client) std::exit(1);
        auto conn = co_await (*client)->connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), p));
        if (!conn) std::exit(1);
        auto stream = co_await (*conn)->open_bi();
        if (!stream) std::exit(1);
        co_await send_stream(**stream, total);
        // Returning the connection keeps a reference to it until the receiver has counted its
        // bytes.
        co_return *conn;
    }, asio::use_future);
    auto conn = sent.get();
    // The clock stops after the last byte has been drained, not when the sender has handed over
    // its data.
    size_t got = received.get_future().get();
    Figures f{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpu_seconds() - cpu0};
    if (got != total) {
        std::fprintf(stderr, "QUIC lost bytes: %zu of %zu\n", got, total);
        std::exit(1);
    }
    conn.reset();
    server.reset();
    swork.reset();
    cwork.reset();
    // Dropping the guards alone would not end run() while timers or receives are still pending, so
    // both loops are stopped before the joins.
    sio.stop();
    cio.stop();
    st.join();
    ct.join();
    return f;
}

awaitable<std::pair<tcp::socket, tcp::socket>> tcp_pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(ex);
    // Connecting before accepting works on one coroutine because the kernel completes the
    // handshake from the listen queue.
    co_await client.async_connect(acc.local_endpoint(), use_awaitable);
    tcp::socket server = co_await acc.async_accept(use_awaitable);
    co_return std::pair{std::move(client), std::move(server)};
}

Figures tcp_run(size_t total) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    // Two threads share one context here, in line with the two loops of the QUIC run.
    for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });
    double cpu0 = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto fut = asio::co_spawn(io, [&]() -> awaitable<size_t> {
        auto [sender, a] = co_await tcp_pair();
        auto [b, receiver] = co_await tcp_pair();
        korvane::proxy::TcpStream sa(std::move(a)), sb(std::move(b)), ss(std::move(sender)), rr(std::move(receiver));
        (void)co_await rr.shutdown();
        // The three parts run at the same time and all must finish. They depend on each other: the
        // sender blocks once the socket buffers are full unless the relay and the receiver make
        // progress. The send yields no value, so two results remain.
        auto [counts, n] = co_await (korvane::proxy::relay_bidirectional(sa, sb) && send_stream(ss, total) && drain_stream(rr));
        (void)counts;
        co_return n;
    }, asio::use_future);
    size_t got = fut.get();
    Figures f{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpu_seconds() - cpu0};
    if (got != total) {
        std::fprintf(stderr, "TCP lost bytes\n");
        std::exit(1);
    }
    work.reset();
    for (auto& t : pool) t.join();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    std::string cc = argc > 2 ? argv[2] : "bbr";
    bool gso = argc > 3 && std::string(argv[3]) == "gso";
    // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824.
    size_t total = mib << 20;
    auto q = quic_run(total, cc, gso);
    auto t = tcp_run(total);
    double gib = double(total) / double(1ull << 30);
    // Uses decimal megabytes, unlike the MiB of the argument: 1 GiB in 2 seconds prints as 536.9.
    auto mbps = [&](const Figures& f) { return double(total) / f.seconds / 1e6; };
    std::printf("one stream, %zu MiB on loopback\n", mib);
    std::string label = "QUIC (" + cc + (gso ? ", gso)" : ")");
    std::printf("  %-24s %8.1f MB/s  %6.2f CPU s/GiB\n", label.c_str(), mbps(q), q.cpu / gib);
    std::printf("  TCP through the relay     %8.1f MB/s  %6.2f CPU s/GiB\n", mbps(t), t.cpu / gib);
    // Above 1, the first ratio means QUIC was faster and the second that it used more CPU per GiB.
    std::printf("  ratio QUIC/TCP            %8.2f        %6.2f\n", mbps(q) / mbps(t), (q.cpu / gib) / (t.cpu / gib));
}
