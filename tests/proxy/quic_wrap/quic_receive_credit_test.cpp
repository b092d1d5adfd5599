// Connection-level receive credit over a real loopback connection: every byte a reader takes or a
// dropped stream discards goes back to the peer's window, in whatever order the peer's end, the
// stream's close and the read come, so that a long-lived connection never runs out of it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/task_end.hpp"
#include "proxy/quic_wrap/loopback_pair.hpp"
#include "proxy/quic_wrap/quic.hpp"
#include "proxy/timeout.hpp"

namespace korvane::quic_receive_credit_test {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using quic::QuicConnectionPtr;
using quic::QuicStreamPtr;

constexpr size_t kAnswer = 200 * 1024;

enum class PeerEnd { fin, reset, none };
enum class Reader { reads_all, drops_unread, reads_half_then_drops };

struct CreditCase {
    const char* name;
    PeerEnd end;
    bool closed_first;  // our side finished too and was acknowledged before the reader acts
    Reader reader;
};

// Reads until the end, an error, or `limit` bytes.
awaitable<size_t> credit_drain(proxy::AsyncStream& s, size_t limit) {
    std::array<uint8_t, 4096> buf{};
    size_t got = 0;
    while (got < limit) {
        auto r = co_await s.read_some(asio::buffer(buf.data(), std::min(buf.size(), limit - got)));
        if (!r || *r == 0) break;
        got += *r;
    }
    co_return got;
}

// One request and its echo on a stream of its own: once it is back, the peer has acknowledged
// what we sent before it.
awaitable<bool> credit_round_trip(QuicConnectionPtr client, QuicConnectionPtr server) {
    using namespace asio::experimental::awaitable_operators;
    auto ask = [&]() -> awaitable<bool> {
        auto opened = co_await client->open_bi();
        if (!opened) co_return false;
        uint8_t b = 7;
        if (!co_await proxy::write_all(**opened, asio::buffer(&b, 1))) co_return false;
        (void)co_await (*opened)->shutdown();
        co_return co_await credit_drain(**opened, 16) == 1;
    };
    auto answer = [&]() -> awaitable<bool> {
        auto accepted = co_await server->accept_bi();
        if (!accepted) co_return false;
        uint8_t b = 0;
        auto r = co_await (*accepted)->read_some(asio::buffer(&b, 1));
        if (!r || *r != 1) co_return false;
        if (!co_await proxy::write_all(**accepted, asio::buffer(&b, 1))) co_return false;
        (void)co_await (*accepted)->shutdown();
        co_return true;
    };
    auto both = co_await (ask() && answer());
    co_return std::get<0>(both) && std::get<1>(both);
}

awaitable<std::string> credit_case(asio::any_io_executor ex, CreditCase c) {
    auto settings = quic::QuicSettings{};
    auto set_up = co_await test::open_quic_loopback_stream(ex, settings);
    if (!set_up) co_return "set-up: " + set_up.error().one_line();
    QuicConnectionPtr client = set_up->pair.client_conn;
    QuicConnectionPtr server = set_up->pair.server_conn;
    QuicStreamPtr ours = std::move(set_up->stream.client);
    QuicStreamPtr theirs = std::move(set_up->stream.server);
    std::string verdict;
    if (c.closed_first) (void)co_await ours->shutdown();
    std::vector<uint8_t> answer(kAnswer, 0x5a);
    if (!co_await proxy::write_all(*theirs, asio::buffer(answer))) co_return "answer not written";
    // The whole answer is with us before the peer ends it, so that a reset cuts nothing in flight.
    bool arrived = co_await test::eventually([&] { return client->held_receive_bytes() == kAnswer; });
    if (!arrived) co_return fmt::format("held {} of {} bytes", client->held_receive_bytes(), kAnswer);
    if (c.end == PeerEnd::fin) (void)co_await theirs->shutdown();
    if (c.end == PeerEnd::reset) theirs->reset(3);
    if (c.end != PeerEnd::none || c.closed_first) {
        if (!co_await credit_round_trip(client, server)) co_return "no round trip";
    }

    switch (c.reader) {
        case Reader::reads_all: {
            size_t got = co_await credit_drain(*ours, c.end == PeerEnd::none ? kAnswer : SIZE_MAX);
            if (got != kAnswer) co_return fmt::format("read {} of {} bytes", got, kAnswer);
            break;
        }
        case Reader::drops_unread: break;
        case Reader::reads_half_then_drops: (void)co_await credit_drain(*ours, kAnswer / 2); break;
    }
    ours.reset();
    if (!co_await test::eventually([&] { return client->held_receive_bytes() == 0; }))
        verdict = fmt::format("{} bytes never given back", client->held_receive_bytes());
    theirs.reset();
    client->close(0, "");
    server->close(0, "");
    co_return verdict;
}

TEST(QuicReceiveCredit, EveryByteReadOrDroppedGoesBackInEveryOrder) {
    const CreditCase cases[] = {
        {"fin, read while open", PeerEnd::fin, false, Reader::reads_all},
        {"fin, read after the stream closed", PeerEnd::fin, true, Reader::reads_all},
        {"fin, dropped unread while open", PeerEnd::fin, false, Reader::drops_unread},
        {"fin, dropped unread after the close", PeerEnd::fin, true, Reader::drops_unread},
        {"fin, half read then dropped after the close", PeerEnd::fin, true, Reader::reads_half_then_drops},
        {"reset, read", PeerEnd::reset, false, Reader::reads_all},
        {"reset, dropped unread", PeerEnd::reset, false, Reader::drops_unread},
        {"reset, dropped unread after the close", PeerEnd::reset, true, Reader::drops_unread},
        {"no end, read", PeerEnd::none, false, Reader::reads_all},
        {"no end, half read then dropped", PeerEnd::none, false, Reader::reads_half_then_drops},
        {"no end, dropped unread", PeerEnd::none, true, Reader::drops_unread},
    };
    for (const auto& c : cases) {
        auto verdict = test::run_async([&](auto ex) { return credit_case(ex, c); });
        EXPECT_EQ(verdict, "") << c.name;
    }
}

// Echo streams, `parallel` at a time, until `total` have come back whole over one connection.
awaitable<std::string> credit_echo_one(QuicConnectionPtr client, int n) {
    auto opened = co_await client->open_bi();
    if (!opened) co_return "open: " + opened.error().one_line();
    QuicStreamPtr s = std::move(*opened);
    std::vector<uint8_t> out(64 * 1024);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + n);
    using namespace asio::experimental::awaitable_operators;
    auto send = [&]() -> awaitable<bool> {
        if (!co_await proxy::write_all(*s, asio::buffer(out))) co_return false;
        co_return static_cast<bool>(co_await s->shutdown());
    };
    auto receive = [&]() -> awaitable<std::vector<uint8_t>> {
        std::vector<uint8_t> back;
        std::array<uint8_t, 4096> buf{};
        for (;;) {
            auto r = co_await s->read_some(asio::buffer(buf));
            if (!r || *r == 0) break;
            back.insert(back.end(), buf.begin(), buf.begin() + *r);
        }
        co_return back;
    };
    auto echo = send() && receive();
    auto both = co_await proxy::with_timeout(std::move(echo), 10s);
    if (!both) co_return fmt::format("stream {} wedged", n);
    if (!std::get<0>(*both) || std::get<1>(*both) != out) co_return fmt::format("stream {} came back wrong", n);
    co_return "";
}

