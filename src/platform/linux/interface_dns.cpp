// Linux: where systemd-resolved serves this process's names, the link's servers through
// resolvectl; otherwise /etc/resolv.conf, the one server list of the whole system.
#include "platform/interface_dns.hpp"

#include "platform/linux/resolv_conf.hpp"
#include "platform/linux/resolvectl.hpp"
#include "platform/net.hpp"

namespace korvane::platform {

namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";

class ResolvConfChange final : public DnsChange {
public:
    explicit ResolvConfChange(resolv_conf::Change change) : change_(std::move(change)) {}
    Result<void> restore() override { return resolv_conf::restore(change_); }

private:
    resolv_conf::Change change_;
};

class LinkDnsChange final : public DnsChange {
public:
    explicit LinkDnsChange(resolvectl::Change change) : change_(std::move(change)) {}
    Result<void> restore() override { return resolvectl::restore(system_command_runner(), change_); }

private:
    resolvectl::Change change_;
};

}  // namespace

Result<std::vector<boost::asio::ip::address>> read_interface_dns(const net::NetInterface& iface) {
    if (resolvectl::manages_dns()) return resolvectl::read_servers(system_command_runner(), iface.name);
    KV_TRY_ASSIGN(std::string text, resolv_conf::read_all(kResolvConf));
    return parse_resolv_conf(text);
}

Result<std::unique_ptr<DnsChange>> set_interface_dns(const net::NetInterface& iface,
                                                     const std::vector<boost::asio::ip::address>& servers) {
    if (resolvectl::manages_dns()) {
        KV_TRY_ASSIGN(auto change, resolvectl::override_servers(system_command_runner(), iface.name, servers));
        return std::unique_ptr<DnsChange>(std::make_unique<LinkDnsChange>(std::move(change)));
    }
    KV_TRY_ASSIGN(auto change, resolv_conf::override_servers(kResolvConf, servers));
    return std::unique_ptr<DnsChange>(std::make_unique<ResolvConfChange>(std::move(change)));
}

}  // namespace korvane::platform
