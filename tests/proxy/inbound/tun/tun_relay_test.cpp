// A TCP connection of the TUN stack relayed to a plain socket: the relay drives the two by
// handlers, with no task of its own.
#include "proxy/inbound/tun/tun_stack.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "support/async.hpp"
#include "support/task_end.hpp"
#include "proxy/inbound/tun/tun_packets.hpp"
#include "proxy/relay.hpp"
#include "proxy/router/counting.hpp"
#include "proxy/router/route_test_util.hpp"

// A namespace of its own: test files share translation units.
namespace korvane::tun::relay_road_tests {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace test_packets;
using Counts = Result<std::pair<uint64_t, uint64_t>>;

constexpr auto kLimit = std::chrono::seconds(10);  // only so that a broken relay fails, never hangs

// Races the operation against a timer; whichever finishes first cancels the other. Index 1 means
// the timer won, which is recorded as a failure and returned as an empty optional. Where T can
// itself be empty, callers have to test both layers.
template <class T>
awaitable<std::optional<T>> within(awaitable<T> op) {
    asio::steady_timer limit(co_await asio::this_coro::executor, kLimit);
    auto r = co_await (std::move(op) || limit.async_wait(use_awaitable));
    if (r.index() == 1) {
        ADD_FAILURE() << "nothing came";
        co_return std::nullopt;
    }
    std::optional<T> v(std::move(std::get<0>(r)));
    co_return v;
}

// The application's end of one connection through the stack, driven segment by segment: it
// takes in order what the stack sends and acknowledges it.
struct App {
    explicit App(TunStack& s) : stack(s) {}
    TunStack& stack;
    proxy::SocketAddr me{asio::ip::make_address("10.0.0.2"), 40100};
    proxy::SocketAddr remote{asio::ip::make_address("203.0.113.9"), 8080};
    // `seq` is the next number to send and `ack` the next one expected from the stack. An `ack` of
    // zero means that no SYN has come from the stack yet.
    uint32_t seq = 1000, ack = 0;
    std::string got;
    bool fin = false, reset = false;

    void send(uint8_t flags, const std::string& data = "") {
        EXPECT_TRUE(stack.input(tcp_segment(me, remote, seq, ack, flags, data)));
        // SYN and FIN take one sequence number besides the data, which mask 0x03 picks out: the
        // opening SYN moves 1000 to 1001, and a bare ACK moves nothing.
        seq += static_cast<uint32_t>(data.size()) + ((flags & 0x03) ? 1 : 0);
    }
    void send_data(const std::string& data) {
        // Pieces of 1000 bytes stay under the MTU of 1500 with their headers. They go in one after
        // the other, without waiting for acknowledgements.
        for (size_t at = 0; at < data.size(); at += 1000) send(0x18, data.substr(at, 1000));
    }

