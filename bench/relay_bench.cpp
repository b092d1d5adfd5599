// Throughput of relay_bidirectional on loopback, as a ratio to a plain socket copy loop.
//
//   sender -> [a | copier | b] -> receiver
//
// The copier is either relay_bidirectional over two TcpStreams or a bare read/write loop on the
// sockets, with the relay's 1024-byte buffer and with a 64 KiB one.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxy/relay.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using korvane::proxy::TcpStream;

namespace {

// Times one-way transfers through a copier placed between two loopback socket pairs, of which this
// coroutine makes one at a time. Sender, copier and receiver run concurrently as coroutines on a
// shared io_context that a small thread pool drives. The end of the data travels as a half-close
// from the sender through the copier to the receiver, whose byte count must equal the amount sent.
// main runs each kind of copier several times, keeps the shortest time and prints the speeds and
// their ratios.
awaitable<std::pair<tcp::socket, tcp::socket>> tcp_pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(ex);
    co_await client.async_connect(acc.local_endpoint(), use_awaitable);
    tcp::socket server = co_await acc.async_accept(use_awaitable);
    co_return std::pair{std::move(client), std::move(server)};
}

// A failed write throws, and the exception surfaces at the future's get() in best_of.
awaitable<void> send_bytes(tcp::socket& s, size_t total) {
    std::vector<uint8_t> chunk(65536, 0x5a);
    for (size_t sent = 0; sent < total;) {
        size_t n = std::min(chunk.size(), total - sent);
        co_await asio::async_write(s, asio::buffer(chunk.data(), n), use_awaitable);
        sent += n;
    }
    s.shutdown(tcp::socket::shutdown_send);
}

// Errors arrive as values here, so end of file and a broken connection both just end the count;
// one_run finds a shortfall by comparing totals.
awaitable<size_t> drain(tcp::socket& s) {
    std::vector<uint8_t> buf(65536);
    size_t total = 0;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        total += n;
        if (ec) co_return total;
    }
}

// Reads again only after the whole block has been written, so at most one buffer of data is held
// at a time.
awaitable<void> plain_copy(tcp::socket& from, tcp::socket& to, size_t buf_size) {
    std::vector<uint8_t> buf(buf_size);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        if (ec) break;
        co_await asio::async_write(to, asio::buffer(buf.data(), n), use_awaitable);
    }
    // Passes the end of the data on; without it the receiver would wait for more and the run would
    // never finish.
    to.shutdown(tcp::socket::shutdown_send);
}

enum class Copier { Relay, Plain1K, Plain64K };

// Seconds to move `total` bytes through the copier.
awaitable<double> one_run(Copier how, size_t total) {
    auto [sender, a] = co_await tcp_pair();
    auto [b, receiver] = co_await tcp_pair();
    // Both pairs are connected by now, so only the transfer is timed.
    auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    if (how == Copier::Relay) {
        // The streams take the sockets over, so a and b must not be used in this branch from here
        // on.
        TcpStream sa(std::move(a)), sb(std::move(b));
        // The back direction ends at once: the receiver never talks.
        receiver.shutdown(tcp::socket::shutdown_send);
        auto [counts, n] =
            co_await (korvane::proxy::relay_bidirectional(sa, sb) && send_bytes(sender, total) && drain(receiver));
        // The first count belongs to the direction from a to b, which carries the payload.
        if (!counts || counts->first != total) {
            std::fprintf(stderr, "relay failed\n");
            std::exit(1);
        }
        got = n;
    } else {
        // The copy and the send yield nothing, so the combined result is just the receiver's
        // count.
        got = co_await (plain_copy(a, b, how == Copier::Plain1K ? 1024 : 65536) && send_bytes(sender, total) &&
                        drain(receiver));
    }
    if (got != total) {
        std::fprintf(stderr, "lost bytes\n");
        std::exit(1);
    }
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Blocks on each round before it starts the next, so rounds do not compete. At least one other
// thread must be running io, or get() would wait forever. Taking the minimum discards rounds
// slowed down by other activity on the machine.
double best_of(asio::io_context& io, Copier how, size_t total, int rounds) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto fut = asio::co_spawn(io, one_run(how, total), asio::use_future);
        best = std::min(best, fut.get());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    unsigned threads = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2;
    size_t total = mib << 20;
    asio::io_context io;
    // Keeps the pool threads inside run() before the first round and in the gaps between rounds.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });

    const int rounds = 3;
    double relay = best_of(io, Copier::Relay, total, rounds);
    double plain1k = best_of(io, Copier::Plain1K, total, rounds);
    double plain64k = best_of(io, Copier::Plain64K, total, rounds);
    auto mbps = [&](double s) { return static_cast<double>(total) / s / 1e6; };
    std::printf("relay_bidirectional: %zu MiB over loopback, %u threads, best of %d\n", mib, threads, rounds);
    std::printf("  relay (1 KiB buffer)      %8.1f MB/s\n", mbps(relay));
    // The arguments are times, so dividing plain by relay gives the ratio of speeds: 0.20 s plain
    // against 0.25 s relayed prints 0.80.
    std::printf("  plain copy (1 KiB buffer) %8.1f MB/s  ratio relay/plain %.2f\n", mbps(plain1k), plain1k / relay);
    std::printf("  plain copy (64 KiB)       %8.1f MB/s  ratio relay/plain %.2f\n", mbps(plain64k), plain64k / relay);

    // With the guard gone and no work left, run() returns on each thread and the joins succeed.
    work.reset();
    for (auto& t : pool) t.join();
}
