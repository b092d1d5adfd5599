// The transport settings table and the JLS hello randoms, as pure code.

#include <gtest/gtest.h>

#include "proxy/quic_wrap/jls.hpp"
#include "proxy/quic_wrap/transport_plan.hpp"

namespace korvane::quic_plan_test {

using namespace std::chrono_literals;
using quic::CongestionControl;
using quic::EndpointSide;
using quic::QuicSettings;
using quic::transport_plan;

// The expected keep-alive is half the idle timeout but at least a second: 30 s gives 15000 ms, 3 s
// gives 1500, and 1 s gives 1000 instead of 500. An idle timeout of 0 turns both off.
TEST(QuicTransportPlan, IdleTimeoutAndKeepAlive) {
    struct Case {
        std::chrono::seconds idle;
        uint32_t idle_ms;
        std::optional<std::chrono::milliseconds> keep_alive;
    };
    // 4,294,968 seconds are 4,294,968,000 ms, 705 more than 32 bits hold, so this row sits just
    // past the limit. Half the limit, rounded down, is 2,147,483,647. In the last row even a
    // 64-bit count of milliseconds would overflow, so the clamp has to come before the
    // multiplication.
    const Case cases[] = {
        {0s, 0, std::nullopt},
        {1s, 1000, 1000ms},
        {3s, 3000, 1500ms},
        {30s, 30000, 15000ms},
        // Beyond 32 bits of milliseconds the timeout stays at the largest value instead of wrapping.
        {std::chrono::seconds(4'294'968), 4'294'967'295u, std::chrono::milliseconds(2'147'483'647)},
        {std::chrono::seconds(INT64_MAX / 2), 4'294'967'295u, std::chrono::milliseconds(2'147'483'647)},
    };
    for (const auto& c : cases) {
        QuicSettings s;
        s.idle_timeout = c.idle;
        auto plan = transport_plan(s, EndpointSide::client);
        EXPECT_EQ(plan.idle_timeout_ms, c.idle_ms) << c.idle.count();
        EXPECT_EQ(plan.keep_alive, c.keep_alive) << c.idle.count();
    }
}

TEST(QuicTransportPlan, MtuCongestionAndStreams) {
    QuicSettings s;
    s.min_mtu = 1000;
    s.initial_mtu = 1400;
    s.mtu_discovery = false;
    auto plan = transport_plan(s, EndpointSide::client);
    // The configured 1000 is raised to 1200, the smallest datagram size every QUIC path has to
    // carry.
    EXPECT_EQ(plan.min_mtu, 1200);
    EXPECT_EQ(plan.initial_mtu, 1400);
    EXPECT_FALSE(plan.mtu_discovery);
    EXPECT_EQ(plan.max_concurrent_bidi_streams, 100u);
    EXPECT_EQ(transport_plan(s, EndpointSide::server).max_concurrent_uni_streams, 5000u);
    s.mtu_discovery = true;
    // The same settings object is used again with discovery on, this time for the server's side.
    plan = transport_plan(s, EndpointSide::server);
    EXPECT_TRUE(plan.mtu_discovery);
    EXPECT_EQ(plan.mtu_upper_bound, 1452);
    EXPECT_EQ(plan.mtu_probe_interval, 90s);
    EXPECT_EQ(plan.datagram_receive_buffer, 1'024'000u);

    struct Cc {
        std::optional<std::string> name;
        CongestionControl cc;
        uint32_t window;
    };
    // Names match whatever their case. An unknown one is no error but falls back to bbr: "reno" is
    // not taken for "NewReno". The initial window follows the algorithm chosen, 240000 for bbr and
    // 12000 for the other two.
    const Cc ccs[] = {
        {std::nullopt, CongestionControl::bbr, 240000}, {"bbr", CongestionControl::bbr, 240000},
        {"BBR", CongestionControl::bbr, 240000},        {"Cubic", CongestionControl::cubic, 12000},
        {"NewReno", CongestionControl::newreno, 12000}, {"reno", CongestionControl::bbr, 240000},
        {"", CongestionControl::bbr, 240000},
    };
    for (const auto& c : ccs) {
        // Only the name changes between turns; the MTU values set above stay and have no part in
        // these checks.
        s.congestion_controller = c.name;
        auto p = transport_plan(s, EndpointSide::client);
        EXPECT_EQ(p.congestion, c.cc) << c.name.value_or("(none)");
        EXPECT_EQ(p.initial_window, c.window) << c.name.value_or("(none)");
    }
}

