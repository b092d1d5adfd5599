/*
 * Drives route_and_relay and route_and_hand_over over real loopback sockets: a tcp_pair supplies
 * the client and the inbound side, and a small accepting server plays the target. The first call
 * is awaited for its result, while the second returns with the relay still running, so its end is
 * seen through the observer, the log or the error sink. The fixture installs an observer for the
 * whole process and a router without rules, so connections go to the outbound "def". The tests
 * compare what the sockets saw with log lines, counters and reported errors, and the last two
 * repeat this on several threads.
 */
#include "proxy/router/route_relay.hpp"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/open_file_limit.hpp"
#include "support/task_end.hpp"
#include "proxy/live_relays.hpp"
#include "proxy/observe/observer.hpp"
#include "proxy/prefixed_stream.hpp"
#include "proxy/router/route_test_util.hpp"
#include "utils/runtime.hpp"

// A namespace of its own: test files share translation units.
namespace korvane::proxy::route_relay_tests {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using korvane::test::eventually;
using korvane::test::FailOnThrow;
using namespace std::chrono_literals;

// Reads everything until the client's end, then sends it all back and closes: the reply can only
// travel after the upload direction has been shut down.
awaitable<void> echo_after_eof(tcp::socket s) {
    std::string data;
    // With no completion condition the read goes on until an error, so the normal outcome is eof.
    // as_tuple hands that back as a value instead of throwing.
    auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(data), asio::as_tuple(use_awaitable));
    (void)n;
    // A reset or a cancelled read is not a finished upload, so it gets no reply.
    if (ec != asio::error::eof) co_return;
    co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(use_awaitable));
    s.shutdown(tcp::socket::shutdown_send);
}

using Held = std::shared_ptr<std::optional<tcp::socket>>;

// Accepts and never answers.
awaitable<void> hold(Held slot, tcp::socket s) {
    // The slot keeps the socket open after this coroutine ends. Dropping it here would close the
    // connection, and the relay would end by itself.
    slot->emplace(std::move(s));
    co_return;
}

// Holds the connection once a first byte came through it.
awaitable<void> hold_after_byte(Held slot, std::shared_ptr<CancelSignal> got, tcp::socket s) {
    char b;
    co_await s.async_read_some(asio::buffer(&b, 1), asio::as_tuple(use_awaitable));
    // The signal serves as an event: the test waits on it to learn that a byte has crossed the
    // relay.
    got->cancel();
    slot->emplace(std::move(s));
}

awaitable<void> reset_after_byte(tcp::socket s) {
    char b;
    co_await s.async_read_some(asio::buffer(&b, 1), asio::as_tuple(use_awaitable));
    // Linger with a zero timeout makes close() drop the connection with a reset instead of the
    // usual FIN.
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();  // RST
}

// The router and the counter are references, so both must outlive each relay. The counter is
// atomic because relays may finish on different workers at once.
awaitable<void> route_one(const Router& router, TargetAddr target, std::atomic<int>& failures, tcp::socket s) {
    auto r = co_await route_and_relay(router, TcpStream::make(std::move(s)), "in", std::move(target));
    if (!r) ++failures;
}

