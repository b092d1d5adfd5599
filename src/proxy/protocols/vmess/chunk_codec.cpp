#include "proxy/protocols/vmess/chunk_codec.hpp"

#include <cstring>

namespace korvane::proxy::vmess {

VmessChunkCipher::VmessChunkCipher(VmessSecurity security, const Bytes16& key, const Bytes16& iv)
    : nonce_base_(iv) {
    if (security == VmessSecurity::Aes128Gcm) {
        aead_.emplace(AeadKind::Aes128Gcm, key);
    } else if (security == VmessSecurity::ChaCha20Poly1305) {
        Bytes16 a = md5({key});
        Bytes16 b = md5({a});
        std::array<uint8_t, 32> k{};
        std::memcpy(k.data(), a.data(), 16);
        std::memcpy(k.data() + 16, b.data(), 16);
        aead_.emplace(AeadKind::ChaCha20Poly1305, k);
    }
}

std::array<uint8_t, kNonceLen> VmessChunkCipher::next_nonce() {
    std::array<uint8_t, kNonceLen> n{};
    n[0] = static_cast<uint8_t>(count_ >> 8);
    n[1] = static_cast<uint8_t>(count_);
    std::memcpy(n.data() + 2, nonce_base_.data() + 2, kNonceLen - 2);
    // The counter is 16 bits on the wire and wraps after 65536 chunks (1 GiB at full chunks), so
    // nonces repeat under one key on a long connection. Servers count the same way: a wider
    // counter would break every peer.
    ++count_;
    return n;
}

void VmessChunkCipher::seal(ByteView in, uint8_t* out, std::span<uint8_t, kTagLen> tag) {
    if (!aead_) {
        if (!in.empty() && in.data() != out) std::memmove(out, in.data(), in.size());
        return;
    }
    auto n = next_nonce();
    aead_->seal(n, {}, in, out, tag);
}

bool VmessChunkCipher::open(ByteView in, uint8_t* out, std::span<const uint8_t, kTagLen> tag) {
    if (!aead_) {
        if (!in.empty() && in.data() != out) std::memmove(out, in.data(), in.size());
        return true;
    }
    auto n = next_nonce();
    return aead_->open(n, {}, in, out, tag);
}

}  // namespace korvane::proxy::vmess
