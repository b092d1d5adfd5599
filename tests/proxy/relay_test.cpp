#include "proxy/relay.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "support/async.hpp"
#include "support/tcp_probe.hpp"
#include "proxy/cancel_signal.hpp"
#include "proxy/prefixed_stream.hpp"
#include "proxy/router/counting.hpp"
#include "proxy/router/route_test_util.hpp"

// A namespace of its own: test files share translation units.
namespace korvane::proxy::relay_tests {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
    return v;
}

// Everything the socket delivers until the peer ends its sending side.
awaitable<std::vector<uint8_t>> read_to_end(tcp::socket& s) {
    std::vector<uint8_t> out;
    std::array<uint8_t, 65536> buf;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        out.insert(out.end(), buf.data(), buf.data() + n);
        if (ec) co_return out;
    }
}

awaitable<void> send_and_end(tcp::socket& s, std::vector<uint8_t> data) {
    co_await asio::async_write(s, asio::buffer(data), use_awaitable);
    s.shutdown(tcp::socket::shutdown_send);
}

// A TCP stream the relay cannot drive as a plain socket, so that it copies through the stream
// interface as it does for every stream that transforms its bytes.
class Opaque final : public HintedStream {
public:
    explicit Opaque(ProxyStream inner) : inner_(std::move(inner)) {}
    awaitable<Result<size_t>> read_some(asio::mutable_buffer b) override { return inner_->read_some(b); }
    awaitable<Result<size_t>> write_some(asio::const_buffer b) override { return inner_->write_some(b); }
    awaitable<Result<size_t>> write_some_more(asio::const_buffer b) override { return inner_->write_some_more(b); }
    awaitable<Result<void>> flush() override { return inner_->flush(); }
    awaitable<Result<void>> shutdown() override { return inner_->shutdown(); }
    void close_with_reset() override { inner_->close_with_reset(); }

private:
    ProxyStream inner_;
};

// Both ways of relaying: plain sockets driven directly, and streams copied through their interface.
constexpr bool kPaths[] = {true, false};
const char* path_name(bool direct) { return direct ? "direct" : "streams"; }

// Every stream kind the relay is handed over a socket: the socket itself, a prefixed stream whose
// prefix is out, and the counting wrappers of a tracked connection. Each runs on both roads.
enum class Layer { tcp, prefixed, counted };
constexpr Layer kLayers[] = {Layer::tcp, Layer::prefixed, Layer::counted};
const char* layer_name(Layer l) {
    switch (l) {
        case Layer::tcp: return "tcp";
        case Layer::prefixed: return "prefixed";
        case Layer::counted: return "counted";
    }
    return "?";
}

// The observer that counted streams report to, for the length of one case.
struct CountingScope {
    ObserverPtr observer = std::make_shared<Observer>();
    routetest::TestOutbound outbound{"relay-out"};
    CountingScope() {
        observer->register_inbound("relay-in", "mix");
        observer->register_outbound("relay-out", "test");
        set_observer_for_test(observer);
    }
    ~CountingScope() { set_observer_for_test(nullptr); }
    CountingScope(const CountingScope&) = delete;
    CountingScope& operator=(const CountingScope&) = delete;
    uint64_t uploaded() const { return observer->outbound_counters("relay-out")->counters->upload; }
    uint64_t downloaded() const { return observer->outbound_counters("relay-out")->counters->download; }
};

// client_a <-> [a | relay | b] <-> client_b
struct Relayed {
    tcp::socket client_a, client_b;
    ProxyStream a, b;
    int a_fd = -1;  // the socket under `a`
};

// `counting` must be given for Layer::counted.
awaitable<Relayed> relayed(bool direct, Layer layer = Layer::tcp, CountingScope* counting = nullptr) {
    auto [ca, sa] = co_await test::tcp_pair();
    auto [sb, cb] = co_await test::tcp_pair();
    const int a_fd = sa.native_handle();
    ProxyStream a = TcpStream::make(std::move(sa)), b = TcpStream::make(std::move(sb));
    if (layer == Layer::prefixed) {
        a = std::make_unique<PrefixedStream>(std::move(a), std::vector<uint8_t>{});
        b = std::make_unique<PrefixedStream>(std::move(b), std::vector<uint8_t>{});
    } else if (layer == Layer::counted) {
        auto dst = routetest::addr("127.0.0.1:9");
        auto t = track_tcp_connection(std::move(a), std::move(b), "relay-in", counting->outbound, std::nullopt, dst,
                                      dst, false);
        a = std::move(t.client);
        b = std::move(t.outbound);
    }
    if (!direct) {
        a = std::make_unique<Opaque>(std::move(a));
        b = std::make_unique<Opaque>(std::move(b));
    }
    DirectPath ignored;
    EXPECT_EQ(a->direct_path(ignored), direct);
    co_return Relayed{std::move(ca), std::move(cb), std::move(a), std::move(b), a_fd};
}

awaitable<std::vector<uint8_t>> read_to_end_later(tcp::socket& s) {
    // Late enough for the relay to find this side's socket full and hold what it has read.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await t.async_wait(use_awaitable);
    co_return co_await read_to_end(s);
}

using Counts = Result<std::pair<uint64_t, uint64_t>>;

