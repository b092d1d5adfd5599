/*
 * Sends and receives whole datagrams by holding one direction's lock across the awaited write or
 * read, so a second sender waits while a receiver goes on undisturbed. A lock that yields no turn
 * ends the call as operation_aborted before the stream is touched.
 */
#include "proxy/protocols/trojan/trojan_udp_stream.hpp"

#include "proxy/protocols/trojan/trojan_stream_io.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
Error aborted() { return io_error(asio::error::operation_aborted); }
}  // namespace

awaitable<Result<size_t>> TrojanUdpStream::send(const TargetAddr& addr, const Payload& payload) {
    auto turn = co_await writer_.lock();
    if (!turn) co_return aborted();
    // A null payload goes out as an empty record.
    std::span<const uint8_t> bytes = payload ? std::span<const uint8_t>(*payload) : std::span<const uint8_t>();
    KV_CO_TRY(co_await write_trojan_udp_packet(*stream_, addr, bytes));
    co_return bytes.size();
}

awaitable<Result<std::pair<TargetAddr, Payload>>> TrojanUdpStream::receive() {
    auto turn = co_await reader_.lock();
    if (!turn) co_return aborted();
    KV_CO_TRY_ASSIGN(auto packet, co_await read_trojan_udp_packet(*stream_));
    co_return std::pair{std::move(packet.first), std::make_shared<const std::vector<uint8_t>>(std::move(packet.second))};
}

}  // namespace korvane::proxy
