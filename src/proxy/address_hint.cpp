/*
 * Recognises a bare IPv6 address by parsing it: "::1" gets the hint, while "[::1]", a host name or
 * an IPv4 address gets none.
 */
#include "proxy/address_hint.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

namespace korvane::proxy {

std::optional<std::string> ipv6_bracket_hint(std::string_view host) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    return fmt::format("an IPv6 address is written in brackets: \"[{}]\"", host);
}

}  // namespace korvane::proxy
