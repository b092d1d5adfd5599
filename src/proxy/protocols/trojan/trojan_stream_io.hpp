#pragma once
// The Trojan wire format on a stream: the two readers take exactly their bytes and leave what
// follows; the record writer sends one record in one write.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/protocols/trojan/trojan_codec.hpp"
#include "proxy/stream.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

// Reads exactly the header; the caller drops the stream on an error, unanswered.
boost::asio::awaitable<Result<codec::TrojanRequest>> read_trojan_request(AsyncStream& stream, std::string_view expected_hash);

// Reads exactly one record.
boost::asio::awaitable<Result<std::pair<TargetAddr, std::vector<uint8_t>>>> read_trojan_udp_packet(AsyncStream& stream);

// One record in one write, then a flush.
boost::asio::awaitable<Result<void>> write_trojan_udp_packet(AsyncStream& stream, const TargetAddr& addr,
                                                             std::span<const uint8_t> payload);

}  // namespace korvane::proxy