TEST(Relay, LargeTransfersBothWaysWithByteCountsForEveryStreamKind) {
    auto to_b = pattern(5'000'000, 1), to_a = pattern(3'000'017, 7);
    for (Layer layer : kLayers)
    for (bool direct : kPaths) {
        SCOPED_TRACE(layer_name(layer));
        std::vector<uint8_t> got_a, got_b;
        std::optional<CountingScope> counting;
        if (layer == Layer::counted) counting.emplace();
        auto counts = test::run_async([&](auto) -> awaitable<Counts> {
            auto r = co_await relayed(direct, layer, counting ? &*counting : nullptr);
            auto [relay, ra, rb] = co_await (relay_bidirectional(*r.a, *r.b) && send_and_end(r.client_a, to_b) &&
                                             send_and_end(r.client_b, to_a) && read_to_end(r.client_a) &&
                                             read_to_end_later(r.client_b));
            got_a = std::move(ra);
            got_b = std::move(rb);
            co_return relay;
        });
        ASSERT_TRUE(counts.ok()) << path_name(direct) << ": " << counts.error().one_line();
        EXPECT_EQ(counts->first, to_b.size()) << path_name(direct);
        EXPECT_EQ(counts->second, to_a.size()) << path_name(direct);
        EXPECT_TRUE(got_b == to_b) << path_name(direct);
        EXPECT_TRUE(got_a == to_a) << path_name(direct);
        if (counting) {
            // Whichever road moved them, the counting layers saw every byte once.
            EXPECT_EQ(counting->uploaded(), to_b.size()) << path_name(direct);
            EXPECT_EQ(counting->downloaded(), to_a.size()) << path_name(direct);
        }
    }
}

// `first` says "hello" and ends; `second` hears it and the end, answers "world!" and ends.
awaitable<void> talk_half_closed(tcp::socket& first, tcp::socket& second, const bool& relay_done) {
    std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};  // not inline: GCC 12 coroutine bug
    co_await send_and_end(first, hello);
    auto heard = co_await read_to_end(second);
    EXPECT_EQ(std::string(heard.begin(), heard.end()), "hello");
    EXPECT_FALSE(relay_done);
    co_await asio::async_write(second, asio::buffer("world!", 6), use_awaitable);
    std::vector<char> back(6);
    co_await asio::async_read(first, asio::buffer(back), use_awaitable);
    EXPECT_EQ(std::string(back.begin(), back.end()), "world!");
    EXPECT_FALSE(relay_done);
    second.shutdown(tcp::socket::shutdown_send);
    auto rest = co_await read_to_end(first);
    EXPECT_TRUE(rest.empty());
}

awaitable<Counts> relay_and_mark(AsyncStream& a, AsyncStream& b, bool& done) {
    auto c = co_await relay_bidirectional(a, b);
    done = true;
    co_return c;
}

TEST(Relay, HalfCloseEachWayKeepsTheOtherDirectionFlowing) {
    for (bool direct : kPaths) {
        for (bool a_first : {true, false}) {
            auto counts = test::run_async([&](auto) -> awaitable<Counts> {
                auto r = co_await relayed(direct);
                bool done = false;
                tcp::socket& first = a_first ? r.client_a : r.client_b;
                tcp::socket& second = a_first ? r.client_b : r.client_a;
                co_return co_await (relay_and_mark(*r.a, *r.b, done) && talk_half_closed(first, second, done));
            });
            ASSERT_TRUE(counts.ok()) << path_name(direct) << ": " << counts.error().one_line();
            EXPECT_EQ(counts->first, a_first ? 5u : 6u);
            EXPECT_EQ(counts->second, a_first ? 6u : 5u);
        }
    }
}

TEST(Relay, ZeroBytesBothWaysEndsWithBothWritersShutDown) {
    for (bool direct : kPaths) {
        auto out = test::run_async([&](auto) -> awaitable<std::tuple<Counts, size_t, size_t>> {
            auto r = co_await relayed(direct);
            r.client_a.shutdown(tcp::socket::shutdown_send);
            r.client_b.shutdown(tcp::socket::shutdown_send);
            auto [c, ea, eb] =
                co_await (relay_bidirectional(*r.a, *r.b) && read_to_end(r.client_a) && read_to_end(r.client_b));
            co_return std::tuple{c, ea.size(), eb.size()};
        });
        auto& [counts, a_left, b_left] = out;
        ASSERT_TRUE(counts.ok()) << path_name(direct);
        EXPECT_EQ(*counts, (std::pair<uint64_t, uint64_t>{0, 0})) << path_name(direct);
        EXPECT_EQ(a_left, 0u);
        EXPECT_EQ(b_left, 0u);
    }
}

// Reads exactly `n` bytes (fewer only at the end).
awaitable<std::string> read_n(tcp::socket& s, size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(use_awaitable));
    out.resize(got);
    co_return out;
}

// A request and its answer, then bytes with the end right behind them each way: on a loop one
// thread runs, between an inbound's socket and an outbound's as korvane makes them, where reads
// that drain a socket are noted and the next waits for the loop's word.
TEST(Relay, OnAWorkersLoopExchangesAndEndsRightBehindBytesComeThroughOnBothRoads) {
    for (bool direct : kPaths) {
        auto out = test::run_async(
            [&](auto) -> awaitable<std::tuple<Counts, std::string, std::string>> {
                auto [client, inbound] = co_await test::product_tcp_pair();
                auto [outbound, origin] = co_await test::product_tcp_pair();
                ProxyStream a = TcpStream::make(std::move(inbound)), b = TcpStream::make(std::move(outbound));
                if (!direct) {
                    a = std::make_unique<Opaque>(std::move(a));
                    b = std::make_unique<Opaque>(std::move(b));
                }
                auto talk = [&]() -> awaitable<std::pair<std::string, std::string>> {
                    co_await asio::async_write(client, asio::buffer("hello", 5), use_awaitable);
                    std::string at_origin = co_await read_n(origin, 5);
                    co_await asio::async_write(origin, asio::buffer("world!", 6), use_awaitable);
                    std::string at_client = co_await read_n(client, 6);
                    co_await asio::async_write(client, asio::buffer("abc", 3), use_awaitable);
                    client.shutdown(tcp::socket::shutdown_send);
                    auto rest = co_await read_to_end(origin);
                    at_origin.append(rest.begin(), rest.end());
                    co_await asio::async_write(origin, asio::buffer("xyz", 3), use_awaitable);
                    origin.shutdown(tcp::socket::shutdown_send);
                    rest = co_await read_to_end(client);
                    at_client.append(rest.begin(), rest.end());
                    co_return std::pair{at_origin, at_client};
                };
                auto [counts, seen] = co_await (relay_bidirectional(*a, *b) && talk());
                co_return std::tuple{counts, seen.first, seen.second};
            },
            1);
        auto& [counts, at_origin, at_client] = out;
        ASSERT_TRUE(counts.ok()) << path_name(direct) << ": " << counts.error().one_line();
        EXPECT_EQ(*counts, (std::pair<uint64_t, uint64_t>{8, 9})) << path_name(direct);
        EXPECT_EQ(at_origin, "helloabc") << path_name(direct);
        EXPECT_EQ(at_client, "world!xyz") << path_name(direct);
    }
}

