#pragma once
// The Shadowsocks methods, the keys they derive from the password, and the primitives their
// formats are made of. Pure code over OpenSSL (libsodium for XChaCha20-Poly1305, which OpenSSL
// 3.0 lacks); nothing here touches a socket.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace korvane::proxy::ss {

enum class MethodKind : uint8_t { Stream, Aead, Aead2022 };
enum class Primitive : uint8_t { Rc4Md5, Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

struct Method {
    std::string_view name;
    MethodKind kind;
    Primitive primitive;
    size_t key_len;
    // The IV of the stream method, the salt of the AEAD ones.
    size_t salt_len;
};

// The method of this exact name (case-sensitive), or null.
const Method* find_method(std::string_view name);
std::span<const Method> all_methods();

inline constexpr size_t kTagLen = 16;
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kXNonceLen = 24;

// The server side of one connection or session: the method and the key the password gives it.
struct ServerConfig {
    std::string host;
    uint16_t port = 0;
    const Method* method = nullptr;
    std::vector<uint8_t> key;
};

// "unsupported cipher" for an unknown name; for the 2022 methods the password must be the
// standard Base64 form of a key of the method's length; rc4-md5 needs OpenSSL's legacy provider.
Result<ServerConfig> make_server_config(std::string host, uint16_t port, std::string_view password,
                                        std::string_view method);

// OpenSSL's EVP_BytesToKey with MD5 and no salt: the key of the classic methods.
std::vector<uint8_t> bytes_to_key(std::string_view password, size_t key_len);
// HKDF-SHA1 of `key` with `salt` and the info "ss-subkey": the session key of the AEAD methods.
std::vector<uint8_t> hkdf_sha1_subkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);
// BLAKE3 derive_key("shadowsocks 2022 session subkey", key || salt): the 2022 session key.
std::vector<uint8_t> session_subkey_2022(std::span<const uint8_t> key, std::span<const uint8_t> salt);

// Cryptographically secure random bytes.
void random_bytes(std::span<uint8_t> out);
uint64_t random_u64();

// The 12-byte little-endian counter the AEAD formats use as nonce, one step per operation.
void increment_nonce(std::span<uint8_t, kNonceLen> nonce);

// One AEAD key (AES-GCM or ChaCha20-Poly1305), one direction. Reused for every chunk of a
// stream: the key schedule is done once.
class AeadCipher {
public:
    AeadCipher(Primitive primitive, std::span<const uint8_t> key);
    ~AeadCipher();
    AeadCipher(AeadCipher&&) noexcept;
    AeadCipher& operator=(AeadCipher&&) noexcept;

    // out (plain.size() + kTagLen bytes) = ciphertext || tag; out may equal plain.
    void seal(std::span<const uint8_t, kNonceLen> nonce, std::span<const uint8_t> plain, uint8_t* out);
    // out (sealed.size() - kTagLen bytes); false when the tag does not match. out may equal sealed.
    bool open(std::span<const uint8_t, kNonceLen> nonce, std::span<const uint8_t> sealed, uint8_t* out);

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// RC4 keyed with MD5(key || iv), one direction; its state runs on across calls.
class Rc4Md5 {
public:
    // Fails when the legacy provider is not available.
    static Result<Rc4Md5> make(std::span<const uint8_t> key, std::span<const uint8_t> iv);
    ~Rc4Md5();
    Rc4Md5(Rc4Md5&&) noexcept;
    Rc4Md5& operator=(Rc4Md5&&) noexcept;
    // In place is fine.
    void apply(std::span<const uint8_t> in, uint8_t* out);

private:
    Rc4Md5() = default;
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Whether rc4-md5 can work here: none, or why not.
const std::optional<Error>& rc4_unavailable();

// One AES block with the 2022 key itself (16 or 32 bytes): the separate header of a 2022 UDP packet.
void aes_block(std::span<const uint8_t> key, bool encrypt, std::span<const uint8_t, 16> in, std::span<uint8_t, 16> out);

// XChaCha20-Poly1305 (the 2022 UDP packet of the ChaCha method), in place allowed.
void xchacha_seal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kXNonceLen> nonce,
                  std::span<const uint8_t> plain, uint8_t* out);
bool xchacha_open(std::span<const uint8_t, 32> key, std::span<const uint8_t, kXNonceLen> nonce,
                  std::span<const uint8_t> sealed, uint8_t* out);

}  // namespace korvane::proxy::ss
