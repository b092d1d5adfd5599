// The Shadowsocks method table, its keys and primitives against values computed independently
// (Python's hashlib and the cryptography package, and the tests' own pure-Python XChaCha20).

#include "proxy/protocols/shadowsocks/cipher.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.hpp"

namespace korvane::proxy::ss {
namespace ss_cipher_test {

// Checks the cipher helpers from the bottom up: finding a method by name, turning a password into
// a key, deriving a subkey from key and salt, then sealing, block encryption, RC4 and nonce
// counting. Inputs come from seq and text, so keys, salts and nonces are the same on each run, and
// hex turns results into strings that gtest can print and compare with fixed answers. The tests
// share no state and can run in any order.
std::string hex(std::span<const uint8_t> b) { return test::to_hex(b); }

// Bytes count up from the given start and wrap past 255, so seq(100, 32) runs from 100 to 131.
std::vector<uint8_t> seq(uint8_t from, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
    return v;
}

std::span<const uint8_t> text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(ShadowsocksCipher, MethodNamesAreExactAndCaseSensitive) {
    struct Case {
        const char* name;
        bool found;
        MethodKind kind;
        size_t key_len;
    } cases[] = {
        {"rc4-md5", true, MethodKind::Stream, 16},
        {"aes-128-gcm", true, MethodKind::Aead, 16},
        {"aes-256-gcm", true, MethodKind::Aead, 32},
        {"chacha20-ietf-poly1305", true, MethodKind::Aead, 32},
        {"2022-blake3-aes-128-gcm", true, MethodKind::Aead2022, 16},
        {"2022-blake3-aes-256-gcm", true, MethodKind::Aead2022, 32},
        {"2022-blake3-chacha20-ietf-poly1305", true, MethodKind::Aead2022, 32},
        {"AES-128-GCM", false, {}, 0},
        {"2022-blake3-chacha20-poly1305", false, {}, 0},
        {"aes-128-gcm ", false, {}, 0},
        {"", false, {}, 0},
    };
    for (const auto& c : cases) {
        const Method* m = find_method(c.name);
        ASSERT_EQ(m != nullptr, c.found) << c.name;
        // A name that misses the table must also stop make_server_config, with one fixed message
        // that does not repeat the name.
        if (!m) {
            auto cfg = make_server_config("h", 1, "pw", c.name);
            ASSERT_FALSE(cfg.ok());
            EXPECT_EQ(cfg.error().one_line(), "unsupported cipher");
            continue;
        }
        EXPECT_EQ(m->kind, c.kind) << c.name;
        EXPECT_EQ(m->key_len, c.key_len) << c.name;
        EXPECT_EQ(m->salt_len, c.key_len) << c.name;
    }
    // Seven rows above are found, so a method added to the table fails here until the count is
    // raised; give it a row as well.
    EXPECT_EQ(all_methods().size(), 7u);
}

TEST(ShadowsocksCipher, KeysFromThePassword) {
    EXPECT_EQ(hex(bytes_to_key("barfoo!", 16)), "b3adc47839e047eb228870526dc8fc30");
    // The longer key begins with the same 16 bytes as the shorter one: output is made in MD5-sized
    // blocks and cut to the asked length.
    EXPECT_EQ(hex(bytes_to_key("barfoo!", 32)), "b3adc47839e047eb228870526dc8fc30b347287ffca3045dcea06b3fdf090acb");
    auto key = seq(0, 32);
    auto salt = seq(100, 32);
    EXPECT_EQ(hex(hkdf_sha1_subkey(key, salt)), "c4fcb37389adf73185507458e7c59d6ca2563b203873ef972bbf564228271643");
    // The subkey has the length of the key passed in, 16 bytes here against 32 above. It is no
    // prefix of the longer one, because the key and salt that go in differ too.
    EXPECT_EQ(hex(hkdf_sha1_subkey(std::span(key).first(16), std::span(salt).first(16))),
              "11823f4bf914f830376ae7a1ef68181c");
    EXPECT_EQ(hex(session_subkey_2022(key, salt)), "1cb1daec0bd7d02d913a22b60d39e518259adb8f0b63c445b8a5e04a8e52bf65");
    EXPECT_EQ(hex(session_subkey_2022(std::span(key).first(16), std::span(salt).first(16))),
              "7e504e78da28b14d4fb48f08430baf79");
}

TEST(ShadowsocksCipher, The2022PasswordIsABase64KeyOfTheMethodsLength) {
    struct Case {
        const char* method;
        const char* password;
        const char* error;  // null: accepted
    } cases[] = {
        {"2022-blake3-aes-128-gcm", "AARBQzMONluMUJxQMD0THd==", nullptr},
        {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", nullptr},
        {"2022-blake3-aes-256-gcm", "AARBQzMONluMUJxQMD0THd==",
         "2022-blake3-aes-256-gcm needs a key of 32 bytes, the password holds 16"},
        {"2022-blake3-chacha20-ietf-poly1305", "not base64!", "2022-blake3-chacha20-ietf-poly1305 needs a Base64 key as password"},
        {"2022-blake3-aes-128-gcm", "AARBQzMONluMUJxQMD0THd", "2022-blake3-aes-128-gcm needs a Base64 key as password"},
        {"aes-128-gcm", "any text at all", nullptr},
    };
    for (const auto& c : cases) {
        auto cfg = make_server_config("example.org", 8388, c.password, c.method);
        if (!c.error) {
            ASSERT_TRUE(cfg.ok()) << cfg.error().one_line();
            EXPECT_EQ(cfg->host, "example.org");
            EXPECT_EQ(cfg->port, 8388);
            // Holds for both ways to a key: decoded from Base64 for a 2022 method, derived from
            // free text for aes-128-gcm.
            EXPECT_EQ(cfg->key.size(), cfg->method->key_len);
        } else {
            ASSERT_FALSE(cfg.ok()) << c.password;
            EXPECT_EQ(cfg.error().one_line(), c.error);
        }
    }
    auto cfg = make_server_config("h", 1, "AARBQzMONluMUJxQMD0THd==", "2022-blake3-aes-128-gcm");
    // The decoded bytes are the key itself, 0 to 15, with no password derivation in between.
    EXPECT_EQ(cfg->key, seq(0, 16));
}

TEST(ShadowsocksCipher, PrimitivesMatchAnIndependentImplementation) {
    auto key = seq(0, 32);
    std::array<uint8_t, kNonceLen> zero{};
    struct Case {
        Primitive p;
        size_t key_len;
        const char* sealed;
    } aeads[] = {
        {Primitive::Aes128Gcm, 16, "2abef23df2c36f9dafcfac12e7c6fc218e2d912e5d"},
        {Primitive::ChaCha20Poly1305, 32, "7bd0375fc6069f1ca179944a568cec8bad39f2ecef"},
    };
    for (const auto& c : aeads) {
        AeadCipher cipher(c.p, std::span(key).first(c.key_len));
        // Sealed output is the ciphertext followed by the tag: 5 bytes of text and 16 of tag make
        // the 21 bytes, or 42 hex digits, expected.
        std::vector<uint8_t> out(5 + kTagLen);
        cipher.seal(zero, text("chunk"), out.data());
        EXPECT_EQ(hex(out), c.sealed);
        std::vector<uint8_t> back(5);
        EXPECT_TRUE(cipher.open(zero, out, back.data()));
        EXPECT_EQ(back, std::vector<uint8_t>(text("chunk").begin(), text("chunk").end()));
        // Flips one bit inside the five ciphertext bytes; the tag no longer matches, so open must
        // refuse.
        out[2] ^= 1;
        EXPECT_FALSE(cipher.open(zero, out, back.data()));
    }

    std::array<uint8_t, 16> block;
    aes_block(std::span(key).first(16), true, std::span<const uint8_t, 16>(seq(0, 16).data(), 16), block);
    EXPECT_EQ(hex(block), "0a940bb5416ef045f1c39458c653ea5a");
    // The key's length picks the AES variant: 16 bytes above, all 32 here.
    aes_block(key, true, std::span<const uint8_t, 16>(seq(0, 16).data(), 16), block);
    EXPECT_EQ(hex(block), "5a6e045708fb7196f02e553d02c3a692");
    std::array<uint8_t, 16> back;
    aes_block(key, false, block, back);
    EXPECT_EQ(hex(back), hex(seq(0, 16)));

    auto nonce = seq(0, 24);
    std::vector<uint8_t> x(13 + kTagLen);
    xchacha_seal(std::span<const uint8_t, 32>(key.data(), 32), std::span<const uint8_t, 24>(nonce.data(), 24),
                 text("hello xchacha"), x.data());
    EXPECT_EQ(hex(x), "f6a76313fff2f5cd5b2545a6aabd2729aa16052389ba3e40e19a888ebb");
    std::vector<uint8_t> opened(13);
    EXPECT_TRUE(xchacha_open(std::span<const uint8_t, 32>(key.data(), 32),
                             std::span<const uint8_t, 24>(nonce.data(), 24), x, opened.data()));
    // This time the damage is in the last byte, which belongs to the tag and not to the text.
    x.back() ^= 0x80;
    EXPECT_FALSE(xchacha_open(std::span<const uint8_t, 32>(key.data(), 32),
                              std::span<const uint8_t, 24>(nonce.data(), 24), x, opened.data()));
}

TEST(ShadowsocksCipher, Rc4Md5KeysRc4WithTheDigestOfKeyAndIv) {
    if (rc4_unavailable()) GTEST_SKIP() << rc4_unavailable()->one_line();
    auto rc4 = Rc4Md5::make(bytes_to_key("barfoo!", 16), seq(0, 16));
    ASSERT_TRUE(rc4.ok()) << rc4.error().one_line();
    std::string plain = "rc4 stream text";
    std::vector<uint8_t> out(plain.size());
    // In two calls: the cipher state runs on.
    rc4->apply(text(plain).first(4), out.data());
    // Bytes 4 to 14 need the keystream to go on where the first call left it; a restart would
    // change the output from the fifth byte on.
    rc4->apply(text(plain).subspan(4), out.data() + 4);
    EXPECT_EQ(hex(out), "37af1bcf0b4d854f5b8491ebe8deb3");
}

TEST(ShadowsocksCipher, NonceCountsLittleEndian) {
    std::array<uint8_t, kNonceLen> n{};
    n[0] = 0xff;
    n[1] = 0xff;
    // Byte 0 is the lowest: ff ff 00 becomes 00 00 01, with the carry passing through two bytes.
    increment_nonce(n);
    EXPECT_EQ(hex(n), "000001000000000000000000");
    n.fill(0xff);
    // With all twelve bytes at ff the carry runs off the end and the counter is zero again.
    increment_nonce(n);
    EXPECT_EQ(hex(n), "000000000000000000000000");
}

}  // namespace ss_cipher_test
}  // namespace korvane::proxy::ss
