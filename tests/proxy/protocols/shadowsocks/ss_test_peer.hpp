#pragma once
// The server's side of the Shadowsocks formats, for the tests: it reads what the client codecs
// write and writes what they read, from the same primitives.

#include <cstdint>
#include <span>
#include <vector>

#include "proxy/protocols/shadowsocks/cipher.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::test::ss {

using proxy::ss::ServerConfig;

struct ParsedRequest {
    std::vector<uint8_t> salt;
    proxy::TargetAddr target;
    std::vector<uint8_t> payload;  // every byte of the stream behind the address
    size_t padding = 0;            // 2022 only
    uint64_t timestamp = 0;        // 2022 only
    size_t first_chunk = 0;        // payload bytes in the first chunk or header
};

// The whole client byte stream of one connection.
Result<ParsedRequest> read_request(const ServerConfig& cfg, std::span<const uint8_t> wire);

// A server byte stream for `payload`, in chunks of at most `chunk` bytes (the 2022 response
// header carries the first).
std::vector<uint8_t> make_response(const ServerConfig& cfg, std::span<const uint8_t> request_salt,
                                   std::span<const uint8_t> payload, size_t chunk, uint64_t timestamp);

struct ParsedDatagram {
    uint64_t session_id = 0;
    uint64_t packet_id = 0;
    proxy::TargetAddr target;
    std::vector<uint8_t> payload;
};

Result<ParsedDatagram> read_datagram(const ServerConfig& cfg, std::span<const uint8_t> datagram);

std::vector<uint8_t> make_datagram(const ServerConfig& cfg, uint64_t client_session_id, const proxy::TargetAddr& source,
                                   std::span<const uint8_t> payload, uint64_t timestamp, uint64_t packet_id = 0,
                                   uint64_t server_session_id = 0xfeedfacecafebeef);

// A config of `method` with a fixed key, for the 2022 methods too.
ServerConfig test_config(std::string_view method);

}  // namespace korvane::test::ss
