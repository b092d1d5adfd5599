#pragma once
// JLS: client and server prove to each other, inside the TLS 1.3 handshake, that they share a
// user name and password, without any certificate trust. Pure code over the two 32-byte hello
// randoms; docs/jls.md gives the design.
//
// Client random: masked time (4) | nonce (12) | tag (16), tag = HMAC(key, "client" | time | nonce).
// Server random: nonce (16) | tag (16), tag = HMAC(key, "server" | client random | nonce).

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane::quic::jls {

using Random = std::array<uint8_t, 32>;
using Key = std::array<uint8_t, 32>;

// A slow derivation, once per endpoint: a captured hello must not make password guessing cheap.
Key derive_key(std::string_view username, std::string_view password);
// The TLS pre-shared key both sides also configure, so that the handshake's keys depend on the
// password and a relay in the middle cannot finish it.
Key derive_psk(const Key& key);

Random client_random(const Key& key, uint32_t unix_seconds, std::span<const uint8_t, 12> nonce);
// The client's time when the tag is right.
std::optional<uint32_t> check_client_random(const Key& key, const Random& random);

Random server_random(const Key& key, const Random& client, std::span<const uint8_t, 16> nonce);
bool check_server_random(const Key& key, const Random& client, const Random& server);

// The fixed random of a HelloRetryRequest, which carries no tag.
bool is_hello_retry_random(std::span<const uint8_t> random);

// How far a client's clock may be from ours.
inline constexpr uint32_t kClockWindowSeconds = 120;

// Client randoms seen in the clock window: a hello that comes again is refused. Thread-safe.
// The same hello may reach a server more than once on its own (a retransmitted Initial that
// makes a second attempt, the hello sent again after a Retry): each attempt names the path it
// came by, the client's address with the first connection id it chose, which a retry and a
// retransmission keep and a replay from another socket cannot.
class ReplayGuard {
public:
    // True for a fresh client random whose time lies within the window of `now`, or for one seen
    // before on this same `path`; records it.
    bool admit(const Random& client, uint32_t client_time, uint32_t now, std::string_view path);

private:
    struct Hash {
        size_t operator()(const Random& r) const;
    };
    struct Seen {
        uint32_t until;  // the time after which it may go
        std::string path;
    };
    std::mutex mutex_;
    std::unordered_map<Random, Seen, Hash> seen_;
    uint32_t next_sweep_ = 0;
};

}  // namespace korvane::quic::jls
