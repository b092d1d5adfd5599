// Cached-answer lookups per second through the DNS path (plain server, answer cache in memory),
// as a ratio to dnsmasq answering the same names directly over loopback UDP. One thread each.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "dns/dns_test_util.hpp"
#include "cache/cache.hpp"
#include "dns/message_ops.hpp"
#include "dns/registry.hpp"
#include "proxy/outbound/registry.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace korvane;

// Starts a dnsmasq that knows a fixed set of names, then asks for them in two ways. The direct way
// sends prebuilt queries over one UDP socket with a constant number in flight. The other way
// configures a server that has the same dnsmasq as its upstream and an answer cache, looks each
// name up once to fill that cache, and times repeated lookups. The outbound, the cache and the
// server refer to each other by the strings "loop" and "bench", which must stay the same where
// they are registered and where they are used.
constexpr auto kPhase = std::chrono::seconds(1);
constexpr size_t kNames = 200;
constexpr size_t kWindow = 16;  // queries in flight towards dnsmasq

// Wraps around, so a running counter can serve as the index: 200 gives h0.bench.test again.
std::string name_at(size_t i) { return "h" + std::to_string(i % kNames) + ".bench.test"; }

// Answers per second from dnsmasq with `kWindow` queries kept in flight on one socket.
double dnsmasq_rate(uint16_t port) {
    // The receive loop relies on recv coming back without data after a while; otherwise a lost
    // reply would stall it and the end of the phase would go unnoticed.
    int fd = dns::test::loopback_udp_client(port, std::chrono::milliseconds(100));
    if (fd < 0) return 0;
    std::vector<std::vector<uint8_t>> queries;
    // Encoded before the clock starts, so building messages is no part of the direct figure.
    for (size_t i = 0; i < kNames; ++i) queries.push_back(dns::build_dns_query(name_at(i), dns::kTypeA).value());
    size_t sent = 0, answered = 0;
    auto send_one = [&] {
        const auto& q = queries[sent++ % kNames];
        ::send(fd, q.data(), q.size(), 0);
    };
    const auto start = Clock::now();
    for (size_t i = 0; i < kWindow; ++i) send_one();
    uint8_t buf[512];
    while (Clock::now() - start < kPhase) {
        // Each reply releases one new query, which keeps the window full. Replies are only
        // counted, not matched to their queries.
        if (::recv(fd, buf, sizeof buf, 0) > 0) {
            ++answered;
            send_one();
        } else {
            // A lost datagram: put the window back to its size.
            for (size_t i = 0; i < kWindow; ++i) send_one();
        }
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return static_cast<double>(answered) / secs;
}

// Lookups per second through the plain server once every name sits in its answer cache.
double cached_rate(const dns::DnsServerPtr& server, const proxy::OutboundPtr& via, bool* failed) {
    asio::io_context io;
    double rate = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Fills the cache before the clock starts, so the trips to dnsmasq stay out of the
            // rate.
            for (size_t i = 0; i < kNames; ++i)
                if (!(co_await server->lookup(name_at(i), false, via)).ok()) *failed = true;
            size_t done = 0;
            const auto start = Clock::now();
            while (Clock::now() - start < kPhase) {
                // The clock is read once per 256 lookups, as reading it each time would weigh on
                // an answer from memory. The counter also picks the name, so the lookups go round
                // all 200.
                for (int batch = 0; batch < 256; ++batch, ++done) {
                    auto r = co_await server->lookup(name_at(done), false, via);
                    // An empty answer counts as a failure too; the flag only gets set, and the
                    // loop carries on.
                    if (!r.ok() || r->empty()) *failed = true;
                }
            }
            rate = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
        },
        asio::detached);
    io.run();
    return rate;
}

}  // namespace

int main() {
    std::vector<std::string> records;
    for (size_t i = 0; i < kNames; ++i)
        records.push_back("--host-record=" + name_at(i) + ",10.9." + std::to_string(i / 256) + "." +
                          std::to_string(i % 256));
    dns::test::Dnsmasq dnsmasq(records);
    if (!dnsmasq.running()) {
        std::fprintf(stderr, "dnsmasq did not start\n");
        return 1;
    }
    config::Config cfg;
    config::CacheConfig answers;
    // Comes to 800 for 200 names.
    answers.memory_size = 4 * kNames;  // every name stays in memory
    cfg.cache.emplace("bench", answers);
    (void)cache::init_cache(cfg);
    auto via = std::make_shared<dns::test::LoopUdpOutbound>("loop");
    // Registered before init_dns runs, since the server entry below names this outbound.
    proxy::OutboundRegistry::global().insert("loop", via);
    config::DnsServerConfig up;
    up.type = "udp";
    up.address = dnsmasq.address();
    up.port = dnsmasq.port();
    up.outbound = "loop";
    up.cache = "bench";
    cfg.dns.servers.emplace("up", up);
    if (auto r = dns::init_dns(cfg); !r.ok()) {
        std::fprintf(stderr, "%s\n", r.error().one_line().c_str());
        return 1;
    }
    auto server = dns::get_dns_server("up").value();

    bool failed = false;
    const double direct = dnsmasq_rate(dnsmasq.port());
    const double cached = cached_rate(server, via, &failed);
    std::printf("%-44s %12s\n", "queries (A, 200 names, one thread)", "answers/s");
    std::printf("%-44s %12.0f\n", "dnsmasq directly over loopback UDP", direct);
    std::printf("%-44s %12.0f\n", "DNS path, answered from the answer cache", cached);
    std::printf("ratio DNS path / dnsmasq: %.1fx\n", cached / direct);
    // Runs ahead of the failure check, so both ways out from here leave the server registry empty.
    dns::clear_dns_servers();
    // The figures are printed even after a failure; the exit code tells a script not to trust
    // them.
    if (failed) {
        std::fprintf(stderr, "a lookup failed\n");
        return 1;
    }
    return 0;
}
