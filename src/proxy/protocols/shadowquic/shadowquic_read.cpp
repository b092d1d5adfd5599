/*
 * Reads the fixed parts at the front of a stream field by field, consuming exactly the bytes each
 * needs, so that whatever follows stays in the stream for the next reader.
 */
#include "proxy/protocols/shadowquic/shadowquic_read.hpp"

#include <array>

#include <boost/asio/buffer.hpp>
#include "proxy/socks_addr_read.hpp"
#include "utils/constant_time_equal.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;

namespace {
// The one extension kind there is, as its u64 reads on the wire.
constexpr std::array<uint8_t, 8> kConnStatsKind{0, 0, 0, 0, 0, 0, 0, 1};
}  // namespace

asio::awaitable<Result<void>> read_shadowquic_auth(AsyncStream& s, const codec::ShadowQuicCredential& expected) {
    uint8_t cmd = 0;
    KV_CO_TRY(co_await read_exact(s, asio::buffer(&cmd, 1)));
    // A wrong command ends the read before any credential byte is consumed.
    if (cmd != static_cast<uint8_t>(codec::ShadowQuicCommand::Authenticate)) co_return Error("auth requires cmd == 0x05");
    codec::ShadowQuicCredential got{};
    KV_CO_TRY(co_await read_exact(s, asio::buffer(got)));
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // reveal how much matched.
    if (!constant_time_equal(got, expected)) co_return Error("Invalid auth hash");
    co_return Result<void>{};
}

asio::awaitable<Result<codec::BistreamHeader>> read_bistream_header(AsyncStream& s) {
    codec::BistreamHeader h;
    KV_CO_TRY(co_await read_exact(s, asio::buffer(&h.command, 1)));
    // Extensions carry no address here; read_extension_request continues on the same stream.
    if (h.command == static_cast<uint8_t>(codec::ShadowQuicCommand::Extension)) co_return h;
    KV_CO_TRY_ASSIGN(TargetAddr first, co_await read_socks_addr(s));
    // UDP requests carry two addresses. The first must be read to reach the second, which is the
    // one kept. Unknown commands take the single-address path and are returned for the caller to
    // judge.
    if (h.command == static_cast<uint8_t>(codec::ShadowQuicCommand::UdpOverDatagram) ||
        h.command == static_cast<uint8_t>(codec::ShadowQuicCommand::UdpOverStream)) {
        KV_CO_TRY_ASSIGN(TargetAddr registered, co_await read_socks_addr(s));
        h.address = std::move(registered);
    } else {
        h.address = std::move(first);
    }
    co_return h;
}

asio::awaitable<Result<codec::ExtensionRequest>> read_extension_request(AsyncStream& s) {
    std::array<uint8_t, 8> kind{};
    KV_CO_TRY(co_await read_exact(s, asio::buffer(kind)));
    // Returns without reading the selector, which only the known kind is expected to have.
    if (kind != kConnStatsKind) co_return codec::ExtensionRequest::Unsupported;
    uint8_t selector = 0;
    KV_CO_TRY(co_await read_exact(s, asio::buffer(&selector, 1)));
    co_return selector == 0 ? codec::ExtensionRequest::ConnStats : codec::ExtensionRequest::Unsupported;
}

}  // namespace korvane::proxy
