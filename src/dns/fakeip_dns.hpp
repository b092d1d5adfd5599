#pragma once
// FakeIP: every name gets an address of its own from a reserved range, one per family,
// remembered both ways in a named cache so that a fake address maps back to its name.

#include <atomic>

#include "config/config.hpp"
#include "dns/dns_server.hpp"
#include "dns/fake_range.hpp"

namespace korvane::dns {

class FakeIPDNS final : public DnsServer {
public:
    static Result<DnsServerPtr> create(std::string tag, const config::DnsServerConfig& cfg);

    const std::string& tag() const override { return tag_; }
    boost::asio::awaitable<Result<IpList>> cached_query(std::string name, uint16_t type, proxy::OutboundPtr outbound,
                                                        const log::LiveSpan* span = nullptr) override;
    boost::asio::awaitable<Result<std::optional<boost::asio::ip::address_v4>>> lookup_ipv4_first(
        std::string name, proxy::OutboundPtr outbound) override;
    boost::asio::awaitable<Result<std::optional<boost::asio::ip::address_v6>>> lookup_ipv6_first(
        std::string name, proxy::OutboundPtr outbound) override;
    // Answers the first A or AAAA question itself; SERVFAIL when no address can be recorded.
    boost::asio::awaitable<Result<Bytes>> answer_query(Bytes query) override;
    boost::asio::awaitable<Result<Bytes>> exchange(Bytes query, proxy::OutboundPtr outbound) override;
    // "not implemented: FakeIPDNS don't need a outbound."
    Result<proxy::OutboundPtr> outbound() const override;
    bool reject_ipv6() const override { return reject_ipv6_; }
    std::optional<uint64_t> min_ttl() const override { return min_ttl_; }
    std::optional<uint64_t> max_ttl() const override { return min_ttl_; }
    boost::asio::awaitable<std::optional<std::string>> reverse_lookup(boost::asio::ip::address addr) override;
    bool is_fake_ip(const boost::asio::ip::address& addr) const override;

    // The address text of `name` in one family, allocated on first use. A recorded address
    // counts only while its reverse entry still names `name`: after the range wrapped it may
    // belong to another name, and `name` then gets a new one.
    Result<std::string> fake_address_for(const std::string& name, bool ipv6);

private:
    using Store = cache::TieredCache<std::string>;
    FakeIPDNS() = default;
    // The address of fake_address_for; "parse string ip failed" for a stored text of another kind.
    Result<boost::asio::ip::address> fake_ip(const std::string& name, bool ipv6);
    uint64_t read_cursor(std::string_view key);

    std::shared_ptr<Store> store_;
    std::string tag_;
    std::optional<uint64_t> min_ttl_;
    std::atomic<uint64_t> ipv4_cursor_{0};
    std::atomic<uint64_t> ipv6_cursor_{0};
    bool reject_ipv6_ = false;
    FakeRangeV4 ipv4_range_;
    FakeRangeV6 ipv6_range_;
};

}  // namespace korvane::dns
