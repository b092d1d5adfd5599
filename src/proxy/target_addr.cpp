/*
 * Turns text into socket addresses and proxy targets, and back. TargetAddr::parse tries
 * SocketAddr::parse first and falls back to a domain name for whatever that refuses. Both split at
 * the last colon, but the first reads the port with strict_port and answers a bare nullopt, while
 * the second uses parse_port and explains each failure.
 */
#include "proxy/target_addr.hpp"

#include <optional>

#include "utils/unsigned_decimal.hpp"

namespace korvane::proxy {

namespace ip = boost::asio::ip;

namespace {

// Decimal port digits only, as in the standard socket-address notation.
std::optional<uint16_t> strict_port(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit, so v never exceeds 655359 and cannot wrap, however long the
        // text. For "65536", v is 6553 after four digits and 65536 after the fifth, which is
        // refused. Leading zeros pass: "0080" gives 80.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

// The port part of host-and-port text: an optional '+', then decimal digits.
Result<uint16_t> parse_port(std::string_view s) {
    auto parsed = parse_unsigned_decimal(s, 65535);
    switch (parsed.fault) {
        case DecimalFault::none: break;
        case DecimalFault::empty: return Error("cannot parse integer from empty text");
        case DecimalFault::sign_only:
        case DecimalFault::invalid_digit: return Error("invalid digit found in text");
        case DecimalFault::too_large: return Error("number too large to fit in 16 bits");
    }
    // The value is read only once the switch has let `none` through, and the 65535 bound makes the
    // narrowing lossless.
    return static_cast<uint16_t>(*parsed.value);
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    // The last colon, since an IPv6 host has colons of its own: "[::1]:80" splits into "[::1]" and
    // "80".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = strict_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    boost::system::error_code ec;
    // The size test comes first because front() and back() need a non-empty host, and ":80" leaves
    // it empty.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return SocketAddr{v6, *port};
    }
    // An IPv6 address without brackets ends here too: "::1:80" leaves "::1", which is no IPv4
    // address, so the result is nullopt.
    auto v4 = ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return SocketAddr{v4, *port};
}

std::string join_host_port(std::string_view host, uint16_t port) { return fmt::format("{}:{}", host, port); }

std::string SocketAddr::to_string() const {
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
    return fmt::format("{}:{}", ip.to_string(), port);
}

Result<TargetAddr> TargetAddr::domain(std::string host, uint16_t port) {
    // The length counts bytes: 255 pass, 256 fail.
    if (host.size() > kMaxDomainLen)
        return Error(fmt::format("Hostname exceeds 255 characters: {}:{}", host, port));
    return TargetAddr(Domain{std::move(host), port});
}

Result<TargetAddr> TargetAddr::parse(std::string_view text) {
    if (auto sa = SocketAddr::parse(text)) return TargetAddr(*sa);
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return Error(fmt::format("Invalid address format '{}': expected host:port", text));
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    auto port = parse_port(port_text);
    // The port is judged before the host, so ":x" is reported as an invalid port and ":80" as an
    // empty hostname.
    if (!port)
        return std::move(port).error().context(
            fmt::format("Invalid port '{}' in address: {}", port_text, text));
    if (host.empty()) return Error(fmt::format("Empty hostname in address: {}", text));
    if (host.size() > kMaxDomainLen) return Error(fmt::format("Hostname exceeds 255 characters: {}", text));
    return TargetAddr(Domain{std::string(host), *port});
}

uint16_t TargetAddr::port() const {
    if (const auto* d = as_domain()) return d->port;
    // The variant has two alternatives, so when as_domain() is null the socket is the one held.
    return as_socket()->port;
}

std::string TargetAddr::host() const {
    if (const auto* d = as_domain()) return d->host;
    return as_socket()->ip.to_string();
}

std::string TargetAddr::to_string() const {
    if (const auto* d = as_domain()) return fmt::format("{}:{}", d->host, d->port);
    return as_socket()->to_string();
}

}  // namespace korvane::proxy