// How one peer ends a transfer, and what the peer on the other side of the relay must see.
struct PeerEnd {
    const char* name;
    bool origin_ends;  // B's peer, else A's
    bool reset;        // SO_LINGER 0 and close, else an orderly end of its sending side
};
constexpr PeerEnd kPeerEnds[] = {
    {"origin resets", true, true},
    {"client resets", false, true},
    {"origin ends cleanly", true, false},
    {"client ends cleanly", false, false},
};

struct SeenEnd {
    Counts relay;
    size_t bytes = 0;
    boost::system::error_code how;  // how the other peer's reads ended
};

// `ender` sends part of a transfer, then ends as `e` says.
awaitable<void> send_then_end(tcp::socket& ender, const PeerEnd& e) {
    auto part = pattern(200'000, 5);
    co_await asio::async_write(ender, asio::buffer(part), use_awaitable);
    if (!e.reset) {
        ender.shutdown(tcp::socket::shutdown_send);
        co_return;
    }
    ender.set_option(asio::socket_base::linger(true, 0));
    ender.close();
}

// Reads until an error or the end; after a clean end, ends its own side so the relay can finish.
awaitable<std::pair<size_t, boost::system::error_code>> read_until_ended(tcp::socket& s) {
    std::array<uint8_t, 65536> buf;
    size_t total = 0;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        total += n;
        if (!ec) continue;
        if (ec == asio::error::eof) s.shutdown(tcp::socket::shutdown_send);
        co_return std::pair{total, ec};
    }
}

TEST(Relay, AResetOnOneSideReachesTheOtherAsAResetAndACleanEndAsAnEndForEveryStreamKind) {
    for (Layer layer : kLayers)
    for (bool direct : kPaths) {
        for (const auto& e : kPeerEnds) {
            SCOPED_TRACE(layer_name(layer));
            std::optional<CountingScope> counting;
            if (layer == Layer::counted) counting.emplace();
            auto seen = test::run_async([&](auto) -> awaitable<SeenEnd> {
                auto r = co_await relayed(direct, layer, counting ? &*counting : nullptr);
                tcp::socket& ender = e.origin_ends ? r.client_b : r.client_a;
                tcp::socket& other = e.origin_ends ? r.client_a : r.client_b;
                if (!e.reset) {
                    auto [c, got] = co_await (relay_bidirectional(*r.a, *r.b) && send_then_end(ender, e) &&
                                              read_until_ended(other));
                    co_return SeenEnd{std::move(c), got.first, got.second};
                }
                // A reset ends the relay on its own; then its owner lets go of both streams, as a
                // routed connection does, and only then does the other peer look.
                auto c = co_await (relay_bidirectional(*r.a, *r.b) && send_then_end(ender, e));
                r.a.reset();
                r.b.reset();
                auto got = co_await read_until_ended(other);
                co_return SeenEnd{std::move(c), got.first, got.second};
            });
            std::string where = std::string(e.name) + ", " + path_name(direct);
            if (e.reset) {
                ASSERT_FALSE(seen.relay.ok()) << where;
                EXPECT_TRUE(seen.relay.error().is(ErrorKind::reset)) << where << ": " << seen.relay.error().one_line();
                EXPECT_EQ(seen.how, asio::error::connection_reset) << where << ": " << seen.how.message();
            } else {
                ASSERT_TRUE(seen.relay.ok()) << where << ": " << seen.relay.error().one_line();
                EXPECT_EQ(seen.how, asio::error::eof) << where;
                EXPECT_EQ(seen.bytes, 200'000u) << where;
            }
        }
    }
}

int relay_test_tcp_state(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return info.tcpi_state;
}

// The client closes its whole connection; the origin hears the end, still sends a few bytes, which
// the gone client answers with a reset that nothing reads, and only then ends. Shutting down the
// client's socket then finds it no longer connected: the end of a transfer, not a failure.
awaitable<bool> late_bytes_to_a_gone_client(Relayed& r) {
    r.client_a.close();
    auto heard = co_await read_to_end(r.client_b);
    EXPECT_TRUE(heard.empty());
    co_await asio::async_write(r.client_b, asio::buffer("late", 4), use_awaitable);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && relay_test_tcp_state(r.a_fd) != TCP_CLOSE; ++i) {
        pause.expires_after(std::chrono::milliseconds(2));
        co_await pause.async_wait(use_awaitable);
    }
    bool reset_seen = relay_test_tcp_state(r.a_fd) == TCP_CLOSE;
    r.client_b.shutdown(tcp::socket::shutdown_send);
    co_return reset_seen;
}

