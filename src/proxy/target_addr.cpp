#include "proxy/target_addr.hpp"

#include <array>
#include <charconv>

#include "proxy/codec/address_codec.hpp"
#include "proxy/stream.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

// Decimal port digits only, as in the standard socket-address notation.
std::optional<uint16_t> strict_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    boost::system::error_code ec;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto port = strict_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        auto v6 = ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        if (ec) return std::nullopt;
        return SocketAddr{v6, *port};
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = strict_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    auto v4 = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    if (ec) return std::nullopt;
    return SocketAddr{v4, *port};
}

// The port part of host-and-port text: an optional '+', then decimal digits.
Result<uint16_t> parse_port(std::string_view s) {
    if (s.empty()) return Error("cannot parse integer from empty text");
    std::string_view digits = s.front() == '+' ? s.substr(1) : s;
    if (digits.empty()) return Error("invalid digit found in text");
    uint32_t v = 0;
    for (char c : digits)
        if (c < '0' || c > '9') return Error("invalid digit found in text");
    for (char c : digits) {
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return Error("number too large to fit in 16 bits");
    }
    return static_cast<uint16_t>(v);
}

uint16_t be16(const std::array<uint8_t, 2>& p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::string SocketAddr::to_string() const {
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
    return fmt::format("{}:{}", ip.to_string(), port);
}

Result<TargetAddr> TargetAddr::domain(std::string host, uint16_t port) {
    if (host.size() > kMaxDomainLen)
        return Error(fmt::format("Hostname exceeds 255 characters: {}:{}", host, port));
    return TargetAddr(Domain{std::move(host), port});
}

Result<TargetAddr> TargetAddr::parse(std::string_view text) {
    if (auto sa = parse_socket_addr(text)) return TargetAddr(*sa);
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return Error(fmt::format("Invalid address format '{}': expected host:port", text));
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port)
        return std::move(port).error().context(
            fmt::format("Invalid port '{}' in address: {}", port_text, text));
    if (host.empty()) return Error(fmt::format("Empty hostname in address: {}", text));
    if (host.size() > kMaxDomainLen) return Error(fmt::format("Hostname exceeds 255 characters: {}", text));
    return TargetAddr(Domain{std::string(host), *port});
}

uint16_t TargetAddr::port() const {
    if (const auto* d = as_domain()) return d->port;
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

std::vector<uint8_t> TargetAddr::to_socks_bytes() const {
    std::vector<uint8_t> out;
    codec::encode_addr(codec::AddrForm::Socks, *this, out);
    return out;
}

std::vector<uint8_t> TargetAddr::to_uot_bytes() const {
    std::vector<uint8_t> out;
    codec::encode_addr(codec::AddrForm::Uot, *this, out);
    return out;
}

Result<std::pair<TargetAddr, size_t>> TargetAddr::parse_socks(std::span<const uint8_t> buf) {
    return codec::decode_addr(codec::AddrForm::Socks, buf);
}

Result<std::pair<TargetAddr, size_t>> TargetAddr::parse_uot(std::span<const uint8_t> buf) {
    return codec::decode_addr(codec::AddrForm::Uot, buf);
}

asio::awaitable<Result<TargetAddr>> TargetAddr::read_socks(AsyncStream& s) {
    uint8_t type = 0;
    if (auto r = co_await read_exact(s, asio::buffer(&type, 1)); !r)
        co_return std::move(r).error().context("faild to read_u8");
    auto kind = codec::socks_kind(type);
    if (!kind) co_return Error(fmt::format("Invalid ATYP: {}", type));
    std::array<uint8_t, 2> port{};
    switch (*kind) {
        case codec::SocksKind::V4: {
            std::array<uint8_t, 4> ip4{};
            KV_CO_TRY(co_await read_exact(s, asio::buffer(ip4)));
            KV_CO_TRY(co_await read_exact(s, asio::buffer(port)));
            co_return codec::make_v4(ip4, be16(port));
        }
        case codec::SocksKind::V6: {
            std::array<uint8_t, 16> ip6{};
            KV_CO_TRY(co_await read_exact(s, asio::buffer(ip6)));
            KV_CO_TRY(co_await read_exact(s, asio::buffer(port)));
            co_return codec::make_v6(ip6, be16(port));
        }
        case codec::SocksKind::Domain: break;
    }
    uint8_t len = 0;
    KV_CO_TRY(co_await read_exact(s, asio::buffer(&len, 1)));
    std::vector<uint8_t> name(len);
    KV_CO_TRY(co_await read_exact(s, asio::buffer(name)));
    KV_CO_TRY(co_await read_exact(s, asio::buffer(port)));
    if (auto bad = codec::utf8_error(name)) co_return Error(fmt::format("Invalid domain: {}", *bad));
    co_return TargetAddr::domain(std::string(name.begin(), name.end()), be16(port));
}

}  // namespace korvane::proxy
