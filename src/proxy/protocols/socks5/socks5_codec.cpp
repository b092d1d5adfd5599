/*
 * Builds and parses SOCKS5 messages as plain byte buffers, leaving all reading and sending to the
 * caller. Messages that carry an address are a three-byte prefix followed by the shared address
 * encoding, and the UDP decoder undoes what the UDP encoder builds. Lengths that must fit one byte
 * are checked before the credential and connect requests are built.
 */
#include "proxy/protocols/socks5/socks5_codec.hpp"

#include <algorithm>

#include "proxy/codec/address_codec.hpp"
#include "utils/utf8.hpp"

namespace korvane::proxy::codec::socks5 {

uint8_t choose_method(std::span<const uint8_t> offered, bool auth_required) {
    uint8_t want = auth_required ? kMethodUserPass : kMethodNone;
    // There is no fallback in either direction: a client that offers only username/password is
    // refused when no authentication is required, and an empty offer is refused too.
    return std::find(offered.begin(), offered.end(), want) != offered.end() ? want : kNoAcceptable;
}

namespace {
// A message's fixed leading bytes in a buffer with room for an address behind them.
std::vector<uint8_t> with_prefix(std::initializer_list<uint8_t> prefix, size_t rest) {
    std::vector<uint8_t> out;
    // Reserves for the longest address: type, length byte, name and two port bytes. The size still
    // ends at what is really written.
    out.reserve(prefix.size() + 1 + 1 + kMaxDomainLen + 2 + rest);
    for (uint8_t b : prefix) out.push_back(b);
    return out;
}
}  // namespace

std::vector<uint8_t> udp_associate_reply(const SocketAddr& bound) {
    auto out = with_prefix({kVersion, 0, 0}, 0);
    encode_addr(AddrForm::Socks, TargetAddr(bound), out);
    return out;
}

std::vector<uint8_t> client_greeting(bool with_credentials) {
    if (with_credentials) return {kVersion, 2, kMethodNone, kMethodUserPass};
    return {kVersion, 1, kMethodNone};
}

Result<void> check_credential_lengths(std::string_view username, std::string_view password) {
    // 256 would be cut to a length byte of 0 and shift every field behind it. Empty strings pass
    // and are sent with length 0.
    if (username.size() > 255 || password.size() > 255)
        return Error("socks5 credentials longer than 255 bytes");
    return {};
}

Result<std::vector<uint8_t>> client_auth_request(std::string_view username, std::string_view password) {
    KV_TRY(check_credential_lengths(username, password));
    std::vector<uint8_t> out;
    out.reserve(3 + username.size() + password.size());
    out.push_back(kAuthVersion);
    out.push_back(static_cast<uint8_t>(username.size()));
    out.insert(out.end(), username.begin(), username.end());
    out.push_back(static_cast<uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

Result<std::vector<uint8_t>> client_connect_request(const TargetAddr& target) {
    if (auto d = target.as_domain(); d && d->host.size() > kMaxDomainLen) return Error("Domain name too long");
    auto out = with_prefix({kVersion, kCmdConnect, 0}, 0);
    encode_addr(AddrForm::Socks, target, out);
    return out;
}

std::vector<uint8_t> encode_udp_datagram(const TargetAddr& addr, std::span<const uint8_t> payload) {
    auto out = with_prefix({0, 0, 0}, payload.size());
    encode_addr(AddrForm::Socks, addr, out);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<UdpDatagram> decode_udp_datagram(std::span<const uint8_t> datagram) {
    // Four bytes are the three-byte prefix and the address type read as `rest[0]` below.
    if (datagram.size() < 4 || datagram[2] != 0) return std::nullopt;
    auto rest = datagram.subspan(3);
    if (rest[0] == 3 && rest.size() >= 2) {
        size_t len = rest[1];
        // Only a name that is fully present is checked here; a cut-off one goes on to decode_addr.
        if (rest.size() >= 2 + len && utf8_error(rest.subspan(2, len))) return std::nullopt;
    }
    auto r = decode_addr(AddrForm::Socks, rest);
    if (!r) return std::nullopt;
    // The decoder counts from the address, so the prefix is added back: a 7-byte IPv4 address puts
    // the payload at 10.
    return UdpDatagram{std::move(r->first), 3 + r->second};
}

}  // namespace korvane::proxy::codec::socks5
