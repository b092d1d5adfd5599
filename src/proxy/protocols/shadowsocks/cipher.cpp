/*
 * Turns a method name and password into a key, derives per-session keys from it, and seals or
 * opens data with them through OpenSSL and libsodium. A configuration starts with the method
 * table, whose row decides whether the password is hashed into a key or decoded as one. Session
 * keys then come from that key and a salt, and feed a cipher object that keeps its OpenSSL context
 * between calls. Fetched algorithms sit in function-local statics, set up on first use and shared
 * by the whole process. Bad input and a missing RC4 are reported to the caller, while a failure of
 * the library while encrypting aborts the process.
 */
#include "proxy/protocols/shadowsocks/cipher.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "proxy/tls_credentials.hpp"
#include "utils/base64.hpp"
#include "utils/blake3.hpp"
#include "utils/openssl_ptr.hpp"

namespace korvane::proxy::ss {

namespace {

// Callers hold pointers into this table, such as the method of a ServerConfig, so it must keep
// static storage. In each row the salt is as long as the key.
constexpr Method kMethods[] = {
    {"rc4-md5", MethodKind::Stream, Primitive::Rc4Md5, 16, 16},
    {"aes-128-gcm", MethodKind::Aead, Primitive::Aes128Gcm, 16, 16},
    {"aes-256-gcm", MethodKind::Aead, Primitive::Aes256Gcm, 32, 32},
    {"chacha20-ietf-poly1305", MethodKind::Aead, Primitive::ChaCha20Poly1305, 32, 32},
    {"2022-blake3-aes-128-gcm", MethodKind::Aead2022, Primitive::Aes128Gcm, 16, 16},
    {"2022-blake3-aes-256-gcm", MethodKind::Aead2022, Primitive::Aes256Gcm, 32, 32},
    {"2022-blake3-chacha20-ietf-poly1305", MethodKind::Aead2022, Primitive::ChaCha20Poly1305, 32, 32},
};

using CipherCtx = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Fetched once: looking an algorithm up on every initialisation costs more than the chunk.
const EVP_CIPHER* fetched(const char* name) {
    // The handles are not freed: contexts may use them until the process ends.
    struct Table {
        EVP_CIPHER* aes128gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        EVP_CIPHER* aes256gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        EVP_CIPHER* aes128ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
        EVP_CIPHER* aes256ecb = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    };
    static const Table t;
    std::string_view n = name;
    // The last arm takes every name not listed before it, so a new algorithm needs an arm of its
    // own or it silently becomes AES-256-ECB.
    const EVP_CIPHER* c = n == "AES-128-GCM"   ? t.aes128gcm
                          : n == "AES-256-GCM" ? t.aes256gcm
                          : n == "ChaCha20-Poly1305" ? t.chacha
                          : n == "AES-128-ECB" ? t.aes128ecb
                                               : t.aes256ecb;
    if (!c) std::abort();  // the default provider is part of libcrypto itself
    return c;
}

// Expects an AEAD primitive: whatever is not AES-GCM, Rc4Md5 included, gets ChaCha20-Poly1305.
const EVP_CIPHER* aead_cipher(Primitive p) {
    switch (p) {
        case Primitive::Aes128Gcm: return fetched("AES-128-GCM");
        case Primitive::Aes256Gcm: return fetched("AES-256-GCM");
        default: return fetched("ChaCha20-Poly1305");
    }
}

// RC4 lives in OpenSSL's legacy provider. It is loaded into a library context of its own, so
// that the rest of the process keeps the default provider's choices.
struct Legacy {
    OSSL_LIB_CTX* lib = nullptr;
    EVP_CIPHER* rc4 = nullptr;
    std::optional<Error> unavailable;
};

// The outcome of the first call is kept, failure included, so a provider that could not be loaded
// is not tried again.
const Legacy& legacy() {
    static const Legacy l = [] {
        Legacy out;
        out.lib = OSSL_LIB_CTX_new();
        OSSL_PROVIDER* prov = out.lib ? OSSL_PROVIDER_load(out.lib, "legacy") : nullptr;
        if (prov) out.rc4 = EVP_CIPHER_fetch(out.lib, "RC4", nullptr);
        // One test covers all three steps, since a failed context or provider leaves rc4 null as
        // well.
        if (!out.rc4)
            out.unavailable = Error(fmt::format(
                "rc4-md5 needs OpenSSL's legacy provider, which could not be loaded: {}", openssl_error_text()));
        return out;
    }();
    return l;
}

void ensure_sodium() {
    // sodium_init returns 1 when the library was already initialised elsewhere, which is as good
    // as 0; only a negative value is a failure.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}

}  // namespace

const Method* find_method(std::string_view name) {
    for (const Method& m : kMethods)
        if (m.name == name) return &m;
    return nullptr;
}

std::span<const Method> all_methods() { return kMethods; }

const std::optional<Error>& rc4_unavailable() { return legacy().unavailable; }

Result<ServerConfig> make_server_config(std::string host, uint16_t port, std::string_view password,
                                        std::string_view method_name) {
    const Method* method = find_method(method_name);
    if (!method) return Error("unsupported cipher");
    ServerConfig cfg{std::move(host), port, method, {}};
    switch (method->kind) {
        case MethodKind::Stream:
            // Checked before the key is derived, so the missing provider surfaces with the
            // configuration and not at the first connection.
            if (const auto& e = rc4_unavailable()) return *e;
            cfg.key = bytes_to_key(password, method->key_len);
            break;
        case MethodKind::Aead: cfg.key = bytes_to_key(password, method->key_len); break;
        case MethodKind::Aead2022: {
            // The 2022 methods take the password as the key itself, without hashing. For a 16-byte
            // key that is 24 Base64 characters; a decoded 32-byte key is refused for that method,
            // not cut.
            auto key = base64_decode_strict(password);
            if (!key) return Error(fmt::format("{} needs a Base64 key as password", method->name));
            if (key->size() != method->key_len)
                return Error(fmt::format("{} needs a key of {} bytes, the password holds {}", method->name,
                                         method->key_len, key->size()));
            cfg.key = std::move(*key);
            break;
        }
    }
    return cfg;
}

// Chains MD5 digests: the first is MD5(password), each later one MD5(previous digest || password).
// A 16-byte key takes one round, a 32-byte key two.
std::vector<uint8_t> bytes_to_key(std::string_view password, size_t key_len) {
    std::vector<uint8_t> out;
    std::array<uint8_t, 16> prev{};
    bool first = true;
    while (out.size() < key_len) {
        OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
        EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
        // The first round has no previous digest; hashing the zeroed array instead would give a
        // different key.
        if (!first) EVP_DigestUpdate(md.get(), prev.data(), prev.size());
        EVP_DigestUpdate(md.get(), password.data(), password.size());
        unsigned len = 0;
        EVP_DigestFinal_ex(md.get(), prev.data(), &len);
        out.insert(out.end(), prev.begin(), prev.end());
        first = false;
    }
    // Digests come in steps of 16 bytes, so a length such as 20 makes 32 bytes that are cut here.
    out.resize(key_len);
    return out;
}

std::vector<uint8_t> hkdf_sha1_subkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    OpensslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free> ctx(EVP_KDF_CTX_new(kdf));
    // An array and not a pointer, so that sizeof counts the text: 10 bytes, less the terminating
    // zero, gives the 9 that enter the derivation.
    static constexpr char kInfo[] = "ss-subkey";
    // A writable array because the parameter constructor takes a non-const char pointer; its
    // length argument of 0 makes OpenSSL measure the string.
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo), sizeof kInfo - 1),
        OSSL_PARAM_construct_end(),
    };
    std::vector<uint8_t> out(key.size());
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) std::abort();
    return out;
}

