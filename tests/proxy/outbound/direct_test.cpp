/*
 * Runs the direct outbound over loopback: UDP sessions talk to an echo peer in Python and TCP
 * connects to an acceptor opened by the test. Names go through a fake resolver that knows one host
 * and counts its successful answers, so the tests can tell when a session looks a name up and when
 * it uses what it already knows. The peer lives for the whole suite, while the resolver hook and
 * the counter are set anew for each test. The coroutines run through run_async, which hands their
 * result back to the test body where it is checked.
 */
#include "proxy/outbound/direct.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "proxy/outbound/pool.hpp"
#include "proxy/timeout.hpp"
#include "support/python_peer.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;
using test::run_async;

// Echoes every datagram; "burst" is answered with the three datagrams "1", "2", "3", "flood" with
// 20000 datagrams of 100 bytes as fast as it can.
constexpr const char* kUdpEcho = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    data, addr = s.recvfrom(65535)
    if data == b"flood":
        for _ in range(20000):
            s.sendto(b"x" * 100, addr)
        continue
    for reply in ([b"1", b"2", b"3"] if data == b"burst" else [data]):
        s.sendto(reply, addr)
)";

// Atomic, so the count holds whichever thread the resolver coroutine runs on.
std::atomic<int> g_resolutions{0};

// "echo.test" is 127.0.0.1; every other name is unknown.
awaitable<Result<SocketAddr>> fake_resolve(const TargetAddr& target, const std::optional<std::string>&) {
    // An address target has no domain and gets the error as well. A session opened with
    // echo_socket() would fail if it asked the resolver, so the tests that use one also show that
    // addresses are not looked up.
    const auto* d = target.as_domain();
    if (!d || d->host != "echo.test") co_return Error(fmt::format("DNS lookup failed for: {}", target.host()));
    // Only successful answers are counted; a lookup of an unknown name leaves the number alone.
    ++g_resolutions;
    co_return SocketAddr{ip::make_address("127.0.0.1"), d->port};
}

class DirectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { echo_ = new test::PythonPeer(kUdpEcho, {}); }
    static void TearDownTestSuite() { delete echo_; }
    void SetUp() override {
        // The hook applies to the whole process, so TearDown takes it out again and the fake names
        // do not reach other tests.
        install_domain_resolver(&fake_resolve);
        g_resolutions = 0;
        // Port 0 means that the peer never reported a port. Stopping here gives a clear message in
        // place of failed sends in the test body.
        ASSERT_NE(echo_->port(), 0) << "python3 UDP echo did not start";
    }
    void TearDown() override { install_domain_resolver(nullptr); }

    static std::shared_ptr<DirectOutbound> outbound() {
        config::OutboundConfig cfg;
        cfg.type = "direct";
        return std::make_shared<DirectOutbound>("direct", cfg);
    }
    TargetAddr echo_socket() const { return SocketAddr{ip::make_address("127.0.0.1"), echo_->port()}; }
    TargetAddr echo_domain() const { return TargetAddr::domain("echo.test", echo_->port()).value(); }

    static inline test::PythonPeer* echo_ = nullptr;
};