TEST(Relay, AClientGoneWholeBeforeTheOriginEndsIsACleanEndForEveryStreamKind) {
    for (Layer layer : kLayers)
    for (bool direct : kPaths) {
        SCOPED_TRACE(layer_name(layer));
        std::optional<CountingScope> counting;
        if (layer == Layer::counted) counting.emplace();
        auto out = test::run_async([&](auto) -> awaitable<std::pair<Counts, bool>> {
            auto r = co_await relayed(direct, layer, counting ? &*counting : nullptr);
            auto [c, reset_seen] = co_await (relay_bidirectional(*r.a, *r.b) && late_bytes_to_a_gone_client(r));
            co_return std::pair{std::move(c), reset_seen};
        });
        ASSERT_TRUE(out.second) << path_name(direct) << ": the client's reset never came";
        ASSERT_TRUE(out.first.ok()) << path_name(direct) << ": " << out.first.error().one_line();
        EXPECT_EQ(*out.first, (std::pair<uint64_t, uint64_t>{0, 4})) << path_name(direct);
    }
}

// Neither client has seen its connection end or fail.
bool both_open(Relayed& r) {
    r.client_a.non_blocking(true);
    r.client_b.non_blocking(true);
    std::array<char, 1> one{};
    boost::system::error_code ea, eb;
    r.client_a.read_some(asio::buffer(one), ea);
    r.client_b.read_some(asio::buffer(one), eb);
    return ea == asio::error::would_block && eb == asio::error::would_block;
}

awaitable<void> ping_then_cancel(tcp::socket& a, tcp::socket& b, CancelSignal close) {
    co_await asio::async_write(a, asio::buffer("ping", 4), use_awaitable);
    std::vector<char> got(4);
    co_await asio::async_read(b, asio::buffer(got), use_awaitable);
    close.cancel();
}

TEST(Relay, AClosedConnectionAbandonsTheRelayWithoutShuttingAnythingDown) {
    // The close comes before the relay has even started its directions, or in mid-flow.
    for (bool direct : kPaths) {
        for (bool early : {true, false}) {
            auto still_open = test::run_async([&](auto) -> awaitable<bool> {
                auto r = co_await relayed(direct);
                CancelSignal close;
                if (early) close.cancel();
                auto watch = [&]() -> awaitable<void> {
                    if (!early) co_await ping_then_cancel(r.client_a, r.client_b, close);
                    co_await close.wait();
                };
                // Relay second: an early close is then emitted before the relay's strand runs it.
                auto won = co_await (watch() || relay_bidirectional(*r.a, *r.b));
                EXPECT_EQ(won.index(), 0u);
                co_return both_open(r);
            });
            EXPECT_TRUE(still_open) << (early ? "early" : "mid-flow") << ", " << path_name(direct);
        }
    }
}

awaitable<void> ping_then_stop(tcp::socket& a, tcp::socket& b, std::shared_ptr<RelayStop> stop, bool early) {
    if (!early) {
        co_await asio::async_write(a, asio::buffer("ping", 4), use_awaitable);
        std::vector<char> got(4);
        co_await asio::async_read(b, asio::buffer(got), use_awaitable);
    }
    stop->stop();
}

TEST(Relay, AStopEndsTheRelayAsAbortedWithBothConnectionsLeftOpen) {
    for (bool direct : kPaths) {
        for (bool early : {true, false}) {
            auto out = test::run_async([&](auto) -> awaitable<std::pair<Counts, bool>> {
                auto r = co_await relayed(direct);
                auto stop = std::make_shared<RelayStop>();
                if (early) stop->stop();  // before the relay has started
                auto c = co_await (relay_bidirectional(*r.a, *r.b, stop) &&
                                   ping_then_stop(r.client_a, r.client_b, stop, early));
                co_return std::pair{std::move(c), both_open(r)};
            });
            const char* when = early ? "early" : "mid-flow";
            ASSERT_FALSE(out.first.ok()) << when << ", " << path_name(direct);
            EXPECT_EQ(out.first.error(), io_error(asio::error::operation_aborted)) << when << ", " << path_name(direct);
            EXPECT_TRUE(out.second) << when << ", " << path_name(direct);
        }
    }
}


// What one request through the relay left behind once the relay had taken all of it.
struct Leftover {
    int unsent = -1;        // bytes the relay wrote that its socket had not sent
    uint32_t segments = 0;  // data segments the relay's socket sent for the request
    bool whole = false;     // the far peer got exactly the request
};

// `size` bytes from `sender` through the relay to `receiver`. The relay reads and writes at once
// on this one thread, so once its reading socket has nothing left, it has written all it read,
// found nothing more and gone to wait for the reader: what it kept back for later must be out.
awaitable<Leftover> send_until_taken(tcp::socket& sender, int relay_reads, int relay_writes, tcp::socket& receiver,
                                     size_t size) {
    auto request = pattern(size, 11);
    const uint32_t segments_before = test::data_segments_out(relay_writes);
    co_await asio::async_write(sender, asio::buffer(request), use_awaitable);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000; ++i) {
        if (test::queued_bytes(sender.native_handle(), SIOCOUTQ) == 0 && test::queued_bytes(relay_reads, FIONREAD) == 0)
            break;
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(use_awaitable);
    }
    Leftover left;
    left.unsent = test::queued_bytes(relay_writes, SIOCOUTQNSD);
    left.segments = test::data_segments_out(relay_writes) - segments_before;
    std::vector<uint8_t> got(size);
    co_await asio::async_read(receiver, asio::buffer(got), use_awaitable);
    left.whole = got == request;
    co_return left;
}

// Requests that fit one read, that fill whole reads and stop, and whole reads with a short rest.
constexpr size_t kRequestSizes[] = {10, 1024, 3 * 1024, 4 * 1024 + 100};