std::vector<uint8_t> session_subkey_2022(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
    std::vector<uint8_t> material(key.begin(), key.end());
    material.insert(material.end(), salt.begin(), salt.end());
    // The subkey is as long as the main key, so it fits the same primitive.
    std::vector<uint8_t> out(key.size());
    blake3_derive_key("shadowsocks 2022 session subkey", material, out);
    return out;
}

void random_bytes(std::span<uint8_t> out) {
    // Aborting keeps a caller from going on with a buffer that was not filled with random bytes.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

uint64_t random_u64() {
    uint64_t v;
    random_bytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
    return v;
}

// Carries from the first byte upwards: FF 00 becomes 00 01, that is 255 to 256. A byte that does
// not wrap to zero ends the carry. Twelve FF bytes wrap round to all zeros.
void increment_nonce(std::span<uint8_t, kNonceLen> nonce) {
    for (uint8_t& b : nonce)
        if (++b != 0) break;
}

// Holds one context per direction, each made on first use, so an object that only seals sets up no
// decryption. The key is kept because the other context may still have to be built later.
struct AeadCipher::Ctx {
    const EVP_CIPHER* cipher;
    std::vector<uint8_t> key;
    CipherCtx enc, dec;

    EVP_CIPHER_CTX* get(bool encrypt) {
        CipherCtx& c = encrypt ? enc : dec;
        if (!c) {
            c.reset(EVP_CIPHER_CTX_new());
            // Sets cipher and key but no nonce; seal and open later supply the nonce alone, which
            // keeps the key schedule.
            if (!c || EVP_CipherInit_ex(c.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
                std::abort();
        }
        return c.get();
    }
};

// Copies the key, so the caller's buffer may go away. It must be as long as the primitive's key,
// because OpenSSL receives only a pointer to it.
AeadCipher::AeadCipher(Primitive primitive, std::span<const uint8_t> key)
    : ctx_(std::make_unique<Ctx>(Ctx{aead_cipher(primitive), {key.begin(), key.end()}, nullptr, nullptr})) {}
// Defaulted here and not in the header because unique_ptr needs the complete Ctx to destroy it. A
// moved-from object has no Ctx and can only be assigned to or destroyed.
AeadCipher::~AeadCipher() = default;
AeadCipher::AeadCipher(AeadCipher&&) noexcept = default;
AeadCipher& AeadCipher::operator=(AeadCipher&&) noexcept = default;

void AeadCipher::seal(std::span<const uint8_t, kNonceLen> nonce, std::span<const uint8_t> plain, uint8_t* out) {
    EVP_CIPHER_CTX* c = ctx_->get(true);
    int len = 0;
    bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1;
    // With empty input only the tag is written, at the start of out.
    if (!plain.empty()) ok = ok && EVP_EncryptUpdate(c, out, &len, plain.data(), static_cast<int>(plain.size())) == 1;
    int fin = 0;
    // The tag exists only after the final step, so it is fetched last. It goes right behind the
    // ciphertext: 5 bytes of plain text put it at offset 5, 21 bytes in all.
    ok = ok && EVP_EncryptFinal_ex(c, out + len, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + plain.size()) == 1;
    if (!ok) std::abort();  // only a broken library fails to encrypt
}

bool AeadCipher::open(std::span<const uint8_t, kNonceLen> nonce, std::span<const uint8_t> sealed, uint8_t* out) {
    // Without this the subtraction below would wrap round for input shorter than a tag.
    if (sealed.size() < kTagLen) return false;
    EVP_CIPHER_CTX* c = ctx_->get(false);
    // For 18 sealed bytes this is 2, with the tag in the other 16.
    size_t n = sealed.size() - kTagLen;
    std::array<uint8_t, kTagLen> tag;
    std::memcpy(tag.data(), sealed.data() + n, kTagLen);
    int len = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag.data()) != 1) return false;
    // Plain text reaches out before the tag has been checked, so the caller must discard it when
    // the result is false.
    if (n > 0 && EVP_DecryptUpdate(c, out, &len, sealed.data(), static_cast<int>(n)) != 1) return false;
    int fin = 0;
    // The tag comparison happens here, also when there was no ciphertext.
    return EVP_DecryptFinal_ex(c, out + len, &fin) == 1;
}

struct Rc4Md5::Ctx {
    CipherCtx c;
};

Result<Rc4Md5> Rc4Md5::make(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
    const Legacy& l = legacy();
    if (l.unavailable) return *l.unavailable;
    std::vector<uint8_t> material(key.begin(), key.end());
    material.insert(material.end(), iv.begin(), iv.end());
    std::array<uint8_t, 16> rc4_key;
    unsigned len = 0;
    // A 16-byte key and a 16-byte IV make 32 bytes of material, hashed down to the 16-byte RC4
    // key, so each IV starts a different keystream.
    EVP_Digest(material.data(), material.size(), rc4_key.data(), &len, EVP_md5(), nullptr);
    Rc4Md5 out;
    out.ctx_ = std::make_unique<Ctx>();
    out.ctx_->c.reset(EVP_CIPHER_CTX_new());
    // RC4 XORs with a keystream, so the encrypting setup serves for deciphering too.
    if (!out.ctx_->c || EVP_EncryptInit_ex(out.ctx_->c.get(), l.rc4, nullptr, rc4_key.data(), nullptr) != 1)
        return Error(fmt::format("rc4-md5: {}", openssl_error_text()));
    return out;
}

Rc4Md5::~Rc4Md5() = default;
Rc4Md5::Rc4Md5(Rc4Md5&&) noexcept = default;
Rc4Md5& Rc4Md5::operator=(Rc4Md5&&) noexcept = default;

// Each call moves the keystream on by the input's length: 3 bytes and then 5 give the same as 8 at
// once. Data must therefore pass in stream order, exactly once.
void Rc4Md5::apply(std::span<const uint8_t> in, uint8_t* out) {
    if (in.empty()) return;
    int len = 0;
    if (EVP_EncryptUpdate(ctx_->c.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1) std::abort();
}

void aes_block(std::span<const uint8_t> key, bool encrypt, std::span<const uint8_t, 16> in, std::span<uint8_t, 16> out) {
    CipherCtx c(EVP_CIPHER_CTX_new());
    // Any length other than 16 selects AES-256, so the key must then hold 32 bytes.
    const EVP_CIPHER* cipher = fetched(key.size() == 16 ? "AES-128-ECB" : "AES-256-ECB");
    int len = 0;
    // Padding is off because with it a decryption would hold back its last block for a final call,
    // and len would be 0 instead of 16.
    bool ok = c && EVP_CipherInit_ex(c.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1 &&
              EVP_CipherUpdate(c.get(), out.data(), &len, in.data(), 16) == 1 && len == 16;
    if (!ok) std::abort();
}

void xchacha_seal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kXNonceLen> nonce,
                  std::span<const uint8_t> plain, uint8_t* out) {
    ensure_sodium();
    unsigned long long len = 0;
    // Writes the ciphertext with the tag appended, so out needs plain.size() + kTagLen bytes. No
    // additional data is authenticated, and xchacha_open has to pass none either.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                               nonce.data(), key.data());
}

bool xchacha_open(std::span<const uint8_t, 32> key, std::span<const uint8_t, kXNonceLen> nonce,
                  std::span<const uint8_t> sealed, uint8_t* out) {
    ensure_sodium();
    if (sealed.size() < kTagLen) return false;
    unsigned long long len = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                      nonce.data(), key.data()) == 0;
}

}  // namespace korvane::proxy::ss
