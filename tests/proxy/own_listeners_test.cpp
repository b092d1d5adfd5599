// Which addresses a TCP connection of korvane's own would reach a listener of this process at.

#include "proxy/own_listeners.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy {
namespace own_listeners_test {

namespace ip = boost::asio::ip;

SocketAddr listener_addr(const char* text) { return SocketAddr::parse(text).value(); }

TEST(OwnListeners, ARecordedListenerIsReachedAtItsAddressOrAnyOfTheMachinesForTheUnspecified) {
    auto one = record_own_listener(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 41001));
    auto any4 = record_own_listener(ip::tcp::endpoint(ip::address_v4::any(), 41002));
    auto any6 = record_own_listener(ip::tcp::endpoint(ip::address_v6::any(), 41003));
    struct Case {
        const char* addr;
        bool own;
    } cases[] = {
        {"127.0.0.1:41001", true},
        {"[::ffff:127.0.0.1]:41001", true},
        {"127.0.0.2:41001", false},  // another address: the listener is not there
        {"127.0.0.1:41004", false},
        {"127.0.0.9:41002", true},
        {"0.0.0.0:41002", true},
        {"[::1]:41002", false},  // an IPv4 listener takes no IPv6
        {"192.0.2.1:41002", false},  // not an address of this machine
        {"127.0.0.1:41003", true},
        {"[::1]:41003", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_listener(listener_addr(c.addr)), c.own) << c.addr;
    one.reset();
    EXPECT_FALSE(is_own_listener(listener_addr("127.0.0.1:41001")));
    EXPECT_TRUE(is_own_listener(listener_addr("127.0.0.1:41002")));
}

TEST(OwnListeners, TheArrivalAddressIsOnlyAnAddressNotAName) {
    const std::optional<SocketAddr> arrived = listener_addr("127.0.0.1:8080");
    EXPECT_TRUE(is_arrival_address(TargetAddr(listener_addr("127.0.0.1:8080")), arrived));
    EXPECT_TRUE(is_arrival_address(TargetAddr(listener_addr("[::ffff:127.0.0.1]:8080")), arrived));
    EXPECT_FALSE(is_arrival_address(TargetAddr(listener_addr("127.0.0.1:8081")), arrived));
    EXPECT_FALSE(is_arrival_address(TargetAddr::domain("localhost", 8080).value(), arrived));
    EXPECT_FALSE(is_arrival_address(TargetAddr(listener_addr("127.0.0.1:8080")), std::nullopt));
}

}  // namespace own_listeners_test
}  // namespace korvane::proxy
