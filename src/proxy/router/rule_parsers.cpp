/*
 * Turns the text entries of a rule's lists into modes, networks, port ranges and record types, and
 * holds the address comparison that the parsed networks are used for. The public parsers hand a
 * function for one entry to parse_each, which collects the values or returns the first error.
 * Range limits are enforced while parsing, and the matching code relies on that: prefix_bits_equal
 * does no bounds check of its own.
 */
#include "proxy/router/rule_parsers.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "config/schema.hpp"
#include "utils/text.hpp"
#include "utils/unsigned_decimal.hpp"

namespace korvane::proxy {

namespace {

// A decimal port with an optional "+"; the error is the reason it is not one.
Result<uint16_t> parse_port(std::string_view s) {
    // The limit passed here is what makes the narrowing cast below lossless: 65535 passes and
    // 65536 comes back as too_large. The value is read only once the switch has ruled out every
    // fault.
    auto parsed = parse_unsigned_decimal(s, 65535);
    switch (parsed.fault) {
        case DecimalFault::none: break;
        case DecimalFault::empty:
        case DecimalFault::sign_only: return Error("empty port number");
        case DecimalFault::invalid_digit: return Error("invalid digit in port number");
        case DecimalFault::too_large: return Error("port number above 65535");
    }
    return static_cast<uint16_t>(*parsed.value);
}

// Splits at the first dash. "443" becomes 443 to 443 and "80 - 90" becomes 80 to 90. "-80" fails
// on its empty start port, and "80-90-100" fails on its end port because "90-100" is not a number.
// Equal ends are accepted, reversed ones are an error and are not swapped.
Result<PortRange> parse_port_range(const std::string& entry) {
    auto with_reason = [&](std::string message, const Error& reason) {
        return Error(std::move(message), {reason.message()});
    };
    auto dash = entry.find('-');
    if (dash == std::string::npos) {
        auto port = parse_port(trim_ascii_space(entry));
        if (!port) return with_reason(fmt::format("Invalid port in '{}'", entry), port.error());
        return PortRange{*port, *port};
    }
    auto low = parse_port(trim_ascii_space(std::string_view(entry).substr(0, dash)));
    if (!low) return with_reason(fmt::format("Invalid start port in '{}'", entry), low.error());
    auto high = parse_port(trim_ascii_space(std::string_view(entry).substr(dash + 1)));
    if (!high) return with_reason(fmt::format("Invalid end port in '{}'", entry), high.error());
    if (*low > *high) return Error(fmt::format("Port range start > end: {}", entry));
    return PortRange{*low, *high};
}

Result<IpNetwork> parse_ip_cidr(const std::string& entry) {
    auto invalid = [&] { return Error(fmt::format("Invalid IP CIDR format: {}", entry)); };
    auto slash = entry.find('/');
    boost::system::error_code ec;
    if (slash == std::string::npos) {
        // A lone address is the likeliest slip: say what it lacks.
        auto lone = boost::asio::ip::make_address(entry, ec);
        // Text that is no address at all gets the plain error; the hint about the prefix length is
        // for real addresses only.
        if (ec) return invalid();
        return Error(fmt::format("Invalid IP CIDR format: {}", entry),
                     {fmt::format("a single address is written with its prefix length: {}/{}", entry,
                                  lone.is_v4() ? 32 : 128)});
    }
    auto addr = boost::asio::ip::make_address(entry.substr(0, slash), ec);
    if (ec) return invalid();
    std::string_view len = std::string_view(entry).substr(slash + 1);
    // Three digits at most keep the sum below at 999 or less, so it cannot overflow before the
    // family's limit is checked. Signs, blanks and a second slash are refused, while leading zeros
    // pass: "024" reads as 24.
    if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return invalid();
    unsigned prefix = 0;
    for (char c : len) prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    // The limit depends on the family: 64 is valid for IPv6 and refused for IPv4. It also
    // guarantees that the cast to uint8_t fits.
    if (prefix > (addr.is_v4() ? 32u : 128u)) return invalid();
    return IpNetwork{addr, static_cast<uint8_t>(prefix)};
}

// Keeps the order and any duplicates of the entries, and an empty list gives an empty result.
// Values parsed before a bad entry are discarded with it.
template <class T, class Parse>
Result<std::vector<T>> parse_each(const std::vector<std::string>& entries, Parse parse) {
    std::vector<T> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        Result<T> r = parse(e);
        if (!r) return std::move(r).error();
        out.push_back(std::move(r).value());
    }
    return out;
}

// Compares whole bytes first, then the leading bits of the next one. For 20 bits that is two bytes
// and 4 bits under mask 0xF0, so third bytes 16 and 31 agree and 16 and 32 differ. `bits` must not
// exceed 8 * N.
template <size_t N>
bool prefix_bits_equal(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
    size_t whole = bits / 8;
    if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) return false;
    unsigned rest = bits % 8;
    // Needed for more than speed: with a full-length prefix `whole` equals N, and the read below
    // would go past the array.
    if (rest == 0) return true;
    // The shift is done in int, so the cast drops the bits above the byte: 0xFF << 4 is 0xFF0 and
    // becomes 0xF0.
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

// A prefix length of 0 takes every address of its own family and none of the other. An IPv4-mapped
// IPv6 address counts as IPv6 and is not unwrapped for IPv4 networks.
bool IpNetwork::contains(const boost::asio::ip::address& ip) const {
    if (address.is_v4() && ip.is_v4())
        return prefix_bits_equal(address.to_v4().to_bytes(), ip.to_v4().to_bytes(), prefix_len);
    if (address.is_v6() && ip.is_v6())
        return prefix_bits_equal(address.to_v6().to_bytes(), ip.to_v6().to_bytes(), prefix_len);
    return false;
}

Result<std::vector<config::RouterMode>> parse_router_modes(const std::vector<std::string>& entries) {
    return parse_each<config::RouterMode>(entries, [](const std::string& e) -> Result<config::RouterMode> {
        auto s = ascii_lower(e);
        // The entry is lowered but the mode names are not, so this relies on router_mode_name
        // giving lower-case text.
        for (auto mode : {config::RouterMode::Rule, config::RouterMode::Proxy, config::RouterMode::Direct})
            if (s == config::router_mode_name(mode)) return mode;
        return Error(fmt::format("Unsupported RouterMode: {}", e));
    });
}

Result<std::vector<NetworkType>> parse_network_types(const std::vector<std::string>& entries) {
    return parse_each<NetworkType>(entries, [](const std::string& e) -> Result<NetworkType> {
        // The keywords are ASCII: folding ASCII letters is all that matching them needs.
        auto s = ascii_lower(e);
        if (s == "tcp") return NetworkType::Tcp;
        if (s == "udp") return NetworkType::Udp;
        return Error(fmt::format("Unsupported NetworkType: {}", e));
    });
}

Result<std::vector<IpNetwork>> parse_ip_cidrs(const std::vector<std::string>& entries) {
    return parse_each<IpNetwork>(entries, parse_ip_cidr);
}

Result<std::vector<PortRange>> parse_port_ranges(const std::vector<std::string>& entries) {
    return parse_each<PortRange>(entries, parse_port_range);
}

Result<std::vector<uint16_t>> parse_query_types(const std::vector<std::string>& entries) {
    return parse_each<uint16_t>(entries, [](const std::string& e) -> Result<uint16_t> {
        auto s = ascii_lower(e);
        if (s == "a") return kQueryTypeA;
        if (s == "aaaa") return kQueryTypeAAAA;
        return Error(fmt::format("Unsupported DNS query type: {}", e));
    });
}

// False for an empty list, so a caller for whom an empty list means no constraint must check that
// first, as Rule::matches does.
bool cidr_list_contains(const std::vector<IpNetwork>& networks, const boost::asio::ip::address& ip) {
    return std::any_of(networks.begin(), networks.end(), [&](const IpNetwork& n) { return n.contains(ip); });
}

}  // namespace korvane::proxy
