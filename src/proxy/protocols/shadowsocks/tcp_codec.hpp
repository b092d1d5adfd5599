#pragma once
// The TCP formats of Shadowsocks from the client's side, as pure code: what the client sends
// (the header in front of its first bytes, then chunks) and the reading of what the server
// sends back. The stream method is one cipher stream behind an IV; the AEAD methods are sealed
// chunks behind a salt; the 2022 methods add sealed request and response headers.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "proxy/protocols/shadowsocks/cipher.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy::ss {

// The largest payload of one chunk: 0x3FFF for the AEAD methods, 0xFFFF for the 2022 ones.
size_t max_chunk_payload(const Method& m);

// The 2022 methods bound the clock difference of the two ends.
inline constexpr uint64_t kMaxClockSkewSecs = 30;
inline constexpr size_t kMaxPadding = 900;

using UnixClock = uint64_t (*)();

// Big-endian fields of the headers.
void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes);
uint64_t get_be(const uint8_t* p, int bytes);

// Everything the client sends on one connection. The first call to encode puts the header (IV
// or salt, the 2022 headers, the target address) in front of the payload.
class RequestEncoder {
public:
    RequestEncoder(const ServerConfig& cfg, const TargetAddr& target, UnixClock clock);
    RequestEncoder(RequestEncoder&&) noexcept = default;

    // Appends the wire form of a leading part of `plain` to `out` and answers how much it took:
    // all of it up to `budget` bytes. With nothing written yet, an empty `plain` still gives the
    // header (for the 2022 methods with padding, as that edition asks).
    size_t encode(std::span<const uint8_t> plain, std::vector<uint8_t>& out, size_t budget);
    bool header_sent() const { return header_sent_; }
    std::span<const uint8_t> salt() const { return salt_; }

private:
    void seal_chunk(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
    void seal_into(std::span<const uint8_t> plain, std::vector<uint8_t>& out);
    size_t encode_header(std::span<const uint8_t> plain, std::vector<uint8_t>& out, size_t budget);

    const Method* method_;
    std::vector<uint8_t> salt_;
    std::vector<uint8_t> addr_;
    UnixClock clock_;
    std::optional<AeadCipher> aead_;
    std::optional<Rc4Md5> rc4_;
    std::array<uint8_t, kNonceLen> nonce_{};
    bool header_sent_ = false;
};

// What the server sends back, read unit by unit: the whole of each unit (salt, header, sealed
// length, sealed payload) must be at hand before it is read.
class ResponseDecoder {
public:
    // `request_salt` is what the 2022 response header must repeat.
    ResponseDecoder(const ServerConfig& cfg, std::span<const uint8_t> request_salt, UnixClock clock);
    ResponseDecoder(ResponseDecoder&&) noexcept = default;

    // Reads every whole unit at the front of `in` (in place), appends their payload to `plain`
    // and answers the bytes used; the rest stays for the next call with more bytes behind it.
    // A tag that does not match or a 2022 header that is not ours is an error, and the stream
    // can not go on.
    Result<size_t> decode(std::span<uint8_t> in, std::vector<uint8_t>& plain);
    // Bytes the next unit needs in full.
    size_t next_unit() const;

private:
    enum class Want : uint8_t { Salt, Header2022, Length, Payload, Raw };
    Result<void> read_header_2022(std::span<uint8_t> unit);
    bool open_unit(std::span<uint8_t> unit, uint8_t* out);

    const Method* method_;
    std::vector<uint8_t> key_;
    std::vector<uint8_t> request_salt_;
    UnixClock clock_;
    std::optional<AeadCipher> aead_;
    std::optional<Rc4Md5> rc4_;
    std::array<uint8_t, kNonceLen> nonce_{};
    Want want_ = Want::Salt;
    size_t payload_len_ = 0;
};

}  // namespace korvane::proxy::ss