awaitable<void> credit_echo_server(QuicConnectionPtr server) {
    for (;;) {
        auto accepted = co_await server->accept_bi();
        if (!accepted) co_return;
        auto serve = [](QuicStreamPtr s) -> awaitable<void> {
            std::array<uint8_t, 16 * 1024> buf{};
            for (;;) {
                auto r = co_await s->read_some(asio::buffer(buf));
                if (!r || *r == 0) break;
                if (!co_await proxy::write_all(*s, asio::buffer(buf.data(), *r))) co_return;
            }
            (void)co_await s->shutdown();
        };
        asio::co_spawn(server->executor(), serve(std::move(*accepted)), test::FailOnThrow{"echo stream"});
    }
}

// A loopback pair whose server echoes every stream it accepts.
awaitable<Result<test::QuicLoopbackPair>> credit_echo_pair(asio::any_io_executor ex) {
    auto settings = quic::QuicSettings{};
    auto pair = co_await test::open_quic_loopback_pair(ex, settings);
    if (pair) asio::co_spawn(ex, credit_echo_server(pair->server_conn), test::FailOnThrow{"echo server"});
    co_return pair;
}

awaitable<std::string> credit_echo_load(asio::any_io_executor ex, int total, int parallel) {
    auto pair = co_await credit_echo_pair(ex);
    if (!pair) co_return "set-up: " + pair.error().one_line();
    QuicConnectionPtr client = pair->client_conn;
    QuicConnectionPtr server = pair->server_conn;
    std::string verdict;
    int started = 0, finished = 0;
    auto worker = [&]() -> awaitable<void> {
        while (verdict.empty() && started < total) {
            int n = started++;
            auto v = co_await credit_echo_one(client, n);
            if (!v.empty() && verdict.empty()) verdict = v;
            ++finished;
        }
    };
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    int workers = parallel;
    // The coroutines read the lambda they came from: it lives here, not in the loop's body.
    auto run = [&]() -> awaitable<void> {
        co_await worker();
        if (--workers == 0) all_done.cancel();
    };
    for (int i = 0; i < parallel; ++i) asio::co_spawn(ex, run(), test::FailOnThrow{"echo worker"});
    boost::system::error_code ec;
    co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (verdict.empty() && finished != total) verdict = fmt::format("{} of {} streams", finished, total);
    if (verdict.empty() && !co_await test::eventually([&] {
            return client->held_receive_bytes() == 0 && server->held_receive_bytes() == 0;
        }))
        verdict = fmt::format("held at rest: client {}, server {}", client->held_receive_bytes(),
                              server->held_receive_bytes());
    client->close(0, "");
    server->close(0, "");
    co_return verdict;
}

