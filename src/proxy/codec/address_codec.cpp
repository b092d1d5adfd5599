#include "proxy/codec/address_codec.hpp"

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace korvane::proxy::codec {

namespace {

namespace ip = boost::asio::ip;

struct TypeCodes {
    uint8_t v4, v6, domain;
};
constexpr TypeCodes codes(AddrForm f) { return f == AddrForm::Socks ? TypeCodes{1, 4, 3} : TypeCodes{0, 1, 2}; }

// The error texts of one form, in the order: empty, v4, v6, domain, domain length, unknown type.
struct Messages {
    const char* empty;
    const char* v4_short;
    const char* v6_short;
    const char* domain_short;
    const char* domain_len_short;
    const char* unknown;
};
constexpr Messages messages(AddrForm f) {
    if (f == AddrForm::Socks)
        return {"empty socksaddr",
                "socksaddr IPv4 address too short",
                "socksaddr IPv6 address too short",
                "socksaddr domain address too short",
                "socksaddr domain address too short for domain length",
                "unknown socksaddr address type: {}"};
    return {"empty UoT packet",
            "UoT IPv4 address too short",
            "UoT IPv6 address too short",
            "UoT domain address too short",
            "UoT domain address too short for domain length",
            "unknown UoT address type: {}"};
}

TargetAddr make_v4(std::span<const uint8_t, 4> b, uint16_t port) {
    return TargetAddr::socket(ip::address_v4(ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]}), port);
}

TargetAddr make_v6(std::span<const uint8_t, 16> b, uint16_t port) {
    ip::address_v6::bytes_type bytes;
    std::copy(b.begin(), b.end(), bytes.begin());
    return TargetAddr::socket(ip::address_v6(bytes), port);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put_port(uint16_t port, std::vector<uint8_t>& out) {
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port & 0xff));
}

}  // namespace

void encode_addr(AddrForm form, const TargetAddr& addr, std::vector<uint8_t>& out) {
    TypeCodes c = codes(form);
    if (const auto* d = addr.as_domain()) {
        out.push_back(c.domain);
        out.push_back(static_cast<uint8_t>(d->host.size()));
        out.insert(out.end(), d->host.begin(), d->host.end());
        put_port(d->port, out);
        return;
    }
    const SocketAddr& s = *addr.as_socket();
    if (s.ip.is_v4()) {
        out.push_back(c.v4);
        auto b = s.ip.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        out.push_back(c.v6);
        auto b = s.ip.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    put_port(s.port, out);
}

Result<std::pair<TargetAddr, size_t>> decode_addr(AddrForm form, std::span<const uint8_t> buf) {
    TypeCodes c = codes(form);
    Messages m = messages(form);
    if (buf.empty()) return Error(m.empty);
    uint8_t type = buf[0];
    if (type == c.v4) {
        if (buf.size() < 7) return Error(m.v4_short);
        return std::pair{make_v4(buf.subspan<1, 4>(), be16(&buf[5])), size_t{7}};
    }
    if (type == c.v6) {
        if (buf.size() < 19) return Error(m.v6_short);
        return std::pair{make_v6(buf.subspan<1, 16>(), be16(&buf[17])), size_t{19}};
    }
    if (type == c.domain) {
        if (buf.size() < 2) return Error(m.domain_short);
        size_t n = buf[1];
        if (buf.size() < n + 4) return Error(m.domain_len_short);
        std::string name = utf8_lossy(buf.subspan(2, n));
        // Replacement characters can make the text longer than the 255 bytes it came from; such a
        // name is unusable anyway, so it is cut at a character boundary to stay writable.
        utf8_truncate(name, kMaxDomainLen);
        return std::pair{TargetAddr::domain(std::move(name), be16(&buf[2 + n])).value(), n + 4};
    }
    return Error(fmt::format(fmt::runtime(m.unknown), type));
}

}  // namespace korvane::proxy::codec
