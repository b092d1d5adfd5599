#pragma once
// The transport settings both ends read alike from their entry.

#include <chrono>

#include "config/config.hpp"
#include "proxy/quic_wrap/quic.hpp"

namespace korvane::proxy {

// `Entry`: config::InboundConfig or config::OutboundConfig, which name these keys alike.
template <class Entry>
quic::QuicSettings shadowquic_quic_settings(const Entry& cfg, std::chrono::seconds idle_timeout) {
    return quic::QuicSettings{.idle_timeout = idle_timeout,
                              .congestion_controller = cfg.congestion_controller,
                              .gso = cfg.gso,
                              .mtu_discovery = cfg.mtu_discoveriy,
                              .initial_mtu = cfg.initial_mtu,
                              .min_mtu = cfg.min_mtu};
}

}  // namespace korvane::proxy