// Handlers are plain callables that start a coroutine with its own copies of what it needs.
awaitable<void> serve(std::shared_ptr<tcp::acceptor> acc, int connections,
                      std::function<awaitable<void>(tcp::socket)> handler) {
    // Accepts a fixed number of connections and then ends, which lets go of its share of the
    // acceptor. Handlers are spawned and not awaited, so a slow one doesn't hold up the next
    // accept.
    for (int i = 0; i < connections; ++i) {
        auto [ec, s] = co_await acc->async_accept(asio::as_tuple(use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acc->get_executor(), handler(std::move(s)), FailOnThrow{"connection handler"});
    }
}

// As the inbounds' listener does: each connection accepted into the next worker's loop and served there.
awaitable<void> serve_on_workers(std::shared_ptr<tcp::acceptor> acc, int connections,
                                 std::function<awaitable<void>(tcp::socket)> handler) {
    for (int i = 0; i < connections; ++i) {
        // Passing an executor to async_accept binds the new socket to it: here a fresh strand on
        // the next worker, not the acceptor's own executor.
        auto [ec, s] = co_await acc->async_accept(asio::make_strand(Runtime::current().next_worker()),
                                                  asio::as_tuple(use_awaitable));
        if (ec) co_return;
        // Read before the move, because the socket is handed away in the next statement. The
        // handler must run on the socket's own strand.
        auto ex = s.get_executor();
        asio::co_spawn(ex, handler(std::move(s)), FailOnThrow{"connection handler"});
    }
}

// Port 0 lets the system pick a free port, which target_of reads back. The constructor already
// binds and listens, so a client may connect before the first async_accept is issued.
std::shared_ptr<tcp::acceptor> listen(const asio::any_io_executor& ex) {
    return std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

TargetAddr target_of(const tcp::acceptor& acc) { return SocketAddr::from(acc.local_endpoint()); }

// A relay started at once, whose result is awaited later.
struct Started {
    // Written before `done` is raised and read after waiting for it; that order is what makes the
    // result complete when finish() returns it.
    Result<void> result;
    CancelSignal done;
};
std::shared_ptr<Started> start(const asio::any_io_executor& ex, awaitable<Result<void>> relay) {
    auto s = std::make_shared<Started>();
    // The handler's copy of `s` keeps the state alive until the relay ends, even if the test drops
    // its own. An exception becomes an error result, so finish() wakes up in that case too.
    asio::co_spawn(ex, std::move(relay), [s](std::exception_ptr e, Result<void> r) {
        s->result = e ? Result<void>(Error("relay faulted")) : std::move(r);
        s->done.cancel();
    });
    return s;
}
awaitable<Result<void>> finish(std::shared_ptr<Started> s) {
    co_await s->done.wait();
    co_return s->result;
}

class RouteRelayTest : public ::testing::Test {
protected:
    // Registers "in" and "def" up front, so the tests can look up their counters by name even when
    // no connection was ever tracked.
    void SetUp() override {
        observer_ = std::make_shared<Observer>();
        observer_->register_inbound("in", "mix");
        observer_->register_outbound("def", "test");
        set_observer_for_test(observer_);
        router_ = std::make_shared<Router>(std::vector<Rule>{}, config::RouterMode::Rule, outbound_);
    }
    // The observer is process-wide state, so it is taken out again before the next test.
    void TearDown() override { set_observer_for_test(nullptr); }

    ObserverPtr observer_;
    std::shared_ptr<routetest::TestOutbound> outbound_ = std::make_shared<routetest::TestOutbound>("def");
    std::shared_ptr<Router> router_;
};

// Follows 1536 bytes to the target and back. As 1536 / 1024 is 1.5, the log has to say "1.5 KiB"
// for both directions, while the counters hold the exact number.
TEST_F(RouteRelayTest, RelaysBothWaysThroughHalfCloseAndCounts) {
    korvane::test::LogCapture logs;
    auto [result, reply, port] = korvane::test::run_async([&](auto ex) -> awaitable<std::tuple<Result<void>, std::string, uint16_t>> {
        auto acc = listen(ex);
        asio::co_spawn(ex, serve(acc, 1, echo_after_eof), FailOnThrow{"server"});
        auto [client, inbound_side] = co_await korvane::test::tcp_pair();
        auto relay = start(ex, route_and_relay(*router_, TcpStream::make(std::move(inbound_side)), "in", target_of(*acc)));
        co_await asio::async_write(client, asio::buffer(std::string(1536, 'u')), use_awaitable);
        // The echo server answers only after eof, so this half-close has to travel through the
        // relay. Without it, client and server would wait for each other.
        client.shutdown(tcp::socket::shutdown_send);
        std::string got;
        co_await asio::async_read(client, asio::dynamic_buffer(got), asio::as_tuple(use_awaitable));
        // Waits for the relay itself, not just for the client's eof, so the closing log line and
        // the counters are final when they are checked.
        Result<void> r = co_await finish(relay);
        co_return std::tuple{std::move(r), got, acc->local_endpoint().port()};
    });
    ASSERT_TRUE(result.ok()) << result.error().one_line();
    EXPECT_EQ(reply, std::string(1536, 'u'));
    EXPECT_EQ(logs.count("build stream cost "), 1u);
    EXPECT_EQ(logs.count("Stream closed. Upload: 1.5 KiB Download: 1.5 KiB, cost: "), 1u);
    EXPECT_TRUE(observer_->connections().empty());
    auto in = observer_->inbound_counters("in")->counters;
    EXPECT_EQ(in->upload, 1536u);
    EXPECT_EQ(in->download, 1536u);
    // The current count falls back to zero when the relay ends, while the total keeps counting the
    // connection.
    EXPECT_EQ(in->current_tcp, 0u);
    EXPECT_EQ(in->total_tcp, 1u);
    auto traffic = observer_->traffic();
    ASSERT_EQ(traffic.size(), 1u);
    // Traffic is listed by the target's address and port, so the random port of the acceptor is
    // needed here.
    EXPECT_EQ(traffic[0].ip, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(traffic[0].upload, 1536u);
}

TEST_F(RouteRelayTest, RefusedConnectIsAnErrorWithItsCausesAndNoTracking) {
    korvane::test::LogCapture logs;
    // The second argument makes this outbound refuse its connects. It needs a router of its own
    // because the fixture's outbound accepts.
    auto refusing = std::make_shared<routetest::TestOutbound>("def", true);
    Router r({}, config::RouterMode::Rule, refusing);
    auto result = korvane::test::run_async([&](auto) -> awaitable<Result<void>> {
        auto [client, inbound_side] = co_await korvane::test::tcp_pair();
        // Awaited directly, without start(): the connect fails before the client would have to
        // send anything.
        co_return co_await route_and_relay(r, TcpStream::make(std::move(inbound_side)), "in", routetest::addr("127.0.0.1:9"));
    });
    ASSERT_FALSE(result.ok());
    // The cause stays a cause, so a report shows it once, on a line of its own.
    EXPECT_TRUE(result.error().message().starts_with("Failed to connect: upstream refused, cost "))
        << result.error().message();
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{"Connection refused (os error 111)"});
    // A backslash would mean that the cause was put into the text in escaped form.
    EXPECT_EQ(result.error().report().find('\\'), std::string::npos);
    EXPECT_EQ(logs.count("build stream cost"), 0u);
    // The connection was never counted as opened, so a failed connect doesn't show up in the
    // totals.
    EXPECT_EQ(observer_->inbound_counters("in")->counters->total_tcp, 0u);
}

TEST_F(RouteRelayTest, ClosingThroughTheApiEndsTheRelayWithZeroCounts) {
    korvane::test::LogCapture logs;
    auto [result, saw_end] = korvane::test::run_async([&](auto ex) -> awaitable<std::pair<Result<void>, bool>> {
        auto acc = listen(ex);
        auto held = std::make_shared<std::optional<tcp::socket>>();
        asio::co_spawn(ex, serve(acc, 1, [held](tcp::socket s) { return hold(held, std::move(s)); }),
                       FailOnThrow{"server"});
        auto [client, inbound_side] = co_await korvane::test::tcp_pair();
        auto relay = start(ex, route_and_relay(*router_, TcpStream::make(std::move(inbound_side)), "in", target_of(*acc)));
        co_await asio::async_write(client, asio::buffer("ping", 4), use_awaitable);
        // The record appears some time after start(), and until then there is no id to close by.
        bool registered = co_await eventually([&] { return observer_->connections().size() == 1; });
        EXPECT_TRUE(registered);
        // A failed EXPECT doesn't stop the coroutine, and gtest's ASSERT can't be used in one
        // because it returns plainly. This check keeps the index off an empty list.
        if (registered) observer_->close_connection(observer_->connections()[0]->id);
        Result<void> r = co_await finish(relay);
        char b;
        auto [ec, n] = co_await client.async_read_some(asio::buffer(&b, 1), asio::as_tuple(use_awaitable));
        // A close through the API must look like a normal end to the client: eof with no data, not
        // a reset.
        co_return std::pair{std::move(r), ec == asio::error::eof && n == 0};
    });
    ASSERT_TRUE(result.ok()) << result.error().one_line();
    EXPECT_TRUE(saw_end);
    auto msgs = logs.messages();
    auto closed = std::find(msgs.begin(), msgs.end(), "Connection closed by API");
    ASSERT_NE(closed, msgs.end());
    // The next check reads the message after this one, so it has to exist. The two lines must
    // follow each other directly.
    ASSERT_NE(closed + 1, msgs.end());
    // The line shows zeros although the four bytes of "ping" were sent; the inbound's counter
    // below still holds them.
    EXPECT_TRUE(closed[1].starts_with("Stream closed. Upload: 0 B Download: 0 B, cost: ")) << closed[1];
    EXPECT_TRUE(observer_->connections().empty());
    // The tracker keeps the real totals.
    EXPECT_EQ(observer_->inbound_counters("in")->counters->upload, 4u);
}

TEST_F(RouteRelayTest, StopNotificationEndsRunningRelays) {
    // Takes out the observer that SetUp installed, so the stop has to work with no connection
    // tracking at all.
    set_observer_for_test(nullptr);
    korvane::test::LogCapture logs;
    auto stop = std::make_shared<Notifier>();
    auto result = korvane::test::run_async([&](auto ex) -> awaitable<Result<void>> {
        auto acc = listen(ex);
        auto got = std::make_shared<CancelSignal>();
        auto held = std::make_shared<std::optional<tcp::socket>>();
        // Once a byte arrived the relay, and so its race, is running.
        asio::co_spawn(ex, serve(acc, 1, [held, got](tcp::socket s) { return hold_after_byte(held, got, std::move(s)); }),
                       FailOnThrow{"server"});
        auto [client, inbound_side] = co_await korvane::test::tcp_pair();
        auto relay = start(ex, route_and_relay(*router_, TcpStream::make(std::move(inbound_side)), "in", target_of(*acc), stop));
        co_await asio::async_write(client, asio::buffer("x", 1), use_awaitable);
        // The server raises this after its first byte, which proves that the relay is past its
        // connect and copying.
        co_await got->wait();
        stop->notify_waiters();
        co_return co_await finish(relay);
    });
    // Being stopped is an ordinary end, not an error.
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(logs.count("Connection closed by stop signal"), 1u);
    EXPECT_EQ(logs.count("Stream closed. Upload: 0 B Download: 0 B"), 1u);
}

TEST_F(RouteRelayTest, ResetByTheTargetIsAStreamError) {
    auto result = korvane::test::run_async([&](auto ex) -> awaitable<Result<void>> {
        auto acc = listen(ex);
        asio::co_spawn(ex, serve(acc, 1, reset_after_byte), FailOnThrow{"server"});
        auto [client, inbound_side] = co_await korvane::test::tcp_pair();
        auto relay = start(ex, route_and_relay(*router_, TcpStream::make(std::move(inbound_side)), "in", target_of(*acc)));
        // The server resets only after reading a byte, so the failure hits a running relay and not
        // the connect. That makes it a "Stream error" and not a "Failed to connect".
        co_await asio::async_write(client, asio::buffer("x", 1), use_awaitable);
        co_return co_await finish(relay);
    });
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message().starts_with("Stream error: Connection reset by peer (os error 104), cost: "))
        << result.error().message();
    EXPECT_TRUE(observer_->connections().empty());
}

// What route_and_hand_over reported, and when: it may be after the hand-over returned.
struct Reports {
    // The sink captures `this`, so a Reports must stay in place until the relays using it have
    // ended. The message is stored before the signal is raised, so whoever waits on `first` finds
    // it.
    std::vector<std::string> errors;
    CancelSignal first;
    std::function<void(const Error&)> sink() {
        return [this](const Error& e) {
            errors.push_back(e.message());
            first.cancel();
        };
    }
};

// An inbound that hands its connections over (TUN) still ends them by its stop notification.
TEST_F(RouteRelayTest, StopNotificationEndsHandedOverRelays) {
    set_observer_for_test(nullptr);
    korvane::test::LogCapture logs;
    Reports reports;
    auto stop = std::make_shared<Notifier>();
    bool ended = korvane::test::run_async([&](auto ex) -> awaitable<bool> {
        auto acc = listen(ex);
        auto got = std::make_shared<CancelSignal>();
        auto held = std::make_shared<std::optional<tcp::socket>>();
        asio::co_spawn(ex, serve(acc, 1, [held, got](tcp::socket s) { return hold_after_byte(held, got, std::move(s)); }),
                       FailOnThrow{"server"});
        auto [client, inbound_side] = co_await korvane::test::tcp_pair();
        // Takes the shared pointer where route_and_relay takes a reference: the relay goes on
        // after this call returns.
        co_await route_and_hand_over(router_, TcpStream::make(std::move(inbound_side)), "in", target_of(*acc), nullptr,
                                     reports.sink(), stop);
        co_await asio::async_write(client, asio::buffer("x", 1), use_awaitable);
        co_await got->wait();
        stop->notify_waiters();
        // A hand-over leaves no result to await, and there is no observer here to ask, so the
        // closing log line is the sign that the relay is over.
        co_return co_await eventually([&] { return logs.count("Stream closed.") == 1; });
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(reports.errors.empty());
    EXPECT_EQ(logs.count("Connection closed by stop signal"), 1u);
    EXPECT_EQ(logs.count("Stream closed. Upload: 0 B Download: 0 B"), 1u);
}

// A stop, the inbound's or korvane's own, cuts a relay that may still be moving data: both sides
// are reset, so that neither the client nor the target takes the cut transfer for a whole one.
TEST_F(RouteRelayTest, AStopCutsTheRelayWithAResetOnBothSides) {
    set_observer_for_test(nullptr);
    struct CutCase {
        const char* name;
        bool by_korvane;  // korvane's stop (every live relay), else the inbound's stop notification
        bool handed_over;
    };
    const CutCase cases[] = {
        {"the inbound's stop, awaited relay", false, false},
        {"the inbound's stop, handed over", false, true},
        {"korvane's stop, awaited relay", true, false},
        {"korvane's stop, handed over", true, true},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so the counts of one do not leak into the next.
        korvane::test::LogCapture logs;
        Reports reports;
        auto stop = std::make_shared<Notifier>();
        auto [client_reset, target_reset, left] =
            korvane::test::run_async([&](auto ex) -> awaitable<std::tuple<bool, bool, size_t>> {
                auto acc = listen(ex);
                auto got = std::make_shared<CancelSignal>();
                auto held = std::make_shared<std::optional<tcp::socket>>();
                asio::co_spawn(ex,
                               serve(acc, 1, [held, got](tcp::socket s) { return hold_after_byte(held, got, std::move(s)); }),
                               FailOnThrow{"server"});
                auto [client, inbound_side] = co_await korvane::test::tcp_pair();
                // Stays null for a handed-over relay. The same pointer later decides between
                // awaiting the result and polling the log.
                std::shared_ptr<Started> relay;
                if (c.handed_over)
                    co_await route_and_hand_over(router_, TcpStream::make(std::move(inbound_side)), "in", target_of(*acc),
                                                 nullptr, reports.sink(), stop);
                else
                    relay = start(ex, route_and_relay(*router_, TcpStream::make(std::move(inbound_side)), "in",
                                                      target_of(*acc), stop));
                co_await asio::async_write(client, asio::buffer("x", 1), use_awaitable);
                co_await got->wait();
                // Takes the result of cut_all, which must be zero after its limit of five seconds.
                // It stays zero when the inbound's stop is used.
                size_t still = 0;
                if (c.by_korvane)
                    still = co_await LiveRelays::cut_all(5s);
                else
                    stop->notify_waiters();
                if (relay)
                    (void)co_await finish(relay);
                else
                    (void)co_await eventually([&] { return logs.count("Stream closed.") == 1; });
                char b;
                auto [ec, n] = co_await client.async_read_some(asio::buffer(&b, 1), asio::as_tuple(use_awaitable));
                // The target's socket sits in `held`, open since its first byte arrived. Both
                // reads must report connection_reset: an eof would look like a complete transfer.
                auto [tec, tn] = co_await (*held)->async_read_some(asio::buffer(&b, 1), asio::as_tuple(use_awaitable));
                co_return std::tuple{ec == asio::error::connection_reset, tec == asio::error::connection_reset, still};
            });
        // LiveRelays is shared by the whole process, so what cut_all did to it has to be undone
        // before the next case or test starts a relay.
        LiveRelays::reopen();
        EXPECT_TRUE(client_reset) << c.name;
        EXPECT_TRUE(target_reset) << c.name;
        EXPECT_EQ(left, 0u) << c.name;
        EXPECT_EQ(logs.count("Connection closed by stop signal"), 1u) << c.name;
        EXPECT_TRUE(reports.errors.empty()) << c.name;
        EXPECT_EQ(LiveRelays::running(), 0u) << c.name;
    }
}

TEST_F(RouteRelayTest, HandOverReturnsWhileTheRelayRunsOnAndEndsLikeRouteAndRelay) {
    korvane::test::LogCapture logs;
    Reports reports;
    auto [reply, live_after_return] = korvane::test::run_async([&](auto ex) -> awaitable<std::pair<std::string, bool>> {
        auto acc = listen(ex);
        asio::co_spawn(ex, serve(acc, 1, echo_after_eof), FailOnThrow{"server"});
        auto [client, inbound_side] = co_await korvane::test::tcp_pair();
        co_await route_and_hand_over(router_, TcpStream::make(std::move(inbound_side)), "in", target_of(*acc), nullptr,
                                     reports.sink());
        // Checked without polling: the record must exist when the hand-over returns, and must not
        // have gone with it.
        bool live = observer_->connections().size() == 1;
        co_await asio::async_write(client, asio::buffer(std::string(1536, 'u')), use_awaitable);
        client.shutdown(tcp::socket::shutdown_send);
        std::string got;
        co_await asio::async_read(client, asio::dynamic_buffer(got), asio::as_tuple(use_awaitable));
        // The client can read its eof a moment before the relay removes its record, so the checks
        // below need this wait.
        co_await eventually([&] { return observer_->connections().empty(); });
        co_return std::pair{got, live};
    });
    EXPECT_TRUE(live_after_return);
    EXPECT_EQ(reply, std::string(1536, 'u'));
    EXPECT_TRUE(reports.errors.empty());
    EXPECT_EQ(logs.count("Stream closed. Upload: 1.5 KiB Download: 1.5 KiB, cost: "), 1u);
    EXPECT_TRUE(observer_->connections().empty());
    EXPECT_EQ(observer_->inbound_counters("in")->counters->download, 1536u);
}

// Bytes the inbound already holds (an HTTP forward's buffered request) go out first, in order
// and counted, over more than one copy buffer; the rest of the connection relays as usual.
TEST_F(RouteRelayTest, HandOverSendsWhatTheClientStreamHoldsFirstAndCountsIt) {
    Reports reports;
    const std::string held(3000, 'p'), later(1536, 'u');
    auto reply = korvane::test::run_async([&](auto ex) -> awaitable<std::string> {
        auto acc = listen(ex);
        asio::co_spawn(ex, serve(acc, 1, echo_after_eof), FailOnThrow{"server"});
        auto [client, inbound_side] = co_await korvane::test::tcp_pair();
        // Yields the 3000 bytes first and then reads on from the socket, as if they had been read
        // from the client earlier.
        ProxyStream prefixed = std::make_unique<PrefixedStream>(TcpStream::make(std::move(inbound_side)),
                                                                std::vector<uint8_t>(held.begin(), held.end()));
        co_await route_and_hand_over(router_, std::move(prefixed), "in", target_of(*acc), nullptr, reports.sink());
        // Goes out after the hand-over, so the target has to receive the 3000 bytes of 'p' before
        // these 1536 of 'u'. Two different letters make a swapped order visible.
        co_await asio::async_write(client, asio::buffer(later), use_awaitable);
        client.shutdown(tcp::socket::shutdown_send);
        std::string got;
        co_await asio::async_read(client, asio::dynamic_buffer(got), asio::as_tuple(use_awaitable));
        co_await eventually([&] { return observer_->connections().empty(); });
        co_return got;
    });
    EXPECT_EQ(reply, held + later);
    EXPECT_TRUE(reports.errors.empty());
    auto in = observer_->inbound_counters("in")->counters;
    // Held and later bytes are counted alike: 3000 + 1536 = 4536 in each direction.
    EXPECT_EQ(in->upload, held.size() + later.size());
    EXPECT_EQ(in->download, held.size() + later.size());
    auto traffic = observer_->traffic();
    ASSERT_EQ(traffic.size(), 1u);
    EXPECT_EQ(traffic[0].upload, held.size() + later.size());
}

TEST_F(RouteRelayTest, HandOverReportsWhatRouteAndRelayWouldAnswer) {
    // A refused connect is reported before the hand-over returns; a reset, once it comes.
    auto refusing = std::make_shared<Router>(std::vector<Rule>{}, config::RouterMode::Rule,
                                             std::make_shared<routetest::TestOutbound>("def", true));
    // One collector for each hand-over, so an error can't be credited to the wrong one.
    Reports refused, reset;
    const bool finished = korvane::test::run_async([&](auto ex) -> awaitable<bool> {
        auto [c1, s1] = co_await korvane::test::tcp_pair();
        co_await route_and_hand_over(refusing, TcpStream::make(std::move(s1)), "in", routetest::addr("127.0.0.1:9"), nullptr,
                                     refused.sink());
        // Looked at right after the return, with no wait in between, since a refused connect has
        // to be reported by then.
        EXPECT_EQ(refused.errors.size(), 1u);

        auto acc = listen(ex);
        asio::co_spawn(ex, serve(acc, 1, reset_after_byte), FailOnThrow{"server"});
        auto [c2, s2] = co_await korvane::test::tcp_pair();
        co_await route_and_hand_over(router_, TcpStream::make(std::move(s2)), "in", target_of(*acc), nullptr,
                                     reset.sink());
        // The connect worked and the target has not read its byte yet, so there is nothing to
        // report. The write below sets off the reset.
        EXPECT_TRUE(reset.errors.empty());
        co_await asio::async_write(c2, asio::buffer("x", 1), use_awaitable);
        co_await reset.first.wait();
        co_return true;
    });
    EXPECT_TRUE(finished);
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_TRUE(refused.errors[0].starts_with("Failed to connect: upstream refused")) << refused.errors[0];
    ASSERT_EQ(reset.errors.size(), 1u);
    EXPECT_TRUE(reset.errors[0].starts_with("Stream error: Connection reset by peer (os error 104), cost: "))
        << reset.errors[0];
    EXPECT_TRUE(observer_->connections().empty());
}

TEST_F(RouteRelayTest, AHandedOverRelayClosedThroughTheApiEndsWithoutAnError) {
    korvane::test::LogCapture logs;
    Reports reports;
    bool saw_end = korvane::test::run_async([&](auto ex) -> awaitable<bool> {
        auto acc = listen(ex);
        auto held = std::make_shared<std::optional<tcp::socket>>();
        asio::co_spawn(ex, serve(acc, 1, [held](tcp::socket s) { return hold(held, std::move(s)); }),
                       FailOnThrow{"server"});
        auto [client, inbound_side] = co_await korvane::test::tcp_pair();
        co_await route_and_hand_over(router_, TcpStream::make(std::move(inbound_side)), "in", target_of(*acc), nullptr,
                                     reports.sink());
        // No polling here, as the record is already in place when the hand-over returns. Leaving
        // with false also avoids indexing an empty list, and fails the check on saw_end.
        if (observer_->connections().size() != 1) co_return false;
        observer_->close_connection(observer_->connections()[0]->id);
        char b;
        auto [ec, n] = co_await client.async_read_some(asio::buffer(&b, 1), asio::as_tuple(use_awaitable));
        co_await eventually([&] { return observer_->connections().empty(); });
        co_return ec == asio::error::eof && n == 0;
    });
    EXPECT_TRUE(saw_end);
    // Closing through the API is a wanted end, so the sink must not hear of it.
    EXPECT_TRUE(reports.errors.empty());
    EXPECT_EQ(logs.count("Connection closed by API"), 1u);
    EXPECT_TRUE(observer_->connections().empty());
}

// Many short connections at once, spread over the workers, leave nothing registered and every
// byte counted.
TEST_F(RouteRelayTest, StressOfConcurrentShortConnections) {
    int connections = 2000;
    korvane::test::ScopedOpenFileLimit limit;
    rlim_t descriptors = limit.raise_to(20000);
    // Four sockets per connection, plus room for the rest of the process.
    connections = std::min<int>(connections, static_cast<int>((descriptors - 200) / 4));
    ASSERT_GE(connections, 200);

    auto rt = std::move(Runtime::build(4)).value();
    // Atomic because the clients add to these from strands that may run on different threads.
    std::atomic<uint64_t> sent{0}, echoed{0};
    std::atomic<int> failures{0};
    std::promise<void> done;
    auto body = [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto echo = listen(ex);
        auto front = listen(ex);
        asio::co_spawn(ex, serve(echo, connections, echo_after_eof), FailOnThrow{"echo server"});
        TargetAddr target = target_of(*echo);
        // Relays are served on strands of different workers while the echo side stays on one
        // executor, so accepting and relaying overlap across threads.
        asio::co_spawn(ex,
                       serve_on_workers(front, connections,
                             [this, target, &failures](tcp::socket s) { return route_one(*router_, target, failures, std::move(s)); }),
                       FailOnThrow{"front server"});
        auto clients = std::make_shared<std::atomic<int>>(connections);
        auto all_done = std::make_shared<CancelSignal>();
        for (int i = 0; i < connections; ++i) {
            // The references reach into the frame of `body`, which stays alive because it waits
            // for all_done. The last client raises that as its final step.
            asio::co_spawn(asio::make_strand(ex), [&, i, clients, all_done]() -> awaitable<void> {
                tcp::socket c(co_await asio::this_coro::executor);
                // Sizes from 1 to 3000 bytes, never empty: client 0 sends 1, client 1 sends 38,
                // client 81 sends 2998, and client 82 wraps round to 35.
                std::string payload(1 + (i * 37) % 3000, 'a');
                auto [ec] = co_await c.async_connect(front->local_endpoint(), asio::as_tuple(use_awaitable));
                if (!ec) {
                    auto [wec, w] = co_await asio::async_write(c, asio::buffer(payload), asio::as_tuple(use_awaitable));
                    // Adds what was really written, so the totals below are compared with the
                    // bytes that left the clients, not with the planned payloads.
                    sent += w;
                    // The overload with an error code: a connection that is already gone must not
                    // throw here, or the countdown below would be skipped.
                    c.shutdown(tcp::socket::shutdown_send, wec);
                    std::string got;
                    auto [rec, n] = co_await asio::async_read(c, asio::dynamic_buffer(got), asio::as_tuple(use_awaitable));
                    echoed += n;
                } else {
                    ++failures;
                }
                // Also reached after a failed connect, so one failure shows up in `failures` and
                // doesn't leave `body` waiting.
                if (--*clients == 0) all_done->cancel();
            }, FailOnThrow{"client"});
        }
        co_await all_done->wait();
        // The relays finish after their clients have read the end.
        co_await eventually([&] { return observer_->inbound_counters("in")->counters->current_tcp == 0; });
    };
    // Sets the promise even if `body` threw, so the thread below doesn't sit out its time limit.
    // The counters then tell whether the run was complete.
    asio::co_spawn(rt->io(), body(), [&](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(100s), std::future_status::ready);
    // Ends the runtime before the checks, so no worker changes the counters while they are
    // compared.
    rt.reset();

    EXPECT_EQ(failures, 0);
    auto in = observer_->inbound_counters("in")->counters;
    auto out = observer_->outbound_counters("def")->counters;
    EXPECT_EQ(in->total_tcp, uint64_t(connections));
    EXPECT_EQ(in->current_tcp, 0u);
    EXPECT_EQ(out->current_tcp, 0u);
    // The echo returns each byte once, so one number must fit everything: bytes read back, upload
    // and download of the inbound, and upload of the outbound.
    EXPECT_EQ(echoed.load(), sent.load());
    EXPECT_EQ(in->upload, sent.load());
    EXPECT_EQ(in->download, sent.load());
    EXPECT_EQ(out->upload, sent.load());
    EXPECT_TRUE(observer_->connections().empty());
    uint64_t traffic_up = 0, traffic_down = 0;
    // The entries are added up, so the check holds however the traffic is split among them.
    for (const auto& t : observer_->traffic()) {
        traffic_up += t.upload;
        traffic_down += t.download;
    }
    EXPECT_EQ(traffic_up, sent.load());
    EXPECT_EQ(traffic_down, sent.load());
}


// ---- closes racing a relay that was just handed over ----
namespace closerace {

// Sends without end until the connection fails: a download only a close can end.
awaitable<void> stream_forever(tcp::socket s) {
    std::vector<char> chunk(16384, 'd');
    // The bound only keeps the loop finite: a million chunks of 16384 bytes are about 16 GB.
    for (int i = 0; i < 1'000'000; ++i) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), asio::as_tuple(use_awaitable));
        if (ec) co_return;
    }
}

// Where the close comes from, relative to the hand-over.
enum class CloseAt {
    registration,      // another strand closes the record the moment it shows up
    hand_over_return,  // the inbound's strand, as soon as route_and_hand_over returns
    next_turn,         // one turn of the scheduler later
    first_bytes,       // once the client has read some of the download
    close_all,         // another strand closes every connection
};
// The test walks through this array by index, so a new kind of close has to be added here as well
// as to the enum.
constexpr CloseAt kCloseAts[] = {CloseAt::registration, CloseAt::hand_over_return, CloseAt::next_turn,
                                 CloseAt::first_bytes, CloseAt::close_all};

// Each download has an origin with a port of its own, so the port is enough to tell records apart
// while several run at once. Gives nothing when the record isn't there yet or is already gone.
std::optional<std::string> record_to(const Observer& observer, uint16_t port) {
    for (const auto& rec : observer.connections())
        if (const auto* s = rec->dst.as_socket(); s && s->port == port) return rec->id;
    return std::nullopt;
}

// Closes the record for `port` as soon as it appears; bounded in turns.
awaitable<void> close_when_registered(ObserverPtr observer, uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200'000; ++i) {
        if (auto id = record_to(*observer, port)) {
            observer->close_connection(*id);
            co_return;
        }
        // Goes to the back of the queue between looks, so this strand doesn't keep a worker to
        // itself while it waits for the record.
        co_await asio::post(ex, use_awaitable);
    }
}

// Reads until the connection ends; false when it still had not after `limit`. No race of two
// awaitables here: a branch that ends before the other has started would stall the pair.
awaitable<bool> ends_within(tcp::socket& s, std::chrono::steady_clock::duration limit, size_t& got) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    // Shared with the timer's handler, which may still run after this coroutine has returned and
    // its frame is gone.
    auto over = std::make_shared<std::pair<bool, bool>>(false, false);  // (returned, late)
    deadline.async_wait([over, &s](boost::system::error_code ec) {
        // An expiry that was already queued is not undone by cancel() and arrives without an
        // error. `first` then stops it from touching a socket that may no longer exist.
        if (ec || over->first) return;
        over->second = true;
        // Makes the pending read fail, which takes the loop below out of its wait.
        s.cancel();
    });
    std::array<char, 65536> buf;
    for (int reads = 0; reads < 1'000'000; ++reads) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        got += n;
        // Any error counts as an end, eof and reset alike. Whether it came from the deadline is
        // decided by the second flag.
        if (ec) break;
    }
    // Has to be set before the timer is cancelled and the function returns, because the handler
    // relies on it.
    over->first = true;
    deadline.cancel();
    co_return !over->second;
}

