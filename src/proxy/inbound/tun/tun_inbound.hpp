#pragma once
// The TUN inbound: a virtual adapter whose packets run through the user-space stack, every TCP
// connection and UDP flow of the machine handed to the router like those of any inbound.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "platform/net_interface.hpp"
#include "utils/change_broadcast.hpp"
#include "platform/tun_routing.hpp"
#include "proxy/inbound/inbound.hpp"
#include "proxy/notifier.hpp"
#include "utils/error.hpp"

namespace korvane::tun {

struct TunSettings {
    std::optional<std::string> tun_name;  // none for an empty text
    std::optional<int32_t> tun_fd;
    std::chrono::seconds idle_timeout{60};
    net::Ipv4Net ipv4;
    net::Ipv6Net ipv6;
    uint16_t mtu = 1208;
    bool auto_route = false;
    bool block_ipv6 = false;
};

// The entry's settings; "Invalid TUN address format: {}" for a `tun_address` entry that is
// neither a network nor an address.
Result<TunSettings> tun_settings(const config::InboundConfig& cfg);

// The configured name, trimmed, unless an interface has it; else the first free tun0..tun255.
Result<std::string> choose_tun_name(const std::optional<std::string>& configured,
                                    const std::set<std::string>& existing);

// IPv6 never runs below its minimum MTU.
inline uint16_t ipv6_mtu_for(uint16_t mtu) { return mtu > 1280 ? mtu : 1280; }

// Follows the default interface: on every change sets the routing up again (when there is one),
// then closes every TUN connection and flow being relayed. A receiver that fell behind counts as
// one change. Ends only when the broadcast closes, with "interface monitor stopped".
boost::asio::awaitable<Error> tun_interface_monitor_task(ChangeBroadcast::Receiver changes,
                                                         proxy::NotifierPtr stop, platform::TunRouting* routing);

class TunInbound final : public proxy::Inbound {
public:
    TunInbound(std::string tag, TunSettings settings) : tag_(std::move(tag)), settings_(std::move(settings)) {}
    static Result<proxy::InboundPtr> create(std::string tag, const config::InboundConfig& cfg);

    std::string_view protocol() const override { return "tun"; }
    const std::string& tag() const override { return tag_; }
    const TunSettings& settings() const { return settings_; }
    // Returns only when the inbound has stopped, always with an error.
    boost::asio::awaitable<Result<void>> run() override;

private:
    std::string tag_;
    TunSettings settings_;
};

}  // namespace korvane::tun
