#pragma once
// The UDP formats of Shadowsocks from the client's side, as pure code: one datagram to the
// server for a target, and the reading of one datagram from it.

#include <cstdint>
#include <span>
#include <vector>

#include "proxy/protocols/shadowsocks/cipher.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy::ss {

// What the 2022 methods put into each datagram's header; the other methods ignore it.
struct UdpControl {
    uint64_t client_session_id = 0;
    uint64_t packet_id = 0;
};

// Appends the datagram that carries `payload` to `target`.
void encode_udp_request(const ServerConfig& cfg, const TargetAddr& target, const UdpControl& control,
                        std::span<const uint8_t> payload, uint64_t now_unix, std::vector<uint8_t>& out);

struct UdpReply {
    TargetAddr source;
    size_t payload_offset = 0;
    size_t payload_len = 0;
    // 2022 only: the sending server session and the datagram's number in it.
    uint64_t server_session_id = 0;
    uint64_t packet_id = 0;
};

// Opens a datagram from the server in place; the payload is then at payload_offset. A 2022
// reply must name our session and carry a time within the allowed skew.
Result<UdpReply> decode_udp_reply(const ServerConfig& cfg, std::span<uint8_t> datagram, uint64_t client_session_id,
                                  uint64_t now_unix);

}  // namespace korvane::proxy::ss
