#pragma once
// The address pools of the FakeIP server: the n-th address of a network, and membership.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

namespace korvane::dns {

struct FakeRangeV4 {
    uint32_t network = 0;  // host bits cleared
    uint8_t prefix = 32;

    // The addresses handed out: all but the network address.
    uint64_t capacity() const;
    boost::asio::ip::address_v4 network_address() const { return boost::asio::ip::address_v4(network); }
    std::string text() const;  // "address/prefix"
    // Allocation n, from the address after the network address on; wraps after capacity().
    // Needs a capacity.
    boost::asio::ip::address_v4 at(uint64_t n) const;
    bool contains(const boost::asio::ip::address_v4& a) const;
};

struct FakeRangeV6 {
    uint64_t network_hi = 0;  // host bits cleared
    uint64_t network_lo = 0;
    uint8_t prefix = 128;

    // All but the network address, at most 2^64 - 1: a counter never goes further.
    uint64_t capacity() const;
    boost::asio::ip::address_v6 network_address() const;
    std::string text() const;  // "address/prefix"
    // Allocation n, from the address after the network address on; wraps after capacity().
    // Needs a capacity.
    boost::asio::ip::address_v6 at(uint64_t n) const;
    bool contains(const boost::asio::ip::address_v6& a) const;
};

using FakeRange = std::variant<FakeRangeV4, FakeRangeV6>;

// "address/prefix" of either family; host bits in the address are dropped. None when the text
// is not a network.
std::optional<FakeRange> parse_fake_range(std::string_view text);

// For an address of either family whose prefix length is longer than the family's address (as
// in "198.18.0.0/40"), the reason; none for any other text.
std::optional<std::string> prefix_beyond_family(std::string_view text);

}  // namespace korvane::dns
