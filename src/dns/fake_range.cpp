/*
 * Does the address arithmetic for IPv4 and IPv6 pools: counting, indexing, membership and parsing
 * of "address/prefix" text. IPv6 addresses are handled as two 64-bit halves, the high one first,
 * so that pairs compare in numeric order. The arithmetic relies on cleared host bits, which
 * parse_fake_range ensures.
 */
#include "dns/fake_range.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace korvane::dns {

namespace ip = boost::asio::ip;

namespace {

// Bits [0, bits) set; bits may be 0..64.
uint64_t low_mask(unsigned bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

std::pair<uint64_t, uint64_t> split(const ip::address_v6& a) {
    auto b = a.to_bytes();
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = hi << 8 | b[i];
    for (int i = 8; i < 16; ++i) lo = lo << 8 | b[i];
    return {hi, lo};
}

ip::address_v6 join(uint64_t hi, uint64_t lo) {
    ip::address_v6::bytes_type b;
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
    return ip::address_v6(b);
}

// The last address of the range: the network with every host bit set.
std::pair<uint64_t, uint64_t> last_of(const FakeRangeV6& r) {
    // For fc00::/18 there are 110 host bits: the low 46 of the high half and all 64 of the low
    // half are set, giving fc00:3fff:ffff:ffff:ffff:ffff:ffff:ffff.
    unsigned host = 128u - r.prefix;
    uint64_t hi = r.network_hi | (host > 64 ? low_mask(host - 64) : 0);
    uint64_t lo = r.network_lo | low_mask(host > 64 ? 64 : host);
    return {hi, lo};
}

}  // namespace

// A /16 gives 65535. A /32 gives 0, and at() must not be called then, as it takes n modulo this
// number.
uint64_t FakeRangeV4::capacity() const { return low_mask(32u - prefix); }

std::string FakeRangeV4::text() const { return network_address().to_string() + "/" + std::to_string(prefix); }

ip::address_v4 FakeRangeV4::at(uint64_t n) const {
    uint64_t offset = 1 + n % capacity();
    return ip::address_v4(static_cast<uint32_t>(network + offset));
}

bool FakeRangeV4::contains(const ip::address_v4& a) const {
    uint32_t v = a.to_uint();
    uint32_t last = network | static_cast<uint32_t>(low_mask(32u - prefix));
    // Both ends count, so the network address is a member although at() never returns it.
    return network <= v && v <= last;
}

uint64_t FakeRangeV6::capacity() const { return low_mask(128u - prefix); }

ip::address_v6 FakeRangeV6::network_address() const { return join(network_hi, network_lo); }

std::string FakeRangeV6::text() const { return network_address().to_string() + "/" + std::to_string(prefix); }

ip::address_v6 FakeRangeV6::at(uint64_t n) const {
    uint64_t offset = 1 + n % capacity();
    uint64_t lo = network_lo + offset;
    // A low half that wrapped is smaller than what it started from; the carry then goes into the
    // high half.
    uint64_t hi = network_hi + (lo < network_lo ? 1 : 0);
    return join(hi, lo);
}

bool FakeRangeV6::contains(const ip::address_v6& a) const {
    auto v = split(a);
    auto last = last_of(*this);
    return std::pair(network_hi, network_lo) <= v && v <= last;
}

std::optional<FakeRange> parse_fake_range(std::string_view text) {
    std::string s(text);
    boost::system::error_code ec;
    auto v4 = ip::make_network_v4(s, ec);
    if (!ec) return FakeRangeV4{v4.network().to_uint(), static_cast<uint8_t>(v4.prefix_length())};
    ec.clear();
    auto v6 = ip::make_network_v6(s, ec);
    if (!ec) {
        auto [hi, lo] = split(v6.network());
        return FakeRangeV6{hi, lo, static_cast<uint8_t>(v6.prefix_length())};
    }
    return std::nullopt;
}

std::optional<std::string> prefix_beyond_family(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto addr = ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec) return std::nullopt;
    std::string_view digits = text.substr(slash + 1);
    unsigned long long prefix = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // The digits must fill the rest of the text, so "/40x", an empty prefix or a number too large
    // to read gives no reason here.
    if (err != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    const unsigned bits = addr.is_v4() ? 32 : 128;
    if (prefix <= bits) return std::nullopt;
    return fmt::format("the prefix length {} is beyond the {} bits of an {} address", prefix, bits,
                       addr.is_v4() ? "IPv4" : "IPv6");
}

}  // namespace korvane::dns