TEST(Relay, WhatAReadThatFilledTheBufferKeptBackLeavesOnceTheReaderHasNoMore) {
    // On the streams road only a reader over a plain socket lets the writer keep bytes back: the
    // sending side's stream is the plain one there, the other opaque.
    for (bool direct : kPaths)
    for (bool a_sends : {true, false})
    for (size_t size : kRequestSizes) {
        auto left = test::run_async([&](auto) -> awaitable<Leftover> {
            auto [ca, sa] = co_await test::tcp_pair();
            auto [sb, cb] = co_await test::tcp_pair();
            // As on an outbound socket: no Nagle delay to tell apart from bytes kept back.
            sa.set_option(tcp::no_delay(true));
            sb.set_option(tcp::no_delay(true));
            const int a_fd = sa.native_handle(), b_fd = sb.native_handle();
            ProxyStream a = TcpStream::make(std::move(sa)), b = TcpStream::make(std::move(sb));
            if (!direct) {
                ProxyStream& far = a_sends ? b : a;
                far = std::make_unique<Opaque>(std::move(far));
            }
            tcp::socket& sender = a_sends ? ca : cb;
            tcp::socket& receiver = a_sends ? cb : ca;
            auto stop = std::make_shared<RelayStop>();
            auto exchange = [&]() -> awaitable<Leftover> {
                auto seen = co_await send_until_taken(sender, a_sends ? a_fd : b_fd, a_sends ? b_fd : a_fd, receiver, size);
                stop->stop();
                co_return seen;
            };
            auto [relay, seen] = co_await (relay_bidirectional(*a, *b, stop) && exchange());
            EXPECT_FALSE(relay.ok());
            co_return seen;
        });
        std::string where = std::string(path_name(direct)) + (a_sends ? ", a sends " : ", b sends ") +
                            std::to_string(size) + " bytes";
        EXPECT_EQ(left.unsent, 0) << where;
        EXPECT_TRUE(left.whole) << where;
        // Reads of the relay's buffer share segments instead of each going as its own.
        if (size > 2 * kRelayBuffer) {
            EXPECT_LE(left.segments, 2u) << where;
        }
    }
}

TEST(Relay, ADetachedRelayRunsOnlyBetweenPlainSocketsAndTellsItsOutcome) {
    auto to_b = pattern(200'000, 3), to_a = pattern(70'001, 9);
    auto out = test::run_async([&](auto) -> awaitable<std::tuple<bool, Counts, std::vector<uint8_t>, std::vector<uint8_t>>> {
        auto opaque = co_await relayed(false);
        bool refused = !relay_detached(*opaque.a, *opaque.b, nullptr, [](Counts) { ADD_FAILURE() << "ran"; });

        auto r = co_await relayed(true);
        auto outcome = std::make_shared<std::optional<Counts>>();
        CancelSignal done;
        EXPECT_TRUE(relay_detached(*r.a, *r.b, nullptr, [outcome, done](Counts c) {
            *outcome = std::move(c);
            done.cancel();
        }));
        auto [ra, rb] = co_await (send_and_end(r.client_a, to_b) && send_and_end(r.client_b, to_a) &&
                                  read_to_end(r.client_a) && read_to_end(r.client_b));
        co_await done.wait();
        co_return std::tuple{refused, **outcome, std::move(ra), std::move(rb)};
    });
    auto& [refused, counts, got_a, got_b] = out;
    EXPECT_TRUE(refused);
    ASSERT_TRUE(counts.ok()) << counts.error().one_line();
    EXPECT_EQ(*counts, (std::pair<uint64_t, uint64_t>{to_b.size(), to_a.size()}));
    EXPECT_TRUE(got_a == to_a);
    EXPECT_TRUE(got_b == to_b);
}

// A writer that accepts nothing.
class ZeroWriter final : public AsyncStream {
public:
    awaitable<Result<size_t>> read_some(asio::mutable_buffer) override {
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);  // never ends
        co_return Error("not reached");
    }
    awaitable<Result<size_t>> write_some(asio::const_buffer) override { co_return size_t{0}; }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
};

TEST(Relay, AWriterThatAcceptsNothingFailsTheRelay) {
    auto counts = test::run_async([&](auto) -> awaitable<Counts> {
        test::MemoryStream a({1, 2, 3});
        ZeroWriter b;
        co_return co_await relay_bidirectional(a, b);
    });
    ASSERT_FALSE(counts.ok());
    EXPECT_EQ(counts.error().message(), "write zero byte into writer");
}

// Hands out at most the next scripted amount per read, and notes the room each read offered.
class ScriptedReader final : public AsyncStream {
public:
    explicit ScriptedReader(std::vector<size_t> script) : script_(std::move(script)) {}
    awaitable<Result<size_t>> read_some(asio::mutable_buffer b) override {
        rooms.push_back(b.size());
        if (step_ == script_.size()) co_return size_t{0};
        size_t n = std::min(b.size(), script_[step_++]);
        std::memset(b.data(), static_cast<int>(step_), n);
        co_return n;
    }
    awaitable<Result<size_t>> write_some(asio::const_buffer b) override { co_return b.size(); }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
    std::vector<size_t> rooms;

private:
    std::vector<size_t> script_;
    size_t step_ = 0;
};

TEST(Relay, AStreamDirectionTakesALargerBufferWhileReadsFillItAndDropsItAfterOneThatDoesNot) {
    ScriptedReader a({5000, 70000, 3000, 500, 2000});
    test::MemoryStream b({});
    auto counts = test::run_async([&](auto) -> awaitable<Counts> { co_return co_await relay_bidirectional(a, b); });
    ASSERT_TRUE(counts.ok()) << counts.error().one_line();
    EXPECT_EQ(counts->first, 1024u + 65536 + 3000 + 500 + 1024);
    EXPECT_EQ(a.rooms, (std::vector<size_t>{1024, 65536, 65536, 1024, 1024, 65536}));
    ASSERT_EQ(b.written.size(), counts->first);
    EXPECT_EQ(b.written[1024 + 65536], 3);  // the third read's bytes follow the second's
}

