/*
 * Builds and checks the two 32-byte hello randoms that carry the proof, and remembers which client
 * randoms were used. Both ends derive one key; a checker recomputes the sender's HMAC from the
 * nonce sent in clear and compares its first 16 bytes. Order matters: check_client_random recovers
 * the time that ReplayGuard::admit then judges, and admit tests no tag itself. The state that
 * outlives a call is the guard's table and sweep time, both used under its mutex.
 */
#include "proxy/quic_wrap/jls.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "utils/constant_time_equal.hpp"

namespace korvane::quic::jls {

namespace {

constexpr int kKeyIterations = 20000;
constexpr size_t kTagLen = 16;

using Mac = std::array<uint8_t, 32>;

// Joins the parts without separators or lengths. Messages stay distinct because each caller starts
// with its own label and follows it with fields of fixed size.
Mac hmac(const Key& key, std::initializer_list<std::span<const uint8_t>> parts) {
    std::vector<uint8_t> msg;
    for (auto p : parts) msg.insert(msg.end(), p.begin(), p.end());
    Mac out{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len);
    return out;
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

Key derive_key(std::string_view username, std::string_view password) {
    std::string salt = "korvane-jls-v1";
    // The length goes ahead of the name as two bytes, high byte first: a 258-byte name adds 1,
    // then 2.
    salt.push_back(static_cast<char>(username.size() >> 8));
    salt.push_back(static_cast<char>(username.size() & 0xff));
    salt.append(username);
    Key key{};
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const uint8_t*>(salt.data()),
                      static_cast<int>(salt.size()), kKeyIterations, EVP_sha256(), static_cast<int>(key.size()), key.data());
    return key;
}

Key derive_psk(const Key& key) { return hmac(key, {bytes("psk")}); }

Random client_random(const Key& key, uint32_t unix_seconds, std::span<const uint8_t, 12> nonce) {
    uint8_t time[4] = {uint8_t(unix_seconds >> 24), uint8_t(unix_seconds >> 16), uint8_t(unix_seconds >> 8),
                       uint8_t(unix_seconds)};
    // The mask depends on key and nonce only, so the nonce must be fresh for each hello; otherwise
    // two hellos of the same second would show the same first four bytes.
    Mac mask = hmac(key, {bytes("mask"), nonce});
    Mac tag = hmac(key, {bytes("client"), std::span<const uint8_t>(time), nonce});
    Random r{};
    for (int i = 0; i < 4; ++i) r[i] = time[i] ^ mask[i];
    std::memcpy(r.data() + 4, nonce.data(), nonce.size());
    std::memcpy(r.data() + 16, tag.data(), kTagLen);
    return r;
}

std::optional<uint32_t> check_client_random(const Key& key, const Random& random) {
    std::span<const uint8_t, 12> nonce(random.data() + 4, 12);
    // Unmasking comes first because the tag covers the plain time. A wrong key gives a wrong time
    // here, which the tag comparison then rejects.
    Mac mask = hmac(key, {bytes("mask"), nonce});
    uint8_t time[4];
    for (int i = 0; i < 4; ++i) time[i] = random[i] ^ mask[i];
    Mac tag = hmac(key, {bytes("client"), std::span<const uint8_t>(time), nonce});
    if (!constant_time_equal(std::span(random).subspan(16, kTagLen), std::span(tag).first(kTagLen)))
        return std::nullopt;
    return (uint32_t(time[0]) << 24) | (uint32_t(time[1]) << 16) | (uint32_t(time[2]) << 8) | uint32_t(time[3]);
}

Random server_random(const Key& key, const Random& client, std::span<const uint8_t, 16> nonce) {
    // Covering the whole client random ties the answer to one hello; it fails the check against
    // another.
    Mac tag = hmac(key, {bytes("server"), client, nonce});
    Random r{};
    std::memcpy(r.data(), nonce.data(), nonce.size());
    std::memcpy(r.data() + 16, tag.data(), kTagLen);
    return r;
}

bool check_server_random(const Key& key, const Random& client, const Random& server) {
    Mac tag = hmac(key, {bytes("server"), client, std::span<const uint8_t>(server.data(), 16)});
    return constant_time_equal(std::span(server).subspan(16, kTagLen), std::span(tag).first(kTagLen));
}

bool is_hello_retry_random(std::span<const uint8_t> random) {
    static constexpr uint8_t kMagic[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    return random.size() == 32 && std::memcmp(random.data(), kMagic, 32) == 0;
}

size_t ReplayGuard::Hash::operator()(const Random& r) const {
    size_t h;
    std::memcpy(&h, r.data() + 16, sizeof h);  // tag bytes: already uniform
    return h;
}

bool ReplayGuard::admit(const Random& client, uint32_t client_time, uint32_t now, std::string_view path) {
    // Subtracting the smaller from the larger keeps the unsigned result from wrapping. With now at
    // 1000, a client time of 880 passes and 879 is refused.
    uint32_t diff = client_time > now ? client_time - now : now - client_time;
    if (diff > kClockWindowSeconds) return false;
    std::lock_guard lock(mutex_);
    if (now >= next_sweep_) {
        // An entry from client time 1100 has until 1220 and is kept while now is 1220, the last
        // second its hello passes the window test.
        std::erase_if(seen_, [now](const auto& e) { return e.second.until < now; });
        next_sweep_ = now + kClockWindowSeconds;
    }
    // A hello stays refused until its time has left the window.
    auto [it, fresh] = seen_.try_emplace(client, Seen{client_time + kClockWindowSeconds, std::string(path)});
    // try_emplace leaves an existing entry untouched, so a repeat is compared with the path that
    // came first.
    return fresh || it->second.path == path;
}

}  // namespace korvane::quic::jls