Payload bytes_of(std::string_view s) { return make_payload({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

TEST_F(DirectTest, LargestDatagramComesBackWhole) {
    // 65507 is the most a UDP datagram over IPv4 can carry: 65535 less 20 bytes of IP header and 8
    // of UDP header.
    std::vector<uint8_t> big(65507);
    // The bytes count up from 7 and wrap after 255, so a payload that was cut, shifted or
    // overwritten in part does not compare equal.
    std::iota(big.begin(), big.end(), uint8_t{7});
    auto got = run_async([&](auto) -> awaitable<Result<UdpPacket>> {
        KV_CO_TRY_ASSIGN(auto session, co_await outbound()->connect_udp(echo_socket()));
        KV_CO_TRY_ASSIGN(size_t sent, co_await session->send_to(make_payload(big), TargetAddr(), echo_socket()));
        EXPECT_EQ(sent, big.size());
        co_return co_await session->recv_from();
    });
    ASSERT_TRUE(got) << got.error().one_line();
    // Compares the whole payload, so a receive buffer even one byte too small would show up here.
    EXPECT_EQ(*got->payload, big);
    EXPECT_EQ(got->src, echo_socket());
    EXPECT_EQ(got->dst.to_string(), "0.0.0.0:0");
}

TEST_F(DirectTest, DomainIsResolvedOncePerSessionAndRepliesCarryIt) {
    // The session and the target are taken by value: a coroutine keeps its own copies of such
    // parameters, so they stay valid across the suspensions.
    auto ping = [](std::shared_ptr<UdpSession> session, TargetAddr to) -> awaitable<Result<UdpPacket>> {
        KV_CO_TRY(co_await session->send_to(bytes_of("ping"), TargetAddr(), to));
        co_return co_await session->recv_from();
    };
    auto got = run_async([&](auto) -> awaitable<Result<std::vector<UdpPacket>>> {
        KV_CO_TRY_ASSIGN(auto named, co_await outbound()->connect_udp(echo_domain()));
        KV_CO_TRY_ASSIGN(auto plain, co_await outbound()->connect_udp(echo_socket()));
        std::vector<UdpPacket> replies;
        // The named session is used twice in a row, because only its second send can show that the
        // name is remembered. Both sessions talk to the same peer socket, so the different src
        // values in the replies come from what each session knows, not from the sender.
        for (auto [session, to] : {std::pair{named, echo_domain()}, {named, echo_domain()}, {plain, echo_socket()}}) {
            KV_CO_TRY_ASSIGN(auto reply, co_await ping(session, to));
            replies.push_back(std::move(reply));
        }
        co_return replies;
    });
    ASSERT_TRUE(got) << got.error().one_line();
    // Once when the session opened, once on its first datagram, then from the session's names.
    EXPECT_EQ(g_resolutions, 2);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].src, echo_domain());
    EXPECT_EQ((*got)[1].src, echo_domain());
    // A session that never resolved the sender reports its address.
    EXPECT_EQ((*got)[2].src, echo_socket());
    for (const auto& p : *got) EXPECT_EQ(p.dst.to_string(), "0.0.0.0:0");
}

// One request makes the peer send three datagrams, and a single recv_batch call has to return them
// all in the order they were sent.
TEST_F(DirectTest, BatchTakesEveryQueuedDatagramInOrder) {
    auto got = run_async([&](auto ex) -> awaitable<Result<std::vector<UdpPacket>>> {
        KV_CO_TRY_ASSIGN(auto session, co_await outbound()->connect_udp(echo_socket()));
        KV_CO_TRY(co_await session->send_to(bytes_of("burst"), TargetAddr(), echo_socket()));
        // Loopback delivers at once; the pause only lets the three land before the batch.
        asio::steady_timer pause(ex, std::chrono::milliseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
        co_return co_await session->recv_batch();
    });
    ASSERT_TRUE(got) << got.error().one_line();
    ASSERT_EQ(got->size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::string((*got)[i].payload->begin(), (*got)[i].payload->end()),
                                             std::to_string(i + 1));
}

// A datagram that lands while a batch asks whether another is queued is received whole, never
// cut to nothing: the receiver drains the socket as fast as a sender fills it.
TEST_F(DirectTest, DatagramsArrivingDuringABatchComeWhole) {
    auto sizes = run_async([&](auto) -> awaitable<Result<std::vector<size_t>>> {
        KV_CO_TRY_ASSIGN(auto session, co_await outbound()->connect_udp(echo_socket()));
        std::vector<size_t> sizes;
        // The window is narrow: a few floods. One may lose datagrams on a full socket; it ends
        // when none came for a while.
        for (int round = 0; round < 4; ++round) {
            KV_CO_TRY(co_await session->send_to(bytes_of("flood"), TargetAddr(), echo_socket()));
            // The loop ends once a full flood has arrived or when nothing came for 500 ms.
            // Datagrams dropped on a full socket keep the count below 20000 for good, so without
            // the time limit the round would wait forever.
            for (size_t got = 0; got < 20000;) {
                auto batch = co_await with_timeout(session->recv_batch(), std::chrono::milliseconds(500));
                if (!batch) break;
                // Two layers are taken apart here: the outer one was empty if the time ran out,
                // and the inner one holds either the packets or a receive error, which ends the
                // whole coroutine.
                KV_CO_TRY_ASSIGN(auto packets, std::move(*batch));
                for (const auto& p : packets) sizes.push_back(p.payload->size());
                got += packets.size();
            }
        }
        co_return sizes;
    });
    ASSERT_TRUE(sizes) << sizes.error().one_line();
    // Without this check an empty list would pass the next one, as 0 equals 0.
    EXPECT_GT(sizes->size(), 0u);
    // The peer sends 100 bytes per datagram, so any other size, above all 0, means that one was
    // cut. Comparing counts covers them all with one check.
    EXPECT_EQ(std::count(sizes->begin(), sizes->end(), size_t{100}), static_cast<std::ptrdiff_t>(sizes->size()));
}

TEST_F(DirectTest, FailuresKeepTheirWords) {
    auto out = outbound();
    auto results = run_async([&](auto) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> r;
        auto session = co_await out->connect_udp(echo_socket());
        // The session was opened towards an IPv4 address, so sending to ::1 fails. The session
        // survives the failure: the next send on it gets as far as the resolver and returns that
        // error instead.
        auto v6 = co_await session.value()->send_to(bytes_of("x"), TargetAddr(),
                                                    SocketAddr{ip::make_address("::1"), echo_->port()});
        r.push_back(v6 ? "sent" : v6.error().message());
        // The unknown name is tried both on an open session and when opening one, and the
        // resolver's words come through without added context either way.
        auto unknown = co_await session.value()->send_to(bytes_of("x"), TargetAddr(),
                                                         TargetAddr::domain("nowhere.test", 1).value());
        r.push_back(unknown ? "sent" : unknown.error().one_line());
        auto udp_unknown = co_await out->connect_udp(TargetAddr::domain("nowhere.test", 1).value());
        r.push_back(udp_unknown ? "opened" : udp_unknown.error().one_line());
        auto open = co_await out->open_stream();
        r.push_back(open ? "opened" : open.error().one_line());
        co_return r;
    });
    EXPECT_EQ(results, (std::vector<std::string>{"send_to failed", "DNS lookup failed for: nowhere.test",
                                                 "DNS lookup failed for: nowhere.test", "not implemented"}));
}

TEST_F(DirectTest, TcpConnectsToWhatTheDomainResolvesTo) {
    auto result = run_async([&](auto ex) -> awaitable<Result<std::string>> {
        // Port 0 lets the system pick a free port, which is read back for the target.
        ip::tcp::acceptor acceptor(ex, {ip::make_address("127.0.0.1"), 0});
        auto target = TargetAddr::domain("echo.test", acceptor.local_endpoint().port()).value();
        // Connect can be awaited before anyone accepts because the kernel completes the connection
        // in the listen backlog; accepting afterwards in the same coroutine does not deadlock.
        KV_CO_TRY_ASSIGN(ProxyStream stream, co_await outbound()->connect(target));
        auto peer = co_await acceptor.async_accept(asio::use_awaitable);
        KV_CO_TRY(co_await write_all(*stream, asio::buffer(std::string_view("hello"))));
        std::string got(5, '\0');
        // async_read goes on until all 5 bytes are there; a single read may return fewer.
        co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);

        // The stream handed to handshake is dropped: the peer sees its end.
        auto connected = co_await outbound()->connect(SocketAddr::from(acceptor.local_endpoint()));
        auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
        // The stream is moved into handshake and destroyed along with the failed call, which
        // closes the connection. If it were kept alive anywhere, the read below would hang instead
        // of seeing the end.
        auto shook = co_await outbound()->handshake(std::move(connected).value(), target);
        EXPECT_EQ(shook.error().one_line(), "not implemented");
        char byte;
        // as_tuple returns the end of stream as an error code that can be compared; with plain
        // use_awaitable it would be thrown.
        auto [ec, n] = co_await accepted.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);

        // With the acceptor closed nothing listens on the port any more, so the same target that
        // worked before is now refused. 111 is the number of that error on Linux.
        acceptor.close();
        auto refused = co_await outbound()->connect(target);
        EXPECT_EQ(refused ? "connected" : refused.error().one_line(), "Connection refused (os error 111)");
        co_return got;
    });
    ASSERT_TRUE(result) << result.error().one_line();
    EXPECT_EQ(*result, "hello");
}

// The type is written "Direct", so the build also shows that the registry matches kinds without
// regard to case.
TEST(DirectKind, RegistryBuildsItWithItsDefaults) {
    config::Outbounds outbounds;
    config::OutboundConfig cfg;
    cfg.type = "Direct";
    cfg.dns = "local";
    // The interface need not exist: the test opens no socket and only reads the setting back.
    cfg.bind_interface = "eth9";
    outbounds.servers.emplace("out", cfg);
    OutboundRegistry registry;
    ASSERT_TRUE(registry.build(outbounds, outbound_kinds()));
    auto out = registry.get("out");
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)->protocol(), "direct");
    EXPECT_EQ((*out)->dns(), "local");
    EXPECT_EQ((*out)->bind_interface(), "eth9");
    // The config sets no connect timeout, so this is the default.
    EXPECT_EQ((*out)->connect_timeout(), std::chrono::seconds(30));
    // A failed cast gives null, which shows that the plain direct outbound is not wrapped in a
    // pool.
    EXPECT_EQ(std::dynamic_pointer_cast<PoolOutbound>(*out), nullptr);
}

}  // namespace
}  // namespace korvane::proxy