// What ngtcp2 is told: with discovery it starts small and grows to what probes confirm, up to
// 1452; without, every packet has the initial size, never below the minimum.
TEST(QuicTransportPlan, PathMtuSettingsAsTheQuicLayerTakesThem) {
    struct Case {
        bool discovery;
        uint16_t initial, min;
        bool pmtud, shaping;
        uint16_t max_payload;
    };
    // With discovery the bound is 1452 whatever the configured sizes. Without it the larger of
    // initial and minimum counts, after the floor of 1200: 1300 with 1350 gives 1350, and 1000
    // with 1000 gives 1200. The 1452 does not apply then, so 1500 stays. 65535 is cut to 65527,
    // which leaves room for the 8 bytes of the UDP header.
    const Case cases[] = {
        {true, 1400, 1400, true, true, 1452},   {true, 1000, 1000, true, true, 1452},
        {false, 1400, 1400, false, false, 1400}, {false, 1400, 1000, false, false, 1400},
        {false, 1000, 1000, false, false, 1200}, {false, 1300, 1350, false, false, 1350},
        {false, 1500, 1400, false, false, 1500}, {false, 65535, 1400, false, false, 65527},
    };
    for (const auto& c : cases) {
        QuicSettings s;
        s.mtu_discovery = c.discovery;
        s.initial_mtu = c.initial;
        s.min_mtu = c.min;
        auto plan = transport_plan(s, EndpointSide::server);
        EXPECT_EQ(plan.pmtud, c.pmtud) << c.discovery << " " << c.initial << " " << c.min;
        EXPECT_EQ(plan.payload_size_shaping, c.shaping) << c.discovery << " " << c.initial << " " << c.min;
        EXPECT_EQ(plan.max_udp_payload, c.max_payload) << c.discovery << " " << c.initial << " " << c.min;
    }
}

// The client's random carries its time in a form only the same key can check, and the server's
// random answers that one client random. Each negative check changes a single input, so a failure
// tells which input is not bound in.
TEST(QuicJls, HelloRandomsProveTheSharedSecret) {
    auto key = quic::jls::derive_key("alice", "secret");
    uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto client = quic::jls::client_random(key, 1'700'000'000, std::span<const uint8_t, 12>(nonce, 12));
    // The check gives back the time the client put in, which is what a caller needs to judge the
    // hello's age.
    EXPECT_EQ(quic::jls::check_client_random(key, client), 1'700'000'000u);
    // Another password, another user name: the same bytes prove nothing.
    EXPECT_FALSE(quic::jls::check_client_random(quic::jls::derive_key("alice", "secreT"), client));
    // The user name goes into the key as well as the password: one changed letter in either is
    // refused.
    EXPECT_FALSE(quic::jls::check_client_random(quic::jls::derive_key("alicf", "secret"), client));
    auto flipped = client;
    // A single changed bit has to be enough for a refusal.
    flipped[20] ^= 1;
    EXPECT_FALSE(quic::jls::check_client_random(key, flipped));

    uint8_t snonce[16] = {};
    auto server = quic::jls::server_random(key, client, std::span<const uint8_t, 16>(snonce, 16));
    EXPECT_TRUE(quic::jls::check_server_random(key, client, server));
    // The server's random is genuine here, but it was made for another client random, so an answer
    // cannot be moved to a different hello.
    EXPECT_FALSE(quic::jls::check_server_random(key, flipped, server));
    EXPECT_FALSE(quic::jls::check_server_random(quic::jls::derive_key("bob", "secret"), client, server));
    // The pre-shared key is derived from the key and must not be the key itself.
    EXPECT_NE(quic::jls::derive_psk(key), key);
}

TEST(QuicJls, ReplayGuardRefusesRepeatsAndStaleClocks) {
    quic::jls::ReplayGuard guard;
    // The three randoms differ in one byte, which is enough for the guard to take them for
    // different hellos.
    quic::jls::Random a{};
    a[16] = 1;
    quic::jls::Random b{};
    b[16] = 2;
    quic::jls::Random c{};
    c[16] = 3;
    const std::string path = "127.0.0.1:5000|first-id", other_port = "127.0.0.1:5001|first-id",
                      other_id = "127.0.0.1:5000|other-id";
    // The random and the path are held by reference, so the variables above have to outlive the
    // table.
    struct Case {
        const char* what;
        const quic::jls::Random& random;
        uint32_t time, now;
        const std::string& path;
        bool admitted;
    };
    // The order of the rows matters, as one guard sees them all: the first records the random with
    // its path, and the next three are judged against that. The time limit lies between the tested
    // distances: 100 seconds ahead is admitted, 121 either way is refused. The random c is never
    // admitted, so only its time can be the reason.
    const Case cases[] = {
        {"a fresh hello", a, 1000, 1000, path, true},
        // Its own retransmission, or the hello sent again after a Retry, on a second attempt.
        {"the same hello by the same path", a, 1000, 1001, path, true},
        {"the same hello from another socket", a, 1000, 1001, other_port, false},
        {"the same hello with another first id", a, 1000, 1002, other_id, false},
        {"a client clock ahead within the window", b, 1100, 1000, path, true},
        {"a clock too far behind", c, 1000, 1121, path, false},
        {"a clock too far ahead", c, 1121, 1000, path, false},
        // Long after, the window has moved on: the old random is refused by its time, not remembered.
        {"an old hello long after", a, 1000, 5000, path, false},
    };
    // admit() both judges and remembers, so it is called exactly once for each row.
    for (const auto& k : cases) EXPECT_EQ(guard.admit(k.random, k.time, k.now, k.path), k.admitted) << k.what;
}

TEST(QuicJls, HelloRetryRandomIsRecognised) {
    // TLS 1.3 marks a HelloRetryRequest by one fixed value in the place of the server's random, so
    // recognising it takes no key.
    std::array<uint8_t, 32> hrr = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                   0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                   0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    EXPECT_TRUE(quic::jls::is_hello_retry_random(hrr));
    // One bit changed in the last byte shows that the comparison runs to the end of the value.
    hrr[31] ^= 1;
    EXPECT_FALSE(quic::jls::is_hello_retry_random(hrr));
}

}  // namespace korvane::quic_plan_test