    // False when the stack emitted nothing.
    awaitable<bool> take() {
        auto out = co_await within(stack.next_output());
        // Covers both a timeout and a stack that has no further output.
        if (!out || !*out) co_return false;
        const Bytes& b = *(*out)->data;
        auto h = parse(b);
        // A packet for somebody else is passed over but still counts as output, so the caller goes
        // on taking.
        if (h.proto != 6 || h.dst != me) co_return true;
        const uint8_t flags = b[h.l4 + 13];
        const size_t data_at = h.l4 + size_t(b[h.l4 + 12] >> 4) * 4;
        const uint32_t their_seq = be32(b, h.l4 + 4);
        // The order matters: a reset ends everything whatever its sequence number, and a SYN sets
        // `ack`, with which the last branch compares. A segment out of order matches no branch and
        // is dropped without an acknowledgement.
        if (flags & 0x04) {
            reset = true;
        } else if (flags & 0x02) {
            ack = their_seq + 1;
        } else if (their_seq == ack) {
            got.append(b.begin() + long(data_at), b.end());
            ack += static_cast<uint32_t>(b.size() - data_at);
            if (flags & 0x01) {
                fin = true;
                // The FIN takes the number after the data: 10 bytes and a FIN at 500 make the next
                // expected number 511.
                ack += 1;
            }
            // Data and FIN are acknowledged; a bare ACK is not, as answering one with another
            // could go on without end.
            if (b.size() > data_at || (flags & 0x01)) send(0x10);
        }
        co_return true;
    }
    awaitable<bool> until(std::function<bool()> done) {
        // The condition is tested before a packet is taken, so nothing is awaited if it already
        // holds. The bound ends the loop even if the stack keeps sending without getting there.
        for (int i = 0; i < 10000 && !done(); ++i) {
            if (!co_await take()) co_return false;
        }
        co_return done();
    }
    // The three-way handshake: the SYN goes out, the stack's answer sets `ack` in take(), and the
    // last ACK confirms it. accept() is awaited after this.
    awaitable<void> connect() {
        send(0x02);
        co_await until([this] { return ack != 0; });
        send(0x10);
    }
};

StackSettings stack_settings() {
    return StackSettings{.ipv4 = {asio::ip::make_address_v4("10.0.0.1"), 24},
                         .ipv6 = {asio::ip::make_address_v6("fd00::1"), 64},
                         .ipv4_mtu = 1500,
                         .ipv6_mtu = 1500};
}

// The pattern repeats after 23 bytes, which does not divide the 1000-byte pieces: 1000 leaves 11,
// so a lost or swapped piece changes the text.
std::string text(size_t n, char seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 23);
    return s;
}

// Reads until an error and reports it in `end`, so the caller can tell an orderly end from a
// reset. `end` is a reference and has to outlive the coroutine.
awaitable<std::string> read_all(tcp::socket& s, boost::system::error_code& end) {
    std::string out;
    std::array<char, 16384> buf;
    for (int i = 0; i < 100000; ++i) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        // Appended before the error is looked at, so bytes that arrive together with it are kept.
        out.append(buf.data(), n);
        if (ec) {
            end = ec;
            break;
        }
    }
    co_return out;
}

// A detached relay's outcome, and a wait for it.
struct Outcome {
    // The timer is never meant to expire: the sink cancels it to wake the waiter, and its expiry
    // merely bounds a relay that does not report. The sink holds `this`, so the object must
    // outlive the relay.
    explicit Outcome(const asio::any_io_executor& ex) : bell(ex, kLimit) {}
    std::optional<Counts> result;
    asio::steady_timer bell;
    std::function<void(Counts)> sink() {
        return [this](Counts r) {
            result = std::move(r);
            bell.cancel();
        };
    }
    awaitable<bool> wait() {
        // Waits only if no result is there yet, since a cancel that came before the wait would
        // wake nobody. as_tuple turns the cancellation into a value instead of an exception.
        if (!result) co_await bell.async_wait(asio::as_tuple(use_awaitable));
        co_return result.has_value();
    }
};

// The connection as the router hands it to the relay: both sides under the counting layers.
struct Connection {
    // `far` is the remote server's end of the socket pair; the relay gets the other end, wrapped
    // in `socket`.
    proxy::ProxyStream tun, socket;
    tcp::socket far;
};

// Puts an observer of its own in the global place for the length of one test, and takes it out in
// the destructor. A copy's destructor would remove it too early, hence no copying. The tags have
// to match those handed to track_tcp_connection.
struct Counting {
    proxy::ObserverPtr observer = std::make_shared<proxy::Observer>();
    proxy::routetest::TestOutbound outbound{"tun-relay-out"};
    Counting() {
        observer->register_inbound("tun-relay-in", "tun");
        observer->register_outbound("tun-relay-out", "test");
        proxy::set_observer_for_test(observer);
    }
    ~Counting() { proxy::set_observer_for_test(nullptr); }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
    uint64_t uploaded() const { return observer->outbound_counters("tun-relay-out")->counters->upload; }
    uint64_t downloaded() const { return observer->outbound_counters("tun-relay-out")->counters->download; }
};

