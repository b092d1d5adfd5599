/*
 * Exercises TCP listening, connecting and accepting, UDP binding and the interface monitor against
 * the real kernel, with all socket traffic on loopback. The socket tests run as coroutines through
 * test::run_async and look at what the kernel holds afterwards: the bound device, the descriptor
 * flags, the local endpoint. The monitor test changes links and routes, so it runs in a child with
 * a private network namespace and reports through its exit code.
 */
#include "net/socket_helpers.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/eventually.hpp"
#include "net/accept_policy.hpp"
#include "net/default_interface.hpp"
#include "platform/net.hpp"
#include "utils/runtime.hpp"

namespace korvane::net {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;
using asio::use_awaitable;

// Gives the first interface flagged as loopback, or null when there is none; the tests assert on
// that before they dereference it.
NetInterfacePtr loopback_interface() {
    for (auto& i : platform::list_interfaces())
        if (i->loopback) return i;
    return nullptr;
}

std::string device_of(int fd) { return platform::bound_device(fd).value(); }

TEST(TcpListener, AnIpv6ListenerAlsoTakesIpv4ClientsAndAnIpv4OneDoesNot) {
    auto outcome = test::run_async([&](auto ex) -> awaitable<std::pair<bool, bool>> {
        // Port 0 lets the kernel pick a free port, which local_endpoint() then tells, so no fixed
        // number can collide with one in use.
        auto dual = bind_tcp_listener(ex, {ip::address_v6::any(), 0});
        auto v4only = bind_tcp_listener(ex, {ip::make_address("127.0.0.1"), 0});
        EXPECT_TRUE(dual.ok() && v4only.ok());
        ip::tcp::socket a(ex), b(ex);
        // as_tuple delivers a refused connection as an error code instead of an exception, which
        // the second connect needs because it is expected to fail.
        auto [e1] = co_await a.async_connect({ip::make_address("127.0.0.1"), dual->local_endpoint().port()},
                                             asio::as_tuple(use_awaitable));
        auto [e2] = co_await b.async_connect({ip::make_address("::1"), v4only->local_endpoint().port()},
                                             asio::as_tuple(use_awaitable));
        co_return std::pair{!e1, !e2};
    });
    EXPECT_TRUE(outcome.first);
    EXPECT_FALSE(outcome.second);
    // A port in use is the system's error.
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto first = bind_tcp_listener(ex, {ip::make_address("127.0.0.1"), 0});
        // The first listener is still open and holds the port, so the same endpoint cannot be
        // bound again.
        auto second = bind_tcp_listener(ex, first->local_endpoint());
        EXPECT_EQ(second.error().message(), "Address already in use (os error 98)");
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(TcpConnect, LoopbackDestinationsAreNeverBound) {
    auto lo = loopback_interface();
    ASSERT_NE(lo, nullptr);
    auto devices = test::run_async([&](auto ex) -> awaitable<std::pair<std::string, std::string>> {
        // One listener serves both connections, since an IPv6 one on the any address takes IPv4
        // clients as well.
        auto acc = bind_tcp_listener(ex, {ip::address_v6::any(), 0}).value();
        uint16_t port = acc.local_endpoint().port();
        auto plain = co_await connect_tcp_socket({ip::make_address("127.0.0.1"), port}, lo);
        // The mapped form of a loopback address does not count as loopback: it is bound.
        auto mapped = co_await connect_tcp_socket({ip::make_address("::ffff:127.0.0.1"), port}, lo);
        EXPECT_TRUE(plain.ok() && mapped.ok());
        // The device names are read here, while the sockets are still open; only the strings leave
        // the coroutine.
        co_return std::pair{device_of(plain->native_handle()), device_of(mapped->native_handle())};
    });
    EXPECT_EQ(devices.first, "");
    EXPECT_EQ(devices.second, lo->name);
}

// The flag must belong to the command: F_GETFL reads status flags such as O_NONBLOCK, F_GETFD
// reads descriptor flags such as FD_CLOEXEC.
bool socket_fd_has_flag(int fd, int get, int flag) { return (::fcntl(fd, get) & flag) != 0; }

// Both ends of a proxied connection are non-blocking (and known so to Asio, which would otherwise
// switch them again) and never inherited by a child process.
TEST(TcpSockets, AcceptedAndConnectedOnesAreNonBlockingAndNotInherited) {
    const bool finished = test::run_async([&](auto ex) -> awaitable<bool> {
        auto acc = bind_tcp_listener(ex, {ip::make_address("127.0.0.1"), 0}).value();
        // The kernel completes the connection into the listen queue before anyone accepts it, so
        // one coroutine can play both ends in turn.
        auto out = co_await connect_tcp_socket(acc.local_endpoint(), nullptr);
        ip::tcp::endpoint peer;
        auto in = co_await accept_connection(acc, ex, peer, "test");
        EXPECT_TRUE(out.ok() && in.ok());
        // EXPECT does not stop the body, and ASSERT cannot be used in a coroutine because it
        // expands to a plain return. Without this check the loop would dereference a failed
        // result.
        if (!out.ok() || !in.ok()) co_return false;
        EXPECT_EQ(peer, out->local_endpoint());
        for (ip::tcp::socket* s : {&*out, &*in}) {
            // This is Asio's own record of the mode; the next line asks the kernel, and the two
            // must agree.
            EXPECT_TRUE(s->non_blocking());
            EXPECT_TRUE(socket_fd_has_flag(s->native_handle(), F_GETFL, O_NONBLOCK));
            EXPECT_TRUE(socket_fd_has_flag(s->native_handle(), F_GETFD, FD_CLOEXEC));
        }
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(UdpSocket, BindingFollowsThePeerAndTheInterface) {
    auto lo = loopback_interface();
    ASSERT_NE(lo, nullptr);
    // A copy of the loopback interface without IPv6 addresses plays an IPv4-only interface. Its
    // name and index stay real, so the kernel still accepts it.
    NetInterface no_v6 = *lo;
    no_v6.ipv6.clear();
    auto v4_iface = std::make_shared<const NetInterface>(no_v6);
    const bool finished = test::run_async([&](asio::any_io_executor) -> awaitable<bool> {
        ip::udp::endpoint loopback{ip::make_address("127.0.0.1"), 53};
        // A loopback peer outweighs the interface: although lo is given, the socket gets neither a
        // port nor a device.
        auto to_loopback = (co_await bind_udp_socket(std::nullopt, loopback, lo)).value();
        EXPECT_EQ(to_loopback.local_endpoint().port(), 0);  // left for the first send
        EXPECT_EQ(device_of(to_loopback.native_handle()), "");

        ip::udp::endpoint mapped{ip::make_address("::ffff:127.0.0.1"), 9};
        // The mapped form is not treated as loopback, so the socket has a port at once. It is IPv6
        // like its peer, and without an interface it has no device.
        auto unbound_iface = (co_await bind_udp_socket(std::nullopt, mapped, nullptr)).value();
        EXPECT_NE(unbound_iface.local_endpoint().port(), 0);
        EXPECT_TRUE(unbound_iface.local_endpoint().address().is_v6());
        EXPECT_EQ(device_of(unbound_iface.native_handle()), "");

        auto on_iface = (co_await bind_udp_socket(std::nullopt, mapped, lo)).value();
        EXPECT_EQ(device_of(on_iface.native_handle()), lo->name);

        // With no peer the family follows the interface: IPv6 while it has an IPv6 address, IPv4
        // once that list is empty.
        auto v6 = (co_await bind_udp_socket(std::nullopt, std::nullopt, lo)).value();
        EXPECT_TRUE(v6.local_endpoint().address().is_v6());
        auto v4 = (co_await bind_udp_socket(std::nullopt, std::nullopt, v4_iface)).value();
        EXPECT_TRUE(v4.local_endpoint().address().is_v4());

        NetInterface refused = no_v6;
        refused.index = 0xFFFFFFFF;  // the kernel refuses it
        // A refused interface must come back as an error, not as a socket that is silently left
        // unbound.
        auto failed = co_await bind_udp_socket(std::nullopt, mapped, std::make_shared<const NetInterface>(refused));
        EXPECT_FALSE(failed.ok());
        if (!failed.ok()) {
            EXPECT_EQ(failed.error().message(), "Invalid argument");
        }
        co_return true;
    });
    EXPECT_TRUE(finished);
}

bool can_make_namespaces() { return geteuid() == 0 && std::system("command -v ip >/dev/null 2>&1") == 0; }

// In a private network namespace: an uplink appears (a veth pair with an address and a
// default route), becomes the default interface, then goes down and is lost.
void follow_an_uplink_in_a_private_namespace() {
    // The exit codes tell the steps apart: 3 is a failed setup, 4 a default interface before there
    // was an uplink, 5 an uplink that was not picked up, 6 a loss that went unnoticed.
    if (unshare(CLONE_NEWNET) != 0) std::_Exit(3);
    if (std::system("ip link set lo up") != 0) std::_Exit(3);
    auto rt = Runtime::build(2).value();
    start_interface_monitor();
    if (default_interface()) std::_Exit(4);
    if (std::system("ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
                    "ip addr add 10.9.0.2/24 dev v0 && ip route add default via 10.9.0.1") != 0)
        std::_Exit(3);
    // The monitor follows changes in the background, so the result is polled for instead of read
    // once.
    if (!test::eventually_blocking([] { return default_interface() && default_interface()->name == "v0"; }))
        std::_Exit(5);
    // The kernel drops the routes of a link that goes down, and the default route with them.
    if (std::system("ip link set v0 down") != 0) std::_Exit(3);
    if (!test::eventually_blocking([] { return default_interface() == nullptr; })) std::_Exit(6);
    std::_Exit(0);
}

TEST(InterfaceMonitorDeathTest, FollowsTheUplinkThroughAddressAndLinkChanges) {
    if (!can_make_namespaces()) GTEST_SKIP() << "needs root and iproute2 for a private network namespace";
    // This style runs the test binary afresh for the child, so the runtime's threads do not start
    // in a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(follow_an_uplink_in_a_private_namespace(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane::net
