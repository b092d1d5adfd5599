#include "proxy/protocols/shadowquic/shadowquic_settings.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace korvane::proxy {
namespace {

using namespace std::chrono_literals;

auto settings_fields(const quic::QuicSettings& s) {
    return std::tuple(s.idle_timeout, s.congestion_controller, s.gso, s.mtu_discovery, s.initial_mtu, s.min_mtu,
                      s.reset_seed);
}

// Both ends take each key to its own field; values that differ from the defaults and from each
// other show a key dropped or two swapped.
template <class Entry>
void expect_each_key_in_its_field() {
    Entry cfg;
    EXPECT_EQ(settings_fields(shadowquic_quic_settings(cfg, 30s)), settings_fields(quic::QuicSettings{}));
    cfg.congestion_controller = "cubic";
    cfg.gso = true;
    cfg.mtu_discoveriy = false;
    cfg.initial_mtu = 1300;
    cfg.min_mtu = 1250;
    auto s = shadowquic_quic_settings(cfg, 7s);
    EXPECT_EQ(settings_fields(s), std::tuple(7s, std::optional<std::string>("cubic"), true, false, uint16_t{1300},
                                             uint16_t{1250}, std::string()));
}

TEST(ShadowQuicSettings, InboundAndOutboundReadEachKeyIntoItsField) {
    expect_each_key_in_its_field<config::InboundConfig>();
    expect_each_key_in_its_field<config::OutboundConfig>();
}

}  // namespace
}  // namespace korvane::proxy
