/*
 * Computes the digests, derived keys and ciphertext that the header and body codecs work with.
 * vmess_kdf runs kdf_level down from the last path element to a plain HMAC, the single-shot
 * functions drop their context on return, and Aead keeps two, so sealing and opening can alternate
 * without disturbing each other. OpenSSL failures leave as exceptions; a tag that does not match
 * is returned as a value.
 */
#include "proxy/protocols/vmess/crypto_codec.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace korvane::proxy::vmess {

namespace {

// OpenSSL fails here only for want of memory or a broken build; neither is an input the caller
// could change.
void check(int ok) {
    if (ok != 1) throw std::runtime_error("OpenSSL cipher operation failed");
}

using MdCtx = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

CipherCtx new_cipher_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::bad_alloc();
    return ctx;
}

constexpr std::string_view kKdfRoot = "VMess AEAD KDF";
constexpr size_t kHmacBlock = 64;

// Level `level` of the derivation over `msg`: level 0 is HMAC-SHA256 under the root key; level i
// is HMAC keyed with path[i-1] whose hash function is level i-1.
Bytes32 kdf_level(size_t level, std::span<const ByteView> path, ByteView msg) {
    Bytes32 out{};
    if (level == 0) {
        unsigned len = 0;
        if (!HMAC(EVP_sha256(), kKdfRoot.data(), static_cast<int>(kKdfRoot.size()), msg.data(), msg.size(),
                  out.data(), &len))
            throw std::runtime_error("OpenSSL HMAC failed");
        return out;
    }
    ByteView key = path[level - 1];
    std::array<uint8_t, kHmacBlock> k{};
    // HMAC's key rule with the level below as the hash: a key over 64 bytes is hashed to 32 first,
    // a shorter one is padded by the zeros already in `k`.
    if (key.size() > kHmacBlock) {
        Bytes32 hashed = kdf_level(level - 1, path, key);
        std::memcpy(k.data(), hashed.data(), hashed.size());
    } else if (!key.empty()) {
        std::memcpy(k.data(), key.data(), key.size());
    }
    // One buffer serves both passes, so it must hold the longer of the message and the 32-byte
    // inner digest. A 16-byte message gives 96 bytes: the inner pass hashes 80 of them, the outer
    // pass 96.
    std::vector<uint8_t> buf(kHmacBlock + std::max(msg.size(), out.size()));
    for (size_t i = 0; i < kHmacBlock; ++i) buf[i] = k[i] ^ 0x36;
    if (!msg.empty()) std::memcpy(buf.data() + kHmacBlock, msg.data(), msg.size());
    // A level calls the one below twice, so the work doubles per path element: three elements of
    // at most 64 bytes end in eight root HMACs.
    Bytes32 inner = kdf_level(level - 1, path, ByteView(buf.data(), kHmacBlock + msg.size()));
    for (size_t i = 0; i < kHmacBlock; ++i) buf[i] = k[i] ^ 0x5c;
    std::memcpy(buf.data() + kHmacBlock, inner.data(), inner.size());
    return kdf_level(level - 1, path, ByteView(buf.data(), kHmacBlock + inner.size()));
}

const std::array<uint32_t, 256>& crc_table() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Bit-reflected form: the low bit leaves first and brings the polynomial in. Entry 128
            // shifts down to 1 in seven steps and becomes 0xEDB88320 in the eighth.
            for (int b = 0; b < 8; ++b) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

Bytes16 md5(std::initializer_list<ByteView> parts) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::bad_alloc();
    check(EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr));
    for (ByteView p : parts) check(EVP_DigestUpdate(ctx.get(), p.data(), p.size()));
    Bytes16 out{};
    check(EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr));
    return out;
}

Bytes32 sha256(ByteView data) {
    Bytes32 out{};
    check(EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr));
    return out;
}

Bytes16 hmac_md5(ByteView key, ByteView data) {
    Bytes16 out{};
    unsigned len = 0;
    if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len))
        throw std::runtime_error("OpenSSL HMAC failed");
    return out;
}

uint32_t crc32(ByteView data) {
    const auto& t = crc_table();
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t fnv1a32(ByteView data) {
    uint32_t h = 2166136261u;
    for (uint8_t b : data) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

Bytes32 vmess_kdf(ByteView key_material, std::initializer_list<ByteView> path) {
    std::span<const ByteView> p(path.begin(), path.size());
    // The path's length is the starting level, so the order of elements matters: the first keys
    // the level next to the root, the last the outermost. An empty path gives the root HMAC alone.
    return kdf_level(p.size(), p, key_material);
}

Bytes16 aes128_encrypt_block(const Bytes16& key, const Bytes16& block) {
    CipherCtx ctx = new_cipher_ctx();
    check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr));
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes16 out{};
    int len = 0;
    check(EVP_EncryptUpdate(ctx.get(), out.data(), &len, block.data(), static_cast<int>(block.size())));
    return out;
}

// A new context starts from `iv` at each call, so a message must be passed whole; a second call
// would not continue the keystream of the first.
void aes128_cfb(const Bytes16& key, const Bytes16& iv, std::span<uint8_t> data, bool encrypt) {
    CipherCtx ctx = new_cipher_ctx();
    check(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0));
    int len = 0;
    if (!data.empty())
        check(EVP_CipherUpdate(ctx.get(), data.data(), &len, data.data(), static_cast<int>(data.size())));
}

// OpenSSL takes no key length here: the cipher decides how many bytes are read from `key`, so the
// view must hold at least that many.
Aead::Aead(AeadKind kind, ByteView key) : enc_(new_cipher_ctx()), dec_(new_cipher_ctx()) {
    const EVP_CIPHER* cipher = kind == AeadKind::Aes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
    // The key schedule is set up once; every message only sets its nonce.
    check(EVP_EncryptInit_ex(enc_.get(), cipher, nullptr, key.data(), nullptr));
    check(EVP_DecryptInit_ex(dec_.get(), cipher, nullptr, key.data(), nullptr));
}

void Aead::seal(std::span<const uint8_t, kNonceLen> nonce, ByteView aad, ByteView in, uint8_t* out,
                std::span<uint8_t, kTagLen> tag) {
    EVP_CIPHER_CTX* c = enc_.get();
    int len = 0;
    // Null cipher and key keep those set by the constructor; the new nonce starts a new message.
    check(EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()));
    if (!aad.empty()) check(EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())));
    if (!in.empty()) check(EVP_EncryptUpdate(c, out, &len, in.data(), static_cast<int>(in.size())));
    check(EVP_EncryptFinal_ex(c, nullptr, &len));
    check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, tag.data()));
}

bool Aead::open(std::span<const uint8_t, kNonceLen> nonce, ByteView aad, ByteView in, uint8_t* out,
                std::span<const uint8_t, kTagLen> tag) {
    EVP_CIPHER_CTX* c = dec_.get();
    int len = 0;
    check(EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()));
    if (!aad.empty()) check(EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())));
    if (!in.empty()) check(EVP_DecryptUpdate(c, out, &len, in.data(), static_cast<int>(in.size())));
    check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, const_cast<uint8_t*>(tag.data())));
    uint8_t scratch[16];
    // Compares the tags. The text is already in `out` by now, so the caller must discard it on
    // false. The result skips `check` because a bad tag is an ordinary answer about the input, not
    // an OpenSSL failure.
    return EVP_DecryptFinal_ex(c, scratch, &len) == 1;
}

void random_bytes(std::span<uint8_t> out) {
    // RAND_bytes draws from a generator per thread, seeded from the system.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("RAND_bytes failed");
}

}  // namespace korvane::proxy::vmess
