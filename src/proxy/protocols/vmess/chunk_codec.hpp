#pragma once
// The cipher of one direction of a VMess body: chunks sealed or opened in place, each with the
// next nonce. Pure code.

#include <cstdint>
#include <optional>
#include <span>

#include "proxy/protocols/vmess/crypto_codec.hpp"
#include "proxy/protocols/vmess/user_codec.hpp"

namespace korvane::proxy::vmess {

// Plaintext bytes a written chunk carries at most, so that its length field never passes 0x4000.
inline constexpr size_t kMaxSealedPlain = 0x3ff0;
inline constexpr size_t kMaxPlainChunk = 0x4000;
// The largest length a chunk from the server may announce.
inline constexpr size_t kMaxReadChunk = 0x4400;

class VmessChunkCipher {
public:
    // `key` and `iv` are the direction's body key and IV; ChaCha20-Poly1305 stretches the key to
    // MD5(key) followed by MD5(MD5(key)).
    VmessChunkCipher(VmessSecurity security, const Bytes16& key, const Bytes16& iv);

    // Bytes a chunk adds to its plaintext on the wire (the tag).
    size_t overhead() const { return aead_ ? kTagLen : 0; }
    size_t max_plain() const { return aead_ ? kMaxSealedPlain : kMaxPlainChunk; }
    void seal(std::span<uint8_t> data, std::span<uint8_t, kTagLen> tag) { seal(data, data.data(), tag); }
    bool open(std::span<uint8_t> data, std::span<const uint8_t, kTagLen> tag) { return open(data, data.data(), tag); }
    // From `in` into `out` (as many bytes, the same place or apart), so that a chunk is sealed
    // straight from the caller's bytes into the wire buffer and opened from it into the reader's.
    // Without a cipher the bytes are moved unchanged and the tag is not touched.
    void seal(ByteView in, uint8_t* out, std::span<uint8_t, kTagLen> tag);
    bool open(ByteView in, uint8_t* out, std::span<const uint8_t, kTagLen> tag);
    uint16_t count() const { return count_; }

private:
    std::array<uint8_t, kNonceLen> next_nonce();

    std::optional<Aead> aead_;
    Bytes16 nonce_base_;
    uint16_t count_ = 0;
};

}  // namespace korvane::proxy::vmess