awaitable<std::optional<Connection>> connect(App& app, Counting& counting) {
    co_await app.connect();
    auto accepted = co_await within(app.stack.accept());
    // Empty either because the time ran out or because the stack gave no connection.
    if (!accepted || !*accepted) co_return std::nullopt;
    auto [far, near] = co_await test::tcp_pair();
    auto dst = proxy::routetest::addr("203.0.113.9:8080");
    auto t = proxy::track_tcp_connection(std::move((*accepted)->stream), proxy::TcpStream::make(std::move(near)),
                                         "tun-relay-in", counting.outbound, std::nullopt, dst, dst, false);
    std::optional<Connection> c(Connection{std::move(t.client), std::move(t.outbound), std::move(far)});
    co_return c;
}

TEST(TunRelay, DataBothWaysThroughHalfClosesWithoutATask) {
    // Different lengths and letters, so that swapped directions would show in both the text and
    // the counts.
    const std::string up = text(3000, 'a'), down = text(100'000, 'A');
    Counting counting;
    // gtest's ASSERT macros return without a value, which a coroutine does not allow. The body
    // therefore returns false when it cannot go on, and the check follows outside.
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto stack = TunStack::create(ex, stack_settings()).value();
        App app(*stack);
        auto c = co_await connect(app, counting);
        if (!c) co_return false;
        Outcome outcome(ex);
        // The relay is given references to both streams, so `c` and `outcome` stay in this
        // coroutine until the outcome is in.
        EXPECT_TRUE(proxy::relay_detached(*c->tun, *c->socket, std::make_shared<proxy::RelayStop>(), outcome.sink()));

        // The application's end reaches the far side as an end, while the far side goes on.
        app.send_data(up);
        // FIN with ACK: the application has finished sending but still receives.
        app.send(0x11);
        boost::system::error_code end;
        auto heard = co_await within(read_all(c->far, end));
        EXPECT_EQ(heard, up);
        EXPECT_EQ(end, asio::error::eof);

        // Sent only after the upload has ended, which shows that closing one direction leaves the
        // other open.
        co_await asio::async_write(c->far, asio::buffer(down), use_awaitable);
        c->far.shutdown(tcp::socket::shutdown_send);
        // A reset also ends the wait, so a wrong ending is reported at once instead of running
        // into the time limit.
        EXPECT_TRUE(co_await app.until([&] { return app.fin || app.reset; }));
        EXPECT_TRUE(app.fin);
        EXPECT_EQ(app.got.size(), down.size());
        // Compared inside EXPECT_TRUE, so that a failure does not print 100,000 bytes twice.
        EXPECT_TRUE(app.got == down);

        EXPECT_TRUE(co_await outcome.wait());
        if (outcome.result) {
            EXPECT_TRUE(outcome.result->ok()) << outcome.result->error().one_line();
            if (outcome.result->ok()) {
                // `first` is what went from the first stream to the second, here the 3000 bytes of
                // the application, and `second` the way back.
                EXPECT_EQ((*outcome.result)->first, up.size());
                EXPECT_EQ((*outcome.result)->second, down.size());
            }
        }
        co_return true;
    });
    EXPECT_TRUE(finished) << "the stack accepted no connection";
    // The counting layers saw every byte once, though the relay went past their reads and writes.
    EXPECT_EQ(counting.uploaded(), up.size());
    EXPECT_EQ(counting.downloaded(), down.size());
}

