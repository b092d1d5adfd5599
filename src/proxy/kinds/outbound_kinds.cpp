// The one list of outbound kinds: the one file that includes every kind, so that the registry
// below it names none.

#include <vector>

#include "dns/dns_outbound.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/outbound/selector.hpp"
#include "proxy/protocols/anytls/anytls_outbound.hpp"
#include "proxy/protocols/shadowquic/shadowquic_outbound.hpp"
#include "proxy/protocols/shadowsocks/shadowsocks_outbound.hpp"
#include "proxy/protocols/socks5/socks5_outbound.hpp"
#include "proxy/protocols/trojan/trojan_outbound.hpp"
#include "proxy/protocols/vmess/vmess_outbound.hpp"

namespace korvane::proxy {

namespace {

// Adding a kind is one line here: {"name", &KindOutbound::create}.
const std::vector<OutboundKind> kKinds = {
    {"direct", &DirectOutbound::create},
    {"anytls", &AnytlsOutbound::create},
    {"dns", &DnsOutbound::create},
    {"socks5", &Socks5Outbound::create},
    {"shadowsocks", &ShadowsocksOutbound::create},
    {"vmess", &VmessOutbound::create},
    {"shadowquic", &ShadowQuicOutbound::create},
    {"trojan", &TrojanOutbound::create},
    {"selector", &SelectorOutbound::create},
    {"urltest", &SelectorOutbound::create},
};

}  // namespace

std::span<const OutboundKind> outbound_kinds() { return kKinds; }

}  // namespace korvane::proxy