TEST(QuicReceiveCredit, ManyConcurrentEchoStreamsAllComplete) {
    auto verdict = test::run_async([](auto ex) { return credit_echo_load(ex, 1200, 50); });
    EXPECT_EQ(verdict, "");
}

// Echo streams in batches whose readers read only once the whole batch has come back and its
// streams have closed: each batch takes much of the connection's window, so a batch whose
// credit did not come back leaves the next one nothing to come back with.
awaitable<std::string> credit_late_batches(asio::any_io_executor ex, int batches, int per_batch) {
    auto pair = co_await credit_echo_pair(ex);
    if (!pair) co_return "set-up: " + pair.error().one_line();
    QuicConnectionPtr client = pair->client_conn;
    QuicConnectionPtr server = pair->server_conn;
    constexpr size_t kEcho = 64 * 1024;
    std::string verdict;
    for (int b = 0; b < batches && verdict.empty(); ++b) {
        std::vector<QuicStreamPtr> streams;
        const uint64_t before = client->held_receive_bytes();  // none, unless credit went missing
        std::vector<uint8_t> out(kEcho, static_cast<uint8_t>(b));
        for (int i = 0; i < per_batch && verdict.empty(); ++i) {
            auto opened = co_await client->open_bi();
            if (!opened) co_return "open: " + opened.error().one_line();
            if (!co_await proxy::write_all(**opened, asio::buffer(out))) co_return "not written";
            (void)co_await (*opened)->shutdown();
            streams.push_back(std::move(*opened));
        }
        const uint64_t all = static_cast<uint64_t>(per_batch) * kEcho;
        if (!co_await test::eventually([&] { return client->held_receive_bytes() >= before + all; }))
            co_return fmt::format("batch {} wedged: {} of {} bytes came back", b,
                                  client->held_receive_bytes() - before, all);
        // One more echo, answered by the echo server: what it carries acknowledges the batch's ends.
        auto ask = co_await client->open_bi();
        if (!ask) co_return "open: " + ask.error().one_line();
        uint8_t one = 1;
        if (!co_await proxy::write_all(**ask, asio::buffer(&one, 1))) co_return "not written";
        (void)co_await (*ask)->shutdown();
        if (co_await credit_drain(**ask, SIZE_MAX) != 1) co_return "no round trip";
        for (auto& s : streams) {
            if (co_await credit_drain(*s, SIZE_MAX) != kEcho) co_return fmt::format("batch {} came back short", b);
        }
    }
    if (!co_await test::eventually([&] { return client->held_receive_bytes() == 0; }))
        verdict = fmt::format("held at rest: {}", client->held_receive_bytes());
    client->close(0, "");
    server->close(0, "");
    co_return verdict;
}