TEST(TunRelay, AResetOfEitherSideResetsTheOther) {
    for (bool app_resets : {true, false}) {
        SCOPED_TRACE(app_resets ? "the application resets" : "the far side resets");
        Counting counting;
        const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
            auto stack = TunStack::create(ex, stack_settings()).value();
            App app(*stack);
            auto c = co_await connect(app, counting);
            if (!c) co_return false;
            Outcome outcome(ex);
            EXPECT_TRUE(
                proxy::relay_detached(*c->tun, *c->socket, std::make_shared<proxy::RelayStop>(), outcome.sink()));
            if (app_resets) {
                // RST with ACK, carrying the current sequence number.
                app.send(0x14);
                boost::system::error_code end;
                co_await within(read_all(c->far, end));
                // The far side has to see a reset; an eof would make an aborted transfer look
                // complete.
                EXPECT_EQ(end, asio::error::connection_reset);
            } else {
                proxy::close_with_reset(c->far);
                EXPECT_TRUE(co_await app.until([&] { return app.fin || app.reset; }));
                // `fin` would also have ended the wait, but an orderly end is not what the far
                // side sent.
                EXPECT_TRUE(app.reset);
            }
            EXPECT_TRUE(co_await outcome.wait());
            if (outcome.result) {
                EXPECT_FALSE(outcome.result->ok());
                if (!outcome.result->ok()) {
                    // The same kind of error is expected whichever side began.
                    EXPECT_TRUE(outcome.result->error().is(ErrorKind::reset)) << outcome.result->error().one_line();
                }
            }
            co_return true;
        });
        EXPECT_TRUE(finished) << "the stack accepted no connection";
    }
}

// co_spawn needs a result it can make empty.
awaitable<std::optional<Counts>> relay_awaited(proxy::AsyncStream& a, proxy::AsyncStream& b,
                                               std::shared_ptr<proxy::RelayStop> stop) {
    auto r = co_await proxy::relay_bidirectional(a, b, std::move(stop));
    std::optional<Counts> out(std::move(r));
    co_return out;
}

// An idle relay waits on nothing but the socket and the stack's callbacks; a stop, or its caller
// giving up, still ends it.
TEST(TunRelay, AStopOrTheCallerGivingUpEndsAnIdleRelay) {
    for (bool by_stop : {true, false}) {
        SCOPED_TRACE(by_stop ? "stop" : "caller");
        Counting counting;
        const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
            auto stack = TunStack::create(ex, stack_settings()).value();
            App app(*stack);
            auto c = co_await connect(app, counting);
            if (!c) co_return false;
            auto stop = std::make_shared<proxy::RelayStop>();
            // Stands for the owner of the awaiting coroutine: its slot is bound to the completion
            // handler, so emitting here cancels the coroutine that awaits the relay.
            asio::cancellation_signal caller;
            Outcome outcome(ex);
            asio::co_spawn(ex, relay_awaited(*c->tun, *c->socket, stop),
                           asio::bind_cancellation_slot(caller.slot(), [sink = outcome.sink()](std::exception_ptr e,
                                                                                                std::optional<Counts> r) {
                               test::fail_on_task_exception("relay", e);
                               // Without a value the exception has been reported above, and the
                               // sink stays silent.
                               if (r) sink(std::move(*r));
                           }));
            // One exchange, so the relay runs, then it idles.
            co_await asio::async_write(c->far, asio::buffer("x", 1), use_awaitable);
            // The byte arriving at the application proves that the relay is running, so the stop
            // meets it at work and not before its start.
            EXPECT_TRUE(co_await app.until([&] { return !app.got.empty(); }));
            EXPECT_EQ(app.got, "x");
            if (by_stop)
                stop->stop();
            else
                caller.emit(asio::cancellation_type::terminal);
            EXPECT_TRUE(co_await outcome.wait());
            if (outcome.result) {
                EXPECT_FALSE(outcome.result->ok());
                if (!outcome.result->ok()) {
                    // Both ways must report a cancellation, not a reset or a normal end with
                    // counts.
                    EXPECT_TRUE(outcome.result->error().is(ErrorKind::cancelled))
                        << outcome.result->error().one_line();
                }
            }
            co_return true;
        });
        EXPECT_TRUE(finished) << "the stack accepted no connection";
    }
}

}  // namespace
}  // namespace korvane::tun::relay_road_tests
