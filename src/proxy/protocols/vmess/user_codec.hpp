#pragma once
// The user settings of one VMess request: the ids the server knows this user by, their command
// key, the body cipher and the target. Pure code: text in, ids or an error out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "proxy/protocols/vmess/crypto_codec.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy::vmess {

// The body-cipher code of the request header.
enum class VmessSecurity : uint8_t { Aes128Gcm = 3, ChaCha20Poly1305 = 4, None = 5 };

// "aes-128-gcm" and "auto" (AES-128-GCM), "chacha20-poly1305", "none", in any case; else
// "invalid security".
Result<VmessSecurity> parse_security(std::string_view name);

// 32 hex digits bare, hyphenated 8-4-4-4-12, that form in braces or behind "urn:uuid:"; else
// "invalid uuid format, should be xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
Result<Bytes16> parse_uuid(std::string_view text);

// An optional "+" and decimal digits up to 65535; anything else (none included) is 0.
uint16_t parse_alter_id(const std::optional<std::string>& text);

struct VmessId {
    Bytes16 id;
    Bytes16 cmd_key;
};

// MD5(id, "c48619fe-8f02-49e0-b9e9-edf763e17e21").
Bytes16 vmess_cmd_key(const Bytes16& id);

// The alternative ids in derivation order, then the primary id; each with the primary's key.
// They depend on the user id alone and cost one MD5 each (65536 of them at most), so an
// outbound derives them once and every request shares them.
using VmessIds = std::shared_ptr<const std::vector<VmessId>>;

// The ids of `uuid` with `alter_id` alternatives; fails as parse_uuid does.
Result<VmessIds> derive_vmess_ids(std::string_view uuid, uint16_t alter_id);

struct VmessUser {
    VmessIds ids;  // never empty
    TargetAddr target;
    bool is_aead = true;
    bool is_udp = false;
    VmessSecurity security = VmessSecurity::Aes128Gcm;

    // With ids derived beforehand; fails with "invalid security".
    static Result<VmessUser> create(VmessIds ids, std::string_view security, TargetAddr target, bool is_udp);
    // Derives the ids as well: a uuid error comes before a security error.
    static Result<VmessUser> create(std::string_view uuid, std::string_view security, uint16_t alter_id,
                                    TargetAddr target, bool is_udp);
};

}  // namespace korvane::proxy::vmess