// One download through a handed-over relay, closed at `at`; whether it ended within the bound.
awaitable<bool> one_download(RouterPtr router, ObserverPtr observer, CloseAt at) {
    auto ex = co_await asio::this_coro::executor;
    auto origin = listen(ex);
    uint16_t port = origin->local_endpoint().port();
    asio::co_spawn(ex, serve(origin, 1, stream_forever), FailOnThrow{"origin server"});
    auto [client, inbound_side] = co_await korvane::test::tcp_pair();
    // A strand separate from the one this coroutine runs on, so closes issued there can run on
    // another thread at the same time as the hand-over.
    auto other = asio::make_strand(Runtime::current().io());
    // Spawned before the hand-over starts, so it is already looking when the record is added and
    // may close it while the hand-over is still under way.
    if (at == CloseAt::registration)
        asio::co_spawn(other, close_when_registered(observer, port), FailOnThrow{"close when registered"});
    // Errors are ignored: a close may hit at any stage, and this check only asks whether the
    // download ends.
    co_await route_and_hand_over(router, TcpStream::make(std::move(inbound_side)), "in", target_of(*origin), nullptr,
                                 [](const Error&) {});
    // Does nothing when the record has already gone, for instance because another download of the
    // batch closed every connection.
    auto close_ours = [&] {
        if (auto id = record_to(*observer, port)) observer->close_connection(*id);
    };
    size_t got = 0;
    switch (at) {
        case CloseAt::registration: break;
        case CloseAt::hand_over_return: close_ours(); break;
        case CloseAt::next_turn:
            // Gives work already queued on this strand, such as the relay's next step, a chance to
            // run before the close.
            co_await asio::post(ex, use_awaitable);
            close_ours();
            break;
        case CloseAt::first_bytes: {
            std::array<char, 1024> buf;
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
            got += n;
            // Already ended by a close of every connection: no second read, which would not see it again.
            if (ec) co_return true;
            close_ours();
            break;
        }
        // Posted and not awaited, so the close races the reads below. It also ends the other
        // downloads of the batch, which then count as ended just the same.
        case CloseAt::close_all: asio::post(other, [observer] { observer->close_all_connections(); }); break;
    }
    // Five seconds is the bound for a stuck download. One that was closed ends long before, since
    // the origin goes on sending and only the close can stop it.
    co_return co_await ends_within(client, 5s, got);
}

}  // namespace closerace

