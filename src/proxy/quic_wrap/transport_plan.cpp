/*
 * Turns the QUIC settings and the endpoint's side into a filled TransportPlan. Idle times, MTUs
 * and controller names it cannot use are replaced, not reported. Some fields are computed from
 * ones already in the plan, so the order of assignments matters.
 */
#include "proxy/quic_wrap/transport_plan.hpp"

#include <algorithm>
#include <limits>

#include "utils/text.hpp"

namespace korvane::quic {

namespace {
constexpr uint16_t kQuicMinimumMtu = 1200;
// The largest UDP payload QUIC allows.
constexpr uint16_t kQuicMaximumMtu = 65527;
}  // namespace

uint32_t idle_timeout_millis(std::chrono::seconds idle) {
    constexpr auto kMax = std::numeric_limits<uint32_t>::max();
    if (idle.count() <= 0) return 0;
    // Compared before multiplying, so the product below always fits: 4294967 s passes, 4294968 s
    // saturates.
    if (static_cast<uint64_t>(idle.count()) > kMax / 1000) return kMax;
    return static_cast<uint32_t>(idle.count() * 1000);
}

TransportPlan transport_plan(const QuicSettings& settings, EndpointSide side) {
    TransportPlan plan;
    plan.idle_timeout_ms = idle_timeout_millis(settings.idle_timeout);
    // Half the idle time, but at least a second: 30 s gives 15 s.
    if (plan.idle_timeout_ms != 0)
        plan.keep_alive = std::max(std::chrono::milliseconds(plan.idle_timeout_ms / 2), std::chrono::milliseconds(1000));
    plan.gso = settings.gso;
    plan.initial_mtu = std::max(settings.initial_mtu, kQuicMinimumMtu);
    plan.min_mtu = std::max(settings.min_mtu, kQuicMinimumMtu);
    plan.mtu_discovery = settings.mtu_discovery;
    plan.pmtud = plan.mtu_discovery;
    plan.payload_size_shaping = plan.mtu_discovery;
    // With discovery the configured sizes do not count here; without it, 1300 initial and 1400
    // minimum give 1400.
    plan.max_udp_payload = plan.mtu_discovery ? plan.mtu_upper_bound
                                              : std::min(std::max(plan.initial_mtu, plan.min_mtu), kQuicMaximumMtu);
    // Case is ignored; an unset or unknown name ends up as bbr.
    std::string cc = ascii_lower(settings.congestion_controller.value_or("bbr"));
    if (cc == "newreno") {
        plan.congestion = CongestionControl::newreno;
        plan.initial_window = 12'000;
    } else if (cc == "cubic") {
        plan.congestion = CongestionControl::cubic;
        plan.initial_window = 12'000;
    } else {
        plan.congestion = CongestionControl::bbr;
        plan.initial_window = 240'000;
    }
    uint64_t streams = side == EndpointSide::server ? 5000 : 100;
    plan.max_concurrent_bidi_streams = streams;
    plan.max_concurrent_uni_streams = streams;
    return plan;
}

}  // namespace korvane::quic
