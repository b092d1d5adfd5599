#pragma once
// The VMess request header and the server's response header: building, sealing (AEAD) or
// encrypting (legacy), and checking. Pure code: every random value comes in as an argument.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "proxy/protocols/vmess/crypto_codec.hpp"
#include "proxy/protocols/vmess/user_codec.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy::vmess {

// The keys of one connection's body and response.
struct SessionMaterial {
    Bytes16 request_iv{};
    Bytes16 request_key{};
    uint8_t response_auth = 0;
    Bytes16 response_key{};
    Bytes16 response_iv{};

    // From one draw of 33 random bytes: IV, key, response byte. The response key and IV are the
    // first half of SHA-256 (AEAD header) or MD5 (legacy header) of the request key and IV.
    static SessionMaterial from_random(std::span<const uint8_t, 33> random, bool is_aead);
};

// Port, VMess address type (1 IPv4, 2 domain, 3 IPv6) and address, appended to `out`.
void write_vmess_address(const TargetAddr& target, std::vector<uint8_t>& out);

// The plain request header, FNV-1a checksum included. `padding` (at most 15 bytes) is written
// after the address and its length goes into the high four bits of the security byte.
std::vector<uint8_t> build_request_header(const SessionMaterial& s, VmessSecurity security, bool is_udp,
                                          const TargetAddr& target, std::span<const uint8_t> padding);

// The AEAD request: AuthID, sealed length, nonce, sealed header. `auth_random` are the AuthID's
// four random bytes, `nonce` the eight of the header nonce.
std::vector<uint8_t> seal_vmess_header(const Bytes16& cmd_key, std::span<const uint8_t> header, uint64_t time,
                                       std::span<const uint8_t, 4> auth_random, std::span<const uint8_t, 8> nonce);

// The legacy request: HMAC-MD5 of the time under the id, then the header in AES-128-CFB under
// the command key with IV MD5(time x4).
std::vector<uint8_t> legacy_request(const VmessId& id, std::span<const uint8_t> header, uint64_t time);

// The AEAD response's first 18 bytes open to the header length.
inline constexpr size_t kSealedLengthLen = 2 + kTagLen;
Result<uint16_t> open_response_length(const SessionMaterial& s, std::span<uint8_t, kSealedLengthLen> sealed);
// The AEAD response header (length + 16 bytes, opened in place) must echo the response byte and
// ask for no dynamic port.
Result<void> check_aead_response(const SessionMaterial& s, std::span<uint8_t> sealed);
// The legacy response: 4 bytes in AES-128-CFB under the response key and IV, decrypted in place.
inline constexpr size_t kLegacyResponseLen = 4;
Result<void> check_legacy_response(const SessionMaterial& s, std::span<uint8_t, kLegacyResponseLen> bytes);

}  // namespace korvane::proxy::vmess

namespace korvane::proxy::vmess {

// Every random value of one request, drawn at once.
struct RequestDraw {
    uint64_t id_pick = 0;  // the id used is ids[id_pick % ids.size()]
    std::array<uint8_t, 33> session{};
    uint8_t padding_len = 0;  // low four bits used
    std::array<uint8_t, 15> padding{};
    std::array<uint8_t, 4> auth_random{};
    std::array<uint8_t, 8> nonce{};

    static RequestDraw random();
};

struct VmessRequest {
    SessionMaterial session;
    std::vector<uint8_t> bytes;  // what goes on the wire before the body
};

// The whole request of `user` at Unix time `time`: the AEAD form without alternative ids, else
// the legacy form.
VmessRequest encode_vmess_request(const VmessUser& user, const RequestDraw& draw, uint64_t time);

}  // namespace korvane::proxy::vmess