TEST(QuicReceiveCredit, BatchesReadAfterTheirStreamsClosedNeverRunOutOfCredit) {
    // 30 streams of 64 KiB: under half the window, which is all the peer is sure to have back
    // (the window's update goes out once half of it has come back).
    auto verdict = test::run_async([](auto ex) { return credit_late_batches(ex, 20, 30); });
    EXPECT_EQ(verdict, "");
}

// Readers that stop reading may hold the peer's credit: a stream that then waits gets nothing,
// and once that has lasted the idle timeout the connection says so. Readers that hold less, or
// no stream that waits, is no stall.
struct StallCase {
    const char* name;
    int unread_streams;  // each given a whole stream window that nobody reads
    bool a_stream_waits;
    bool peer_has_more;  // for the stream that waits
    bool stalled;
};

awaitable<std::string> credit_stall(asio::any_io_executor ex, StallCase c) {
    auto settings = quic::QuicSettings{};
    settings.idle_timeout = 2s;
    auto pair = co_await test::open_quic_loopback_pair(ex, settings);
    if (!pair) co_return "set-up: " + pair.error().one_line();
    QuicConnectionPtr client = pair->client_conn;
    QuicConnectionPtr server = pair->server_conn;
    constexpr size_t kStreamWindow = 1 << 20;
    std::vector<QuicStreamPtr> ours, theirs;
    std::vector<uint8_t> window(kStreamWindow, 1);
    for (int i = 0; i < c.unread_streams + 1; ++i) {
        auto streams = co_await test::open_quic_stream_pair(client, server);
        if (!streams) co_return "stream: " + streams.error().one_line();
        ours.push_back(std::move(streams->client));
        theirs.push_back(std::move(streams->server));
    }
    for (int i = 0; i < c.unread_streams; ++i) {
        auto write = proxy::write_all(*theirs[i], asio::buffer(window));
        auto written = co_await proxy::with_timeout(std::move(write), 5s);
        if (!written || !*written) co_return fmt::format("stream {} not filled", i);
    }
    const uint64_t held = static_cast<uint64_t>(c.unread_streams) * kStreamWindow;
    if (!co_await test::eventually([&] { return client->held_receive_bytes() == held; }))
        co_return fmt::format("held {} of {}", client->held_receive_bytes(), held);
    // The last stream's peer has something for it, which it can send only if credit is left.
    if (c.peer_has_more && !co_await proxy::write_all(*theirs.back(), asio::buffer(window.data(), 1000)))
        co_return "nothing more written";
    std::array<uint8_t, 16> buf{};
    using namespace asio::experimental::awaitable_operators;
    auto waiting = [&]() -> awaitable<void> {
        if (c.a_stream_waits) (void)co_await ours.back()->read_some(asio::buffer(buf));
    };
    // Long enough for the judgment to be made: the idle timeout passed, then keep-alives sent.
    auto watch = [&]() -> awaitable<void> {
        auto since = std::chrono::steady_clock::now();
        uint64_t sent = 0;
        (void)co_await test::eventually(
            [&] {
                if (client->receive_stalled()) return true;
                if (std::chrono::steady_clock::now() - since < settings.idle_timeout) {
                    sent = client->path_stats().sent_packets;
                    return false;
                }
                return client->path_stats().sent_packets >= sent + 3;
            },
            10s);
    };
    if (c.a_stream_waits)
        (void)co_await (waiting() || watch());
    else
        co_await watch();
    std::string verdict;
    if (client->receive_stalled() != c.stalled)
        verdict = fmt::format("stalled {}, held {}", client->receive_stalled(), client->held_receive_bytes());
    ours.clear();
    theirs.clear();
    client->close(0, "");
    server->close(0, "");
    co_return verdict;
}

TEST(QuicReceiveCredit, ReadersThatStopHoldOnlyTheirOwnStreamsWindows) {
    const StallCase cases[] = {
        {"some held, a stream waits on a quiet peer", 1, true, false, false},
        // Readers that stop (paused downloads) hold only their own streams' windows: the
        // connection's credit came back as their bytes arrived.
        {"twenty streams held, a stream waits for more", 20, true, true, false},
        {"twenty streams held, nothing waits", 20, false, true, false},
    };
    for (const auto& c : cases) {
        auto verdict = test::run_async([&](auto ex) { return credit_stall(ex, c); });
        EXPECT_EQ(verdict, "") << c.name;
    }
}

}  // namespace
}  // namespace korvane::quic_receive_credit_test
