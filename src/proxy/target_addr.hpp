#pragma once
// The destination of a connection or datagram: an IP socket address or a domain name with a
// port, and its text form. A plain value: its byte forms and their stream reader are in
// proxy/codec/address_codec.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "utils/error.hpp"

namespace korvane::proxy {

// An IP address with a port. IPv6 flow labels are never carried; the scope id lives in the address.
struct SocketAddr {
    boost::asio::ip::address ip;
    uint16_t port = 0;

    boost::asio::ip::tcp::endpoint tcp() const { return {ip, port}; }
    boost::asio::ip::udp::endpoint udp() const { return {ip, port}; }
    static SocketAddr from(const boost::asio::ip::tcp::endpoint& e) { return {e.address(), e.port()}; }
    static SocketAddr from(const boost::asio::ip::udp::endpoint& e) { return {e.address(), e.port()}; }
    // A socket literal: "1.2.3.4:80" or "[::1]:80" (an IPv6 address only in brackets), the port
    // decimal digits alone; no name is resolved. The one reader of this notation.
    static std::optional<SocketAddr> parse(std::string_view text);
    // "1.2.3.4:80", "[::1]:53"
    std::string to_string() const;
    bool operator==(const SocketAddr&) const = default;
};

// What a text that is no socket literal is told.
inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";

// "host:port" from a configuration's separate address and port, the address as written (an IPv6
// address keeps the brackets it was given); the form both parsers read back.
std::string join_host_port(std::string_view host, uint16_t port);

// The wire forms carry one length byte, so no domain target holds a longer name.
inline constexpr size_t kMaxDomainLen = 255;

class TargetAddr {
public:
    struct Domain {
        std::string host;
        uint16_t port = 0;
        bool operator==(const Domain&) const = default;
    };

    TargetAddr() : v_(SocketAddr{boost::asio::ip::address_v4::any(), 0}) {}
    TargetAddr(SocketAddr addr) : v_(std::move(addr)) {}
    static TargetAddr socket(boost::asio::ip::address ip, uint16_t port) { return SocketAddr{ip, port}; }
    // Fails with "Hostname exceeds 255 characters: {}" for a longer name, so that every domain
    // target fits the wire forms.
    static Result<TargetAddr> domain(std::string host, uint16_t port);

    // Host-and-port text: a socket address in standard notation, else "host:port".
    static Result<TargetAddr> parse(std::string_view text);

    bool is_socket() const { return v_.index() == 0; }
    bool is_domain() const { return v_.index() == 1; }
    const SocketAddr* as_socket() const { return std::get_if<SocketAddr>(&v_); }
    const Domain* as_domain() const { return std::get_if<Domain>(&v_); }
    uint16_t port() const;
    // The name of a domain target, the bare IP text of a socket target.
    std::string host() const;
    // "example.org:443", "1.2.3.4:80", "[::1]:53"; a domain is printed as stored.
    std::string to_string() const;

    bool operator==(const TargetAddr&) const = default;

private:
    explicit TargetAddr(Domain d) : v_(std::move(d)) {}
    std::variant<SocketAddr, Domain> v_;
};

}  // namespace korvane::proxy

template <>
struct fmt::formatter<korvane::proxy::TargetAddr> : fmt::formatter<std::string_view> {
    auto format(const korvane::proxy::TargetAddr& a, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<korvane::proxy::SocketAddr> : fmt::formatter<std::string_view> {
    auto format(const korvane::proxy::SocketAddr& a, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
