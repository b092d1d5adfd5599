#include "platform/ready_wait.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/socket_helpers.hpp"
#include "platform/net.hpp"
#include "support/eventually.hpp"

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

#if defined(KORVANE_BORROWED_WAITS)
// What the borrowed road takes Asio's private members to mean (the list beside the version check in
// ready_wait.hpp). A version of Asio that changes one of them fails here, not in a read that hangs.

// Polls the loop until `done` holds, at most five seconds.
template <class Done>
bool poll_until(asio::io_context& io, Done done) {
    for (int i = 0; i < 500; ++i) {
        io.poll();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct EpollEntry {
    unsigned events = 0;
    unsigned long long data = 0;
};

// The entry for descriptor `fd` in the epoll set `epfd`, as the system lists it.
std::optional<EpollEntry> epoll_entry(int epfd, int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epfd));
    std::string line;
    // Bounded by the set's size: one line per entry.
    while (std::getline(info, line)) {
        int tfd = -1;
        EpollEntry e;
        if (std::sscanf(line.c_str(), "tfd: %d events: %x data: %llx", &tfd, &e.events, &e.data) == 3 && tfd == fd)
            return e;
    }
    return std::nullopt;
}

// The epoll set of this process that has `fd` registered: a loop's own.
int epoll_set_holding(int fd) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target != "anon_inode:[eventpoll]") continue;
        int epfd = std::stoi(entry.path().filename().string());
        if (epoll_entry(epfd, fd)) return epfd;
    }
    return -1;
}

// Every report of readiness sets the record; until one comes, a noted socket stays noted.
TEST(AsioMeanings, TheLoopsReportOfReadabilitySetsTheRecord) {
    asio::io_context io(1);
    auto busy = asio::make_work_guard(io);
    ReadyWaitPair p(io);
    note_drained(p.b);
    io.poll();
    EXPECT_FALSE(read_readiness_seen(p.b));
    asio::write(p.a, asio::buffer("x", 1));
    EXPECT_TRUE(poll_until(io, [&] { return read_readiness_seen(p.b); }));
}

// Asio's own read or peek that finds the end clears the record, so its next read waits for readiness
// that never comes again (why the mixed inbound peeks by hand). The end must have been reported
// before the read: a report still pending sets the record again once the loop takes it.
TEST(AsioMeanings, AsiosReadOrPeekThatFindsTheEndClearsTheRecordAndTheNextReadWaits) {
    for (bool peek : {false, true}) {
        SCOPED_TRACE(peek ? "peek" : "read");
        asio::io_context io(1);
        auto busy = asio::make_work_guard(io);
        ReadyWaitPair p(io);
        note_drained(p.b);
        p.a.shutdown(ip::tcp::socket::shutdown_send);
        ASSERT_TRUE(poll_until(io, [&] { return read_readiness_seen(p.b); }));
        std::array<char, 8> buf{};
        std::optional<error_code> first, second;
        auto on_first = [&](error_code ec, size_t) { first = ec; };
        if (peek)
            p.b.async_receive(asio::buffer(buf), ip::tcp::socket::message_peek, on_first);
        else
            p.b.async_read_some(asio::buffer(buf), on_first);
        ASSERT_TRUE(poll_until(io, [&] { return first.has_value(); }));
        EXPECT_EQ(*first, asio::error::eof);
        EXPECT_FALSE(read_readiness_seen(p.b));

        p.b.async_read_some(asio::buffer(buf), [&](error_code ec, size_t) { second = ec; });
        io.poll();
        io.poll();
        EXPECT_FALSE(second);
        p.b.cancel();
        ASSERT_TRUE(poll_until(io, [&] { return second.has_value(); }));
        EXPECT_EQ(*second, asio::error::operation_aborted);
    }
}

// A socket taken as the sole non-blocking descriptor reads as non-blocking with no call, and its
// close leaves its registration to the system (which drops it with the last descriptor); any other
// handed socket is deregistered first, as a duplicate would need.
TEST(AsioMeanings, ASoleNonblockingSocketIsClosedWithoutDeregistering) {
    for (bool sole : {true, false}) {
        SCOPED_TRACE(sole ? "sole" : "as handed");
        asio::io_context io(1);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ip::tcp::socket s(io);
        s.assign(ip::tcp::v4(), fd);
        if (sole) adopted_as_sole_nonblocking(s);
        EXPECT_EQ(s.non_blocking(), sole);
        const int epfd = epoll_set_holding(fd);
        ASSERT_GE(epfd, 0);
        // Keeps the socket's file open past the close, so that the system keeps an entry nobody removed.
        const int keep = ::dup(fd);
        ASSERT_GE(keep, 0);
        s.close();
        EXPECT_EQ(epoll_entry(epfd, fd).has_value(), sole);
        ::close(keep);
        EXPECT_FALSE(epoll_entry(epfd, fd).has_value());
    }
}

