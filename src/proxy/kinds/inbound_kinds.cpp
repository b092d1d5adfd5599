// The one list of inbound kinds: the one file that includes every kind, so that the inbound
// factory below it names none.

#include <vector>

#include "proxy/inbound/inbound.hpp"
#include "proxy/inbound/tun/tun_inbound.hpp"
#include "proxy/protocols/anytls/anytls_inbound.hpp"
#include "proxy/protocols/http/http_inbound.hpp"
#include "proxy/protocols/mix/mix_inbound.hpp"
#include "proxy/protocols/shadowquic/shadowquic_inbound.hpp"
#include "proxy/protocols/socks5/socks5_inbound.hpp"
#include "proxy/protocols/trojan/trojan_inbound.hpp"

namespace korvane::proxy {

namespace {

// Adding a kind is one line here: {"name", &KindInbound::create}.
const std::vector<InboundKind> kKinds = {
    {"http", &HttpInbound::create},
    {"socks5", &Socks5Inbound::create},
    {"mix", &MixInbound::create},
    {"shadowquic", &ShadowQuicInbound::create},
    {"tun", &tun::TunInbound::create},
    {"trojan", &TrojanInbound::create},
    {"anytls", &AnytlsInbound::create},
};

}  // namespace

std::span<const InboundKind> inbound_kinds() { return kKinds; }

}  // namespace korvane::proxy
