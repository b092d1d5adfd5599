/*
 * Moves Trojan requests and UDP records over an open stream. The address has a variable length, so
 * the readers go field by field and ask for no byte beyond the current one. A failed step returns
 * at once and may leave the stream in the middle of a message, so reading cannot resume there.
 */
#include "proxy/protocols/trojan/trojan_stream_io.hpp"

#include <array>

#include <boost/asio/buffer.hpp>

#include "proxy/socks_addr_read.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

bool is_crlf(const uint8_t* p) { return p[0] == 0x0D && p[1] == 0x0A; }

Error early_eof() { return Error(ErrorKind::end_of_stream, "early eof"); }

// read_exact, its end of stream worded "early eof".
awaitable<Result<void>> read_or_early_eof(AsyncStream& stream, asio::mutable_buffer buf) {
    auto r = co_await read_exact(stream, buf);
    // Other errors pass through unchanged.
    if (!r && r.error().is(ErrorKind::end_of_stream)) co_return early_eof();
    co_return r;
}

}  // namespace

awaitable<Result<codec::TrojanRequest>> read_trojan_request(AsyncStream& stream, std::string_view expected_hash) {
    std::array<uint8_t, codec::kTrojanHashLength + 2> head{};
    KV_CO_TRY(co_await read_or_early_eof(stream, asio::buffer(head)));
    // Checked before more is read, so a wrong hash is refused without waiting for the command and
    // address.
    KV_CO_TRY(codec::check_trojan_auth(head, expected_hash));
    uint8_t command = 0;
    KV_CO_TRY(co_await read_exact(stream, asio::buffer(&command, 1)));
    auto target = co_await read_socks_addr(stream);
    if (!target) co_return Error(target.error().kind(), target.error().message());
    std::array<uint8_t, 2> crlf{};
    KV_CO_TRY(co_await read_or_early_eof(stream, asio::buffer(crlf)));
    if (!is_crlf(crlf.data())) co_return Error("Invalid Trojan request: missing CRLF after request");
    // The command is judged last: a request with both an unknown command and a bad final CRLF
    // reports the CRLF.
    KV_CO_TRY_ASSIGN(codec::TrojanCommand cmd, codec::trojan_command(command));
    co_return codec::TrojanRequest{cmd, std::move(target).value()};
}

awaitable<Result<std::pair<TargetAddr, std::vector<uint8_t>>>> read_trojan_udp_packet(AsyncStream& stream) {
    KV_CO_TRY_ASSIGN(TargetAddr addr, co_await read_socks_addr(stream));
    std::array<uint8_t, 4> len_crlf{};
    KV_CO_TRY(co_await read_exact(stream, asio::buffer(len_crlf.data(), 2)));
    // Read apart from the length because the end of the stream is worded differently here.
    KV_CO_TRY(co_await read_or_early_eof(stream, asio::buffer(len_crlf.data() + 2, 2)));
    if (!is_crlf(len_crlf.data() + 2)) co_return Error("Invalid CRLF in Trojan UDP packet");
    // High byte first: 0x01, 0x2C gives 300. Two bytes cap the allocation at 65535.
    std::vector<uint8_t> payload((size_t{len_crlf[0]} << 8) | len_crlf[1]);
    // A length of zero is a valid empty datagram and needs no read.
    if (!payload.empty()) KV_CO_TRY(co_await read_or_early_eof(stream, asio::buffer(payload)));
    co_return std::pair{std::move(addr), std::move(payload)};
}

awaitable<Result<void>> write_trojan_udp_packet(AsyncStream& stream, const TargetAddr& addr,
                                                std::span<const uint8_t> payload) {
    // An oversized payload fails here, before any byte is written, so the stream stays at a record
    // boundary.
    KV_CO_TRY_ASSIGN(std::vector<uint8_t> record, codec::encode_trojan_udp_packet(addr, payload));
    KV_CO_TRY(co_await write_all(stream, asio::buffer(record)));
    auto flushed = co_await stream.flush();
    co_return flushed;
}

}  // namespace korvane::proxy
