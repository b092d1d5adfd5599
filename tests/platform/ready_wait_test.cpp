#include "platform/ready_wait.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/socket_helpers.hpp"

namespace korvane::platform {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using boost::system::error_code;

// A connected pair on loopback, both non-blocking, on `io`.
struct ReadyWaitPair {
    explicit ReadyWaitPair(asio::io_context& io) : a(io), b(io) {
        ip::tcp::acceptor acc(io, {ip::make_address("127.0.0.1"), 0});
        a.connect(acc.local_endpoint());
        b = acc.accept();
        a.non_blocking(true);
        b.non_blocking(true);
    }
    ip::tcp::socket a, b;
};

bool ready_wait_read_blocks(ip::tcp::socket& s) {
    std::array<char, 64> buf{};
    error_code ec;
    s.read_some(asio::buffer(buf), ec);
    return ec == asio::error::would_block;
}

// Turns the loop until `got` is set, for at most five seconds.
void ready_wait_run_until(asio::io_context& io, const std::optional<error_code>& got) {
    for (int i = 0; i < 500 && !got; ++i) io.run_one_for(std::chrono::milliseconds(10));
}

// The runtime's workers have the hint 1 (one thread); any other loop takes Asio's own wait.
class WaitAfterWouldBlock : public ::testing::TestWithParam<int> {};

TEST_P(WaitAfterWouldBlock, ReadinessAfterTheFailedReadCompletesItAndNothingBefore) {
    asio::io_context io(GetParam());
    auto busy = asio::make_work_guard(io);  // a poll that runs out of work would stop the loop
    ReadyWaitPair p(io);
    ASSERT_TRUE(ready_wait_read_blocks(p.b));
    std::optional<error_code> got;
    async_wait_after_would_block(p.b, ip::tcp::socket::wait_read, [&](error_code ec) { got = ec; });
    // The attempt made as the wait starts must not pass for readiness.
    io.poll();
    EXPECT_FALSE(got);
    asio::write(p.a, asio::buffer("hi", 2));
    ready_wait_run_until(io, got);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    std::array<char, 8> buf{};
    EXPECT_EQ(p.b.read_some(asio::buffer(buf)), 2u);
}

TEST_P(WaitAfterWouldBlock, EndsAbortedByTheSocketsCancelOrItsSlot) {
    asio::io_context io(GetParam());
    auto busy = asio::make_work_guard(io);  // a poll that runs out of work would stop the loop
    ReadyWaitPair p(io);
    ASSERT_TRUE(ready_wait_read_blocks(p.b));
    std::optional<error_code> by_cancel, by_slot, after;
    async_wait_after_would_block(p.b, ip::tcp::socket::wait_read, [&](error_code ec) { by_cancel = ec; });
    p.b.cancel();
    io.poll();
    ASSERT_TRUE(by_cancel);
    EXPECT_EQ(*by_cancel, asio::error::operation_aborted);

    asio::cancellation_signal signal;
    async_wait_after_would_block(p.b, ip::tcp::socket::wait_read,
                                 asio::bind_cancellation_slot(signal.slot(), [&](error_code ec) { by_slot = ec; }));
    io.poll();
    EXPECT_FALSE(by_slot);
    signal.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(by_slot);
    EXPECT_EQ(*by_slot, asio::error::operation_aborted);

    // The descriptor is still waited on after both.
    async_wait_after_would_block(p.b, ip::tcp::socket::wait_read, [&](error_code ec) { after = ec; });
    asio::write(p.a, asio::buffer("x", 1));
    ready_wait_run_until(io, after);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

TEST_P(WaitAfterWouldBlock, AFullSocketIsWaitedOnUntilThePeerTakesSome) {
    asio::io_context io(GetParam());
    auto busy = asio::make_work_guard(io);  // a poll that runs out of work would stop the loop
    ReadyWaitPair p(io);
    int small = 4096;
    ::setsockopt(p.a.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<char> chunk(65536);
    error_code ec;
    size_t sent = 0;
    for (int i = 0; i < 10000; ++i) {
        sent += p.a.send(asio::buffer(chunk), 0, ec);
        if (ec) break;
    }
    ASSERT_EQ(ec, asio::error::would_block);
    std::optional<error_code> got;
    async_wait_after_would_block(p.a, ip::tcp::socket::wait_write, [&](error_code e) { got = e; });
    io.poll();
    EXPECT_FALSE(got);
    // Draining it all frees room however the kernel sizes its buffers.
    size_t drained = 0;
    for (int i = 0; i < 10000 && drained < sent; ++i) {
        size_t n = p.b.read_some(asio::buffer(chunk), ec);
        if (ec) break;
        drained += n;
    }
    EXPECT_EQ(drained, sent);
    ready_wait_run_until(io, got);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
}

TEST_P(WaitAfterWouldBlock, AnAcceptorIsWaitedOnUntilAClientComes) {
    asio::io_context io(GetParam());
    auto busy = asio::make_work_guard(io);  // a poll that runs out of work would stop the loop
    auto acc = net::bind_tcp_listener(io.get_executor(), {ip::make_address("127.0.0.1"), 0}).value();
    ip::tcp::socket pending(io);
    error_code ec;
    acc.accept(pending, ec);
    ASSERT_EQ(ec, asio::error::would_block);
    std::optional<error_code> got;
    async_wait_after_would_block(acc, ip::tcp::acceptor::wait_read, [&](error_code e) { got = e; });
    io.poll();
    EXPECT_FALSE(got);
    ip::tcp::socket client(io);
    client.connect(acc.local_endpoint());
    ready_wait_run_until(io, got);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
}

INSTANTIATE_TEST_SUITE_P(Loops, WaitAfterWouldBlock, ::testing::Values(1, 2));

}  // namespace
}  // namespace korvane::platform
