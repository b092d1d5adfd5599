#pragma once
// The transport settings an endpoint applies, computed from its inputs. Pure: the QUIC layer's
// settings are filled from this plan in one place (connection.cpp).

#include <chrono>
#include <cstdint>
#include <optional>

#include "proxy/quic_wrap/quic.hpp"

namespace korvane::quic {

enum class CongestionControl { newreno, cubic, bbr };
enum class EndpointSide { client, server };

struct TransportPlan {
    uint32_t idle_timeout_ms = 0;                         // 0: no idle timeout
    std::optional<std::chrono::milliseconds> keep_alive;  // none without idle timeout
    size_t datagram_receive_buffer = 1'024'000;
    size_t datagram_send_buffer = 1'024'000;
    bool gso = false;
    uint16_t initial_mtu = 1200;
    uint16_t min_mtu = 1200;
    bool mtu_discovery = true;
    std::chrono::seconds mtu_probe_interval{90};
    std::chrono::seconds mtu_black_hole_cooldown{120};
    uint16_t mtu_upper_bound = 1452;
    uint16_t mtu_min_change = 20;
    // What ngtcp2 0.12 is given for the four above (it has no probe interval, cooldown, minimum
    // change or floor of its own). With discovery: packets start at QUIC's 1200 bytes (its only
    // starting size while it discovers) and grow to what a probe confirmed, up to the upper
    // bound. Without: every packet is the initial size (at least the minimum) from the start.
    bool pmtud = true;
    bool payload_size_shaping = true;  // the size is held to what the path confirmed
    uint16_t max_udp_payload = 1452;
    CongestionControl congestion = CongestionControl::bbr;
    uint32_t initial_window = 240'000;
    uint64_t max_concurrent_bidi_streams = 100;
    uint64_t max_concurrent_uni_streams = 100;
};

TransportPlan transport_plan(const QuicSettings& settings, EndpointSide side);

// Idle seconds as the 32-bit millisecond count the QUIC layer takes; a value that does not fit
// stays at the largest one rather than wrapping to a short timeout.
uint32_t idle_timeout_millis(std::chrono::seconds idle);

}  // namespace korvane::quic