// A close that fires anywhere around the hand-over, also before the relay installed its hook and
// from another thread, ends the download at once; several at a time, many rounds.
TEST_F(RouteRelayTest, ACloseRacingTheHandOverAlwaysEndsTheDownload) {
    // That makes 800 downloads, 160 for each of the five kinds of close.
    constexpr int kRounds = 200, kAtOnce = 4;
    auto rt = std::move(Runtime::build(4)).value();
    std::atomic<int> finished{0};
    // Filled by completion handlers on different strands, hence the mutex. It is read without the
    // lock only after the runtime has been taken down.
    std::vector<std::string> stuck;
    std::mutex stuck_mutex;
    std::promise<void> done;
    auto body = [&]() -> awaitable<void> {
        for (int round = 0; round < kRounds; ++round) {
            auto batch = std::make_shared<std::atomic<int>>(kAtOnce);
            auto batch_done = std::make_shared<CancelSignal>();
            for (int k = 0; k < kAtOnce; ++k) {
                // Shifts the mix by one each round: round 0 runs kinds 0 to 3, round 1 runs 1 to
                // 4, round 2 runs 2, 3, 4 and 0. Different closes so meet each other within a
                // batch.
                auto at = closerace::kCloseAts[(round + k) % std::size(closerace::kCloseAts)];
                asio::co_spawn(asio::make_strand(rt->io()), closerace::one_download(router_, observer_, at),
                               [&, round, at, batch, batch_done](std::exception_ptr e, bool ended) {
                                   // A download that threw is listed like one that didn't end,
                                   // with a note to tell them apart.
                                   if (e || !ended) {
                                       std::lock_guard lock(stuck_mutex);
                                       stuck.push_back(fmt::format("round {} close at {}{}", round,
                                                                   static_cast<int>(at), e ? " (threw)" : ""));
                                   }
                                   ++finished;
                                   // Comes last, after the result has been recorded and counted,
                                   // because the final countdown lets `body` move on and perhaps
                                   // finish the test.
                                   if (--*batch == 0) batch_done->cancel();
                               });
            }
            // Rounds don't overlap, so at most four downloads are open and a close of every
            // connection reaches this batch only.
            co_await batch_done->wait();
        }
    };
    asio::co_spawn(asio::make_strand(rt->io()), body(), [&](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    rt.reset();
    EXPECT_EQ(finished.load(), kRounds * kAtOnce);
    // The streamed text is evaluated only when the check fails, so front() isn't called on an
    // empty list.
    EXPECT_TRUE(stuck.empty()) << stuck.size() << " stuck, first: " << stuck.front();
    EXPECT_TRUE(observer_->connections().empty());
}

}  // namespace
}  // namespace korvane::proxy::route_relay_tests
