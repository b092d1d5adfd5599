/*
 * Reads the type byte first, then only as many bytes as that layout holds. The two fixed-size
 * forms are rebuilt in an array for the shared buffer decoder, while a domain, whose length
 * arrives in a byte of its own, is assembled here. A failure midway doesn't put back the bytes
 * already taken.
 */
#include "proxy/socks_addr_read.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proxy/codec/address_codec.hpp"
#include "utils/utf8.hpp"

namespace korvane::proxy {

namespace {

namespace asio = boost::asio;

enum class SocksKind { V4, Domain, V6 };

std::optional<SocksKind> socks_kind(uint8_t type) {
    switch (type) {
        case 1: return SocksKind::V4;
        case 3: return SocksKind::Domain;
        case 4: return SocksKind::V6;
        default: return std::nullopt;
    }
}

// High byte first: 0x01 0xBB gives 443.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A fixed-size form read whole: the buffer decoder can not refuse it.
TargetAddr decode_read(std::span<const uint8_t> form) {
    return codec::decode_addr(codec::AddrForm::Socks, form).value().first;
}

}  // namespace

asio::awaitable<Result<TargetAddr>> read_socks_addr(AsyncStream& s) {
    uint8_t type = 0;
    if (auto r = co_await read_exact(s, asio::buffer(&type, 1)); !r)
        co_return std::move(r).error().context("faild to read_u8");
    auto kind = socks_kind(type);
    // Without a known type the address length is unknown, so only this one byte has been consumed.
    if (!kind) co_return Error(fmt::format("Invalid ATYP: {}", type));
    switch (*kind) {
        case SocksKind::V4: {
            // The decoder expects the type byte too, so it goes back in at index 0 and the reads
            // fill in from index 1.
            std::array<uint8_t, 1 + 4 + 2> form{type};
            KV_CO_TRY(co_await read_exact(s, asio::buffer(form.data() + 1, 4)));
            KV_CO_TRY(co_await read_exact(s, asio::buffer(form.data() + 5, 2)));
            co_return decode_read(form);
        }
        case SocksKind::V6: {
            std::array<uint8_t, 1 + 16 + 2> form{type};
            KV_CO_TRY(co_await read_exact(s, asio::buffer(form.data() + 1, 16)));
            KV_CO_TRY(co_await read_exact(s, asio::buffer(form.data() + 17, 2)));
            co_return decode_read(form);
        }
        case SocksKind::Domain: break;
    }
    uint8_t len = 0;
    std::array<uint8_t, 2> port{};
    KV_CO_TRY(co_await read_exact(s, asio::buffer(&len, 1)));
    // At most 255 bytes; for 0, read_exact returns without reading.
    std::vector<uint8_t> name(len);
    KV_CO_TRY(co_await read_exact(s, asio::buffer(name)));
    KV_CO_TRY(co_await read_exact(s, asio::buffer(port)));
    // Checked after the port, so a refused name still leaves the stream just past the address.
    if (auto bad = utf8_error(name)) co_return Error(fmt::format("Invalid domain: {}", *bad));
    co_return TargetAddr::domain(std::string(name.begin(), name.end()), be16(port.data()));
}

}  // namespace korvane::proxy