// The registration that wake_one_loop_per_client puts in place of Asio's is exclusive and carries
// Asio's record of the descriptor, so that the loop still dispatches what it reports.
TEST(AsioMeanings, AnExclusiveRegistrationIsAsiosOwnForTheLoop) {
    asio::io_context io(1);
    auto busy = asio::make_work_guard(io);
    auto listener = net::bind_tcp_listener(io.get_executor(), {ip::make_address("127.0.0.1"), 0}).value();
    ip::tcp::acceptor acc(io);
    acc.assign(ip::tcp::v4(), duplicate_socket(listener.native_handle()));
    acc.non_blocking(true);
    ASSERT_TRUE(wake_one_loop_per_client(acc));
    const int epfd = epoll_set_holding(acc.native_handle());
    ASSERT_GE(epfd, 0);
    auto entry = epoll_entry(epfd, acc.native_handle());
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->events & EPOLLEXCLUSIVE, 0u);
    EXPECT_EQ(entry->data, reinterpret_cast<uintptr_t>(ready_wait_detail::implementation_of(acc).reactor_data_));

    ip::tcp::socket pending(io);
    error_code ec;
    acc.accept(pending, ec);
    ASSERT_EQ(ec, asio::error::would_block);
    std::optional<error_code> got;
    async_wait_after_would_block(acc, ip::tcp::acceptor::wait_read, [&](error_code e) { got = e; });
    ip::tcp::socket client(io);
    client.connect(listener.local_endpoint());
    EXPECT_TRUE(poll_until(io, [&] { return got.has_value(); }));
    EXPECT_EQ(got.value_or(asio::error::timed_out), error_code());
}

// The system call a thread is in: epoll_wait while its loop waits.
long syscall_of(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long n = -1;
    f >> n;
    return n;
}

// Two loops waiting on one listening socket, each registered exclusively: one client wakes one. The
// other, woken afterwards for something else, finds no report of the client either.
TEST(AsioMeanings, OneOfTwoLoopsWaitingOnTheListenerWakesForAClient) {
    asio::io_context setup(1);
    auto listener = net::bind_tcp_listener(setup.get_executor(), {ip::make_address("127.0.0.1"), 0}).value();
    struct Loop {
        asio::io_context io{1};
        ip::tcp::acceptor acc{io};
        std::atomic<pid_t> tid{0};
        std::atomic<bool> woken{false};
        std::thread thread;
    };
    std::array<Loop, 2> loops;
    for (auto& l : loops) {
        l.acc.assign(ip::tcp::v4(), duplicate_socket(listener.native_handle()));
        l.acc.non_blocking(true);
        ASSERT_TRUE(wake_one_loop_per_client(l.acc));
        async_wait_after_would_block(l.acc, ip::tcp::acceptor::wait_read, [&l](error_code) { l.woken = true; });
        l.thread = std::thread([&l] {
            l.tid = static_cast<pid_t>(::syscall(SYS_gettid));
            l.io.run_one();
        });
    }
    ASSERT_TRUE(test::eventually_blocking([&] {
        for (auto& l : loops) {
            if (l.tid == 0) return false;
            const long in = syscall_of(l.tid);
            if (in != SYS_epoll_wait && in != SYS_epoll_pwait) return false;
        }
        return true;
    }));
    ip::tcp::socket client(setup);
    client.connect(listener.local_endpoint());
    ASSERT_TRUE(test::eventually_blocking([&] { return loops[0].woken || loops[1].woken; }));
    auto& other = loops[0].woken ? loops[1] : loops[0];
    std::atomic<bool> turned{false};
    asio::post(other.io, [&] { turned = true; });
    EXPECT_TRUE(test::eventually_blocking([&] { return turned.load(); }));
    for (auto& l : loops) {
        l.io.stop();
        l.thread.join();
    }
    // Whatever that turn's wait brought is run now, on this thread, with nothing new to report.
    other.io.restart();
    other.io.poll();
    EXPECT_FALSE(other.woken);
}
#endif

}  // namespace
}  // namespace korvane::platform
