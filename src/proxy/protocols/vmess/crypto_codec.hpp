#pragma once
// The primitives of the VMess wire format over OpenSSL: digests, the nested-HMAC key derivation,
// AES block and CFB modes, and the two AEADs of the body. Pure functions of their inputs.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include <openssl/evp.h>

#include "utils/openssl_ptr.hpp"

namespace korvane::proxy::vmess {

using Bytes16 = std::array<uint8_t, 16>;
using Bytes32 = std::array<uint8_t, 32>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// MD5 of the concatenated parts.
Bytes16 md5(std::initializer_list<ByteView> parts);
Bytes32 sha256(ByteView data);
Bytes16 hmac_md5(ByteView key, ByteView data);
// IEEE 802.3 CRC-32 and the 32-bit FNV-1a hash.
uint32_t crc32(ByteView data);
uint32_t fnv1a32(ByteView data);

// The VMess AEAD key derivation: HMAC-SHA256 keyed "VMess AEAD KDF", then one HMAC level per path
// element, each built on the level below as its hash function.
Bytes32 vmess_kdf(ByteView key_material, std::initializer_list<ByteView> path);

// One AES-128 block, no chaining.
Bytes16 aes128_encrypt_block(const Bytes16& key, const Bytes16& block);
// AES-128 in CFB mode with 128-bit feedback, in place.
void aes128_cfb(const Bytes16& key, const Bytes16& iv, std::span<uint8_t> data, bool encrypt);

enum class AeadKind : uint8_t { Aes128Gcm, ChaCha20Poly1305 };
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kNonceLen = 12;

// One key, any number of messages: the context keeps the key schedule, each call sets its nonce.
class Aead {
public:
    // `key` is 16 bytes for AES-128-GCM, 32 for ChaCha20-Poly1305.
    Aead(AeadKind kind, ByteView key);
    // Encrypts `data` in place and writes the tag.
    void seal(std::span<const uint8_t, kNonceLen> nonce, ByteView aad, std::span<uint8_t> data,
              std::span<uint8_t, kTagLen> tag) {
        seal(nonce, aad, data, data.data(), tag);
    }
    // Encrypts `in` into `out` (as many bytes, the same place or apart) and writes the tag.
    void seal(std::span<const uint8_t, kNonceLen> nonce, ByteView aad, ByteView in, uint8_t* out,
              std::span<uint8_t, kTagLen> tag);
    // Decrypts `data` in place; false when the tag does not match (the bytes are then garbage).
    bool open(std::span<const uint8_t, kNonceLen> nonce, ByteView aad, std::span<uint8_t> data,
              std::span<const uint8_t, kTagLen> tag) {
        return open(nonce, aad, data, data.data(), tag);
    }
    // Decrypts `in` into `out` as `seal` does; on false what `out` holds is garbage.
    bool open(std::span<const uint8_t, kNonceLen> nonce, ByteView aad, ByteView in, uint8_t* out,
              std::span<const uint8_t, kTagLen> tag);

private:
    OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> enc_;
    OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> dec_;
};

// Fills `out` from the system's cryptographically secure generator.
void random_bytes(std::span<uint8_t> out);

}  // namespace korvane::proxy::vmess