// A destination that keeps what it takes in the process's memory, and so caps the busy step.
class CappedWriter final : public HintedStream {
public:
    awaitable<Result<size_t>> read_some(asio::mutable_buffer) override { co_return size_t{0}; }
    awaitable<Result<size_t>> write_some(asio::const_buffer b) override {
        taken += b.size();
        co_return b.size();
    }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
    size_t relay_step_limit() const override { return 8192; }
    size_t taken = 0;
};

// Bare, and as a routed TUN connection has it: under the counting layer of every routed client stream.
TEST(Relay, ADestinationThatHoldsWhatItTakesCapsTheBusyStepThroughItsLayers) {
    for (bool counted : {false, true}) {
        ScriptedReader a({5000, 70000, 500});
        auto capped = std::make_unique<CappedWriter>();
        CappedWriter& b = *capped;
        ProxyStream to = std::move(capped);
        if (counted)
            to = std::make_unique<CountingStream>(std::move(to), std::make_shared<TrafficCounters>(), nullptr, nullptr, true);
        auto counts = test::run_async([&](auto) -> awaitable<Counts> { co_return co_await relay_bidirectional(a, *to); });
        ASSERT_TRUE(counts.ok()) << counts.error().one_line();
        EXPECT_EQ(a.rooms, (std::vector<size_t>{1024, 8192, 8192, 1024})) << counted;
        EXPECT_EQ(counts->first, 1024u + 8192 + 500) << counted;
        EXPECT_EQ(b.taken, counts->first) << counted;
    }
}

// A destination that frames its writes in buffers of its own and lends the relay room in the
// next: what it takes is the bytes of its commits and its writes, in order. `fail_commit` makes
// every commit fail, `fail_lend` every loan.
class LendingWriter final : public HintedStream {
public:
    class Loan final : public WriteLoan {
    public:
        explicit Loan(LendingWriter& to) : to_(to), bytes_(kRelayFrameBytes) {}
        ~Loan() override {
            if (!spent_) ++to_.dropped;
        }
        asio::mutable_buffer room() override { return asio::buffer(bytes_); }
        Result<void> commit(size_t n) override {
            spent_ = true;
            if (to_.fail_commit) return Error(ErrorKind::reset, "session closed");
            to_.taken.insert(to_.taken.end(), bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
            to_.commits.push_back(n);
            return {};
        }

    private:
        LendingWriter& to_;
        std::vector<uint8_t> bytes_;
        bool spent_ = false;
    };
    static constexpr size_t kRelayFrameBytes = 65529;

    awaitable<Result<size_t>> read_some(asio::mutable_buffer) override { co_return size_t{0}; }
    awaitable<Result<size_t>> write_some(asio::const_buffer b) override {
        auto* p = static_cast<const uint8_t*>(b.data());
        taken.insert(taken.end(), p, p + b.size());
        writes.push_back(b.size());
        co_return b.size();
    }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
    size_t relay_step_limit() const override { return kRelayFrameBytes; }
    bool lends_writes(DirectPath&) override { return true; }
    awaitable<Result<std::unique_ptr<WriteLoan>>> lend_write() override {
        if (fail_lend) co_return Error(ErrorKind::cancelled, "write cancelled");
        co_return std::unique_ptr<WriteLoan>(std::make_unique<Loan>(*this));
    }

    bool fail_commit = false, fail_lend = false;
    std::vector<uint8_t> taken;
    std::vector<size_t> commits, writes;  // the sizes of each
    int dropped = 0;                      // loans given back uncommitted
};

// What fills a busy step is read straight into the destination's loan, what the small buffer
// reads is written as before; the bytes arrive whole and in order, a counting layer above counts
// both, and a loan the relay read nothing into (it went to wait, or met the end) writes nothing.
TEST(Relay, ADestinationThatLendsItsNextWriteIsReadIntoInPlaceThroughItsLayers) {
    for (bool counted : {false, true}) {
        ScriptedReader a({5000, 70000, 3000, 500, 2000});
        auto lending = std::make_unique<LendingWriter>();
        LendingWriter& b = *lending;
        ProxyStream to = std::move(lending);
        auto counters = std::make_shared<TrafficCounters>();
        if (counted) to = std::make_unique<CountingStream>(std::move(to), counters, nullptr, nullptr, true);
        auto counts = test::run_async([&](auto) -> awaitable<Counts> { co_return co_await relay_bidirectional(a, *to); });
        ASSERT_TRUE(counts.ok()) << counts.error().one_line();
        const size_t total = 1024 + LendingWriter::kRelayFrameBytes + 3000 + 500 + 1024;
        EXPECT_EQ(counts->first, total) << counted;
        EXPECT_EQ(b.commits, (std::vector<size_t>{LendingWriter::kRelayFrameBytes, 3000})) << counted;
        EXPECT_EQ(b.writes, (std::vector<size_t>{1024, 500, 1024})) << counted;
        // One before the reader said it can not wait bare, one at the end.
        EXPECT_EQ(b.dropped, 2) << counted;
        std::vector<uint8_t> expected;
        for (auto [step, n] : {std::pair{1, 1024}, {2, 65529}, {3, 3000}, {4, 500}, {5, 1024}})
            expected.insert(expected.end(), static_cast<size_t>(n), static_cast<uint8_t>(step));
        EXPECT_EQ(b.taken, expected) << counted;
        if (counted) {
            EXPECT_EQ(counters->download.load(), total);
        }
    }
}

// A loan that can not be had or committed fails the relay as a write that fails would.
TEST(Relay, ALoanRefusedOrUncommittedFailsTheRelayWithItsError) {
    for (bool at_commit : {false, true}) {
        ScriptedReader a({2000, 70000});
        LendingWriter b;
        (at_commit ? b.fail_commit : b.fail_lend) = true;
        auto counts = test::run_async([&](auto) -> awaitable<Counts> { co_return co_await relay_bidirectional(a, b); });
        ASSERT_FALSE(counts.ok());
        EXPECT_EQ(counts.error().message(), at_commit ? "session closed" : "write cancelled");
        EXPECT_TRUE(b.commits.empty());
        EXPECT_EQ(b.writes, (std::vector<size_t>{1024}));
    }
}

// A reader that holds payloads in memory (as a framing stream queues them) and lends them where
// they lie; once they are gone a read gives `tail` bytes, then the end.
class HoldingReader final : public HintedStream {
public:
    HoldingReader(std::vector<std::vector<uint8_t>> held, size_t tail) : held_(std::move(held)), tail_(tail) {}
    awaitable<Result<size_t>> read_some(asio::mutable_buffer b) override {
        EXPECT_EQ(next_, held_.size()) << "a read while payloads were held";
        size_t n = std::min(b.size(), tail_);
        std::memset(b.data(), 0xee, n);
        tail_ -= n;
        co_return n;
    }
    asio::const_buffer held_bytes(DirectPath&) override {
        if (next_ == held_.size()) return {};
        return asio::buffer(held_[next_].data() + pos_, held_[next_].size() - pos_);
    }
    void consume_held(size_t n) override {
        pos_ += n;
        if (pos_ == held_[next_].size()) {
            ++next_;
            pos_ = 0;
        }
    }
    awaitable<Result<size_t>> write_some(asio::const_buffer b) override { co_return b.size(); }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

