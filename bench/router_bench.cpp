// Routing decisions per second with 1000 rules, as a ratio to 10 rules. The target matches only
// the last rule, so every decision walks the whole list.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/outbound/registry.hpp"
#include "proxy/router/router.hpp"

namespace {

namespace asio = boost::asio;
using namespace korvane;
using Clock = std::chrono::steady_clock;

// Measures how the cost of a routing decision grows with the length of the rule list. An outbound
// that refuses all traffic is enough, since a decision selects an outbound and the benchmark never
// opens a connection through it. It is registered under the tag the rules use and under the
// default name before the routers are built. Each router is then asked about one fixed target in a
// coroutine on the calling thread, and the counts are turned into rates.
class NullOutbound final : public proxy::Outbound {
public:
    NullOutbound() : Outbound(proxy::OutboundSettings{.tag = "out", .connect_timeout = std::chrono::seconds(1)}) {}
    std::string_view protocol() const override { return "null"; }
    asio::awaitable<Result<std::shared_ptr<proxy::UdpSession>>> connect_udp(const proxy::TargetAddr&) override {
        co_return Error("none");
    }
    asio::awaitable<Result<proxy::ProxyStream>> open_stream() override { co_return Error("none"); }
    asio::awaitable<Result<proxy::ProxyStream>> handshake(proxy::ProxyStream, const proxy::TargetAddr&) override {
        co_return Error("none");
    }
};

// Rules of the usual kinds that miss the target, then one that takes it.
std::shared_ptr<proxy::Router> make_router(size_t rules) {
    config::RouterConfig rc;
    // Leaves room for the matching rule at the end: 10 rules are 9 misses and 1 hit. Writing i + 1
    // < rules instead of i < rules - 1 avoids wrapping below zero when rules is 0.
    for (size_t i = 0; i + 1 < rules; ++i) {
        config::RuleConfig r;
        r.outbound = "out";
        switch (i % 4) {
            case 0: r.domain = std::vector<std::string>{"site-" + std::to_string(i) + ".test"}; break;
            case 1: r.domain_suffix = std::vector<std::string>{".zone-" + std::to_string(i) + ".test"}; break;
            case 2: r.ip_cidr = std::vector<std::string>{"10." + std::to_string(i % 250) + ".0.0/16"}; break;
            // The upper port is 400 at most, as for i = 399, so these ranges never reach the
            // target's port 443.
            default: r.port_range = std::vector<std::string>{"1-" + std::to_string(1 + i % 400)}; break;
        }
        rc.rules.push_back(std::move(r));
    }
    config::RuleConfig last;
    last.outbound = "out";
    last.domain_suffix = std::vector<std::string>{"example.com"};
    rc.rules.push_back(std::move(last));
    return std::move(proxy::Router::create(rc)).value();
}

double decisions_per_second(const proxy::Router& router, std::chrono::milliseconds phase) {
    asio::io_context io;
    proxy::TargetAddr target = proxy::TargetAddr::parse("www.example.com:443").value();
    size_t done = 0;
    Clock::duration spent{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto start = Clock::now();
            while (Clock::now() - start < phase) {
                // Decisions go in batches of 64 so that reading the clock adds little to each one.
                for (int i = 0; i < 64; ++i) {
                    auto d = co_await router.select_outbound(
                        proxy::RouteContext{"in", proxy::NetworkType::Tcp, target, std::nullopt, nullptr});
                    // No index means that no rule matched. The list would then not do what the
                    // figure claims, so the run stops.
                    if (!d.matched_rule_index) std::abort();
                }
                done += 64;
            }
            // Taken after the last batch, so the rate uses the real duration and not the nominal
            // phase.
            spent = Clock::now() - start;
        },
        asio::detached);
    io.run();
    return static_cast<double>(done) / std::chrono::duration<double>(spent).count();
}

}  // namespace

int main() {
    auto out = std::make_shared<NullOutbound>();
    proxy::OutboundRegistry::global().insert("out", out);
    // The same object serves both names, so a lookup of the default name finds an outbound as
    // well.
    proxy::OutboundRegistry::global().insert(std::string(proxy::kDefaultServer), out);
    auto small = make_router(10);
    auto large = make_router(1000);
    // The result is dropped; the call only lets first-use costs pass before the timed runs.
    decisions_per_second(*small, std::chrono::milliseconds(100));  // warm-up
    double s = decisions_per_second(*small, std::chrono::milliseconds(500));
    double l = decisions_per_second(*large, std::chrono::milliseconds(500));
    std::printf("routing decisions/s with 10 rules:   %.0f\n", s);
    std::printf("routing decisions/s with 1000 rules: %.0f\n", l);
    // If the cost grew in step with the rule count this would be about 0.0100, hence the four
    // decimals; a value near 1 would mean that the length hardly matters.
    std::printf("ratio 1000/10 rules: %.4f\n", l / s);
    return 0;
}
