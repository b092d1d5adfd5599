#pragma once
// FakeIP: every name gets an address of its own from a reserved range, one per family,
// remembered both ways in a named cache so that a fake address maps back to its name.

#include <atomic>
#include <mutex>

#include "config/config.hpp"
#include "dns/dns_server.hpp"
#include "dns/fake_leases.hpp"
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
    std::shared_ptr<const void> hold_fake_address(const boost::asio::ip::address& addr) override;

    // The address text of `name` in one family, allocated on first use, and promised to it for
    // the TTL of the answer from now on. A recorded address counts only while its reverse entry
    // still names `name`: after the range wrapped it may belong to another name, and `name` then
    // gets a new one. A new address is one never handed out, else the one handed out longest
    // ago whose TTL has run and that no connection holds; with none of either the range is full.
    Result<std::string> fake_address_for(const std::string& name, bool ipv6);

private:
    using Store = cache::TieredCache<std::string>;
    FakeIPDNS() = default;
    // The address of fake_address_for; "parse string ip failed" for a stored text of another kind.
    Result<boost::asio::ip::address> fake_ip(const std::string& name, bool ipv6);
    uint64_t read_cursor(std::string_view key);
    // Seconds, as the answers carry it: `min_ttl` cut to 32 bits, else 60.
    uint32_t answer_ttl() const;
    // A fresh address, or the oldest free one; none when the range is full. Under the lease lock.
    std::optional<std::string> take_address(bool ipv6, FakeLeases::Clock::time_point now);

    // Shared with the handles of hold_fake_address, which may outlive the server.
    struct LeaseBook {
        std::mutex mutex;
        FakeLeases v4, v6;
        bool v4_full_told = false, v6_full_told = false;
    };

    std::shared_ptr<Store> store_;
    std::string tag_;
    std::optional<uint64_t> min_ttl_;
    std::atomic<uint64_t> ipv4_cursor_{0};
    std::atomic<uint64_t> ipv6_cursor_{0};
    bool reject_ipv6_ = false;
    FakeRangeV4 ipv4_range_;
    FakeRangeV6 ipv6_range_;
    std::shared_ptr<LeaseBook> leases_ = std::make_shared<LeaseBook>();
};

}  // namespace korvane::dns