    // Whether `p` lies in one of the held payloads.
    bool holds(const void* p) const {
        for (const auto& h : held_)
            if (p >= h.data() && p < h.data() + h.size()) return true;
        return false;
    }

private:
    std::vector<std::vector<uint8_t>> held_;
    size_t next_ = 0, pos_ = 0, tail_;
};

// Takes at most 4096 bytes a write, noting where each came from.
class SourceWriter final : public AsyncStream {
public:
    awaitable<Result<size_t>> read_some(asio::mutable_buffer) override { co_return size_t{0}; }
    awaitable<Result<size_t>> write_some(asio::const_buffer b) override {
        size_t n = std::min<size_t>(b.size(), 4096);
        auto* p = static_cast<const uint8_t*>(b.data());
        taken.insert(taken.end(), p, p + n);
        sources.push_back(p);
        co_return n;
    }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
    std::vector<uint8_t> taken;
    std::vector<const uint8_t*> sources;
};

// Payloads a reader holds go on from where they lie, in order and whole however the writer cuts
// them, counted by a counting layer above the reader as reads would be; then reads take over.
TEST(Relay, PayloadsAReaderHoldsAreWrittenFromWhereTheyLieThroughItsLayers) {
    for (bool counted : {false, true}) {
        std::vector<std::vector<uint8_t>> held = {pattern(3000, 1), pattern(70000, 2), pattern(10, 3)};
        auto holding = std::make_unique<HoldingReader>(held, 500);
        HoldingReader& a = *holding;
        ProxyStream from = std::move(holding);
        auto counters = std::make_shared<TrafficCounters>();
        if (counted) from = std::make_unique<CountingStream>(std::move(from), counters, nullptr, nullptr, true);
        SourceWriter b;
        auto counts = test::run_async([&](auto) -> awaitable<Counts> { co_return co_await relay_bidirectional(*from, b); });
        ASSERT_TRUE(counts.ok()) << counts.error().one_line();
        const size_t total = 3000 + 70000 + 10 + 500;
        EXPECT_EQ(counts->first, total) << counted;
        std::vector<uint8_t> expected;
        for (const auto& h : held) expected.insert(expected.end(), h.begin(), h.end());
        expected.insert(expected.end(), 500, 0xee);
        EXPECT_EQ(b.taken, expected) << counted;
        ASSERT_FALSE(b.sources.empty());
        size_t in_place = 0;
        for (const auto* p : b.sources) in_place += a.holds(p);
        EXPECT_EQ(in_place, b.sources.size() - 1) << counted;  // all but the tail's write
        if (counted) {
            EXPECT_EQ(counters->upload.load(), total);
        }
    }
}

// A layered reader as the relay sees a TLS session: bursts of bytes at hand, each read handing
// out at most one record of them (`record` 0: all at hand), and between bursts a wait, which
// `bare` makes through wait_readable, holding no buffer. The wait before the burst `hold_at`
// lasts until `release` fires, and `parked` tells the test it has begun.
class BurstReader final : public HintedStream {
public:
    BurstReader(std::vector<size_t> bursts, size_t record, bool bare, size_t hold_at = SIZE_MAX)
        : bursts_(std::move(bursts)), record_(record), bare_(bare), hold_at_(hold_at) {}

    awaitable<Result<size_t>> read_some(asio::mutable_buffer b) override {
        if (at_hand_ == 0) {
            parked_room = b.size();
            co_await next_burst();
            parked_room = 0;
            if (at_hand_ == 0) co_return size_t{0};
        }
        co_return take(b);
    }
    std::optional<Result<size_t>> read_waiting(asio::mutable_buffer b) override {
        if (!bare_ || at_hand_ == 0) return std::nullopt;
        return Result<size_t>(take(b));
    }
    awaitable<Result<bool>> wait_readable() override {
        if (!bare_) co_return false;
        if (at_hand_ == 0) {
            parked_bare = true;
            co_await next_burst();
            parked_bare = false;
        }
        co_return true;
    }
    awaitable<Result<size_t>> write_some(asio::const_buffer b) override { co_return b.size(); }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

    size_t parked_room = 0;    // the room of a read that waits for the next burst
    bool parked_bare = false;  // a wait_readable waits for it
    CancelSignal parked, release;

private:
    awaitable<void> next_burst() {
        if (next_ == bursts_.size()) co_return;  // the end is at hand
        if (next_ == hold_at_) {
            parked.cancel();
            co_await release.wait();
        } else {
            co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        }
        at_hand_ = bursts_[next_++];
    }
    size_t take(asio::mutable_buffer b) {
        if (record_left_ == 0) record_left_ = record_ ? std::min(record_, at_hand_) : at_hand_;
        size_t n = std::min(b.size(), record_left_);
        std::memset(b.data(), 7, n);
        record_left_ -= n;
        at_hand_ -= n;
        return n;
    }

    std::vector<size_t> bursts_;
    size_t record_, at_hand_ = 0, record_left_ = 0, next_ = 0;
    bool bare_;
    size_t hold_at_;
};

// Notes the size of every write; its own side ends at once.
class StepWriter final : public AsyncStream {
public:
    awaitable<Result<size_t>> read_some(asio::mutable_buffer) override { co_return size_t{0}; }
    awaitable<Result<size_t>> write_some(asio::const_buffer b) override {
        steps.push_back(b.size());
        co_return b.size();
    }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
    std::vector<size_t> steps;
};

TEST(Relay, ABusyLayeredReaderHandsOnEachRecordInOneStepAcrossItsWaits) {
    constexpr size_t kRecord = 16 * 1024;
    BurstReader a({4 * kRecord, 3 * kRecord}, kRecord, true);
    StepWriter b;
    auto counts = test::run_async([&](auto) -> awaitable<Counts> { co_return co_await relay_bidirectional(a, b); });
    ASSERT_TRUE(counts.ok()) << counts.error().one_line();
    EXPECT_EQ(counts->first, 7 * kRecord);
    // The first read is the small buffer's; every record after it comes whole, the wait between
    // the bursts included.
    std::vector<size_t> steps = {kRelayBuffer, kRecord - kRelayBuffer};
    steps.resize(8, kRecord);
    EXPECT_EQ(b.steps, steps);
}

struct IdleAfterBurst {
    const char* name;
    bool bare;
    size_t burst;         // what was at hand before the reader went quiet
    bool parked_bare;     // the direction waits in wait_readable, holding no buffer
    size_t parked_room;   // else in a read with this room
};
constexpr IdleAfterBurst kIdleAfterBurst[] = {
    {"ends on a short read", true, kRelayBuffer + 64 * 1024 + 100, true, 0},
    {"ends on a full buffer", true, kRelayBuffer + 64 * 1024, true, 0},
    {"can not wait bare, ends short", false, kRelayBuffer + 64 * 1024 + 100, false, kRelayBuffer},
};

TEST(Relay, AQuietDirectionWaitsHoldingAtMostTheSmallBufferAfterABurst) {
    for (const auto& c : kIdleAfterBurst) {
        BurstReader a({c.burst, 10}, 0, c.bare, 1);
        StepWriter b;
        auto seen = test::run_async([&](auto) -> awaitable<std::pair<bool, size_t>> {
            auto watch = [&]() -> awaitable<std::pair<bool, size_t>> {
                co_await a.parked.wait();
                std::pair<bool, size_t> at{a.parked_bare, a.parked_room};
                a.release.cancel();
                co_return at;
            };
            auto [relay, at] = co_await (relay_bidirectional(a, b) && watch());
            EXPECT_TRUE(relay.ok());
            if (relay.ok()) {
                EXPECT_EQ(relay->first, c.burst + 10);
            }
            co_return at;
        });
        EXPECT_EQ(seen.first, c.parked_bare) << c.name;
        EXPECT_EQ(seen.second, c.parked_room) << c.name;
    }
}

awaitable<size_t> read_n(AsyncStream& s, size_t room) {
    std::vector<uint8_t> buf(room);
    auto r = co_await s.read_some(asio::buffer(buf));
    co_return r.value();
}

TEST(PrefixedStream, ServesThePrefixBeforeTheInnerStream) {
    auto inner = std::make_unique<test::MemoryStream>(std::vector<uint8_t>{'x', 'y'});
    auto* raw = inner.get();
    PrefixedStream s(std::move(inner), std::vector<uint8_t>(10, '0'));
    std::vector<size_t> sizes;
    std::vector<int> inner_reads;
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        for (int i = 0; i < 5; ++i) {
            sizes.push_back(co_await read_n(s, 4));
            inner_reads.push_back(raw->reads);
        }
        co_return true;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2, 2, 0}));
    EXPECT_EQ(inner_reads, (std::vector<int>{0, 0, 0, 1, 2}));
}

TEST(PrefixedStream, WritesAndShutdownGoToTheInnerStream) {
    auto inner = std::make_unique<test::MemoryStream>(std::vector<uint8_t>{});
    auto* raw = inner.get();
    PrefixedStream s(std::move(inner), {});
    EXPECT_FALSE(s.is_write_vectored());
    auto wrote = test::run_async([&](auto) -> awaitable<size_t> {
        // One buffer per gather write: the first that is not empty.
        std::array<asio::const_buffer, 3> parts{asio::const_buffer(), asio::buffer("ab", 2), asio::buffer("cd", 2)};
        auto n = co_await s.write_vectored(parts);
        auto shut = co_await s.shutdown();
        EXPECT_TRUE(shut.ok());
        co_return n.value();
    });
    EXPECT_EQ(wrote, 2u);
    EXPECT_EQ(std::string(raw->written.begin(), raw->written.end()), "ab");
    EXPECT_TRUE(raw->shut_down);
}

TEST(PrefixedStream, EmptyPrefixPassesReadsThrough) {
    PrefixedStream s(std::make_unique<test::MemoryStream>(std::vector<uint8_t>{1, 2, 3}, 2), {});
    std::vector<size_t> sizes;
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        for (int i = 0; i < 3; ++i) sizes.push_back(co_await read_n(s, 8));
        co_return true;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 1, 0}));
}

}  // namespace
}  // namespace korvane::proxy::relay_tests
