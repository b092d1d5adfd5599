#pragma once
// Pieces shared by the routing tests: an outbound that dials loopback or refuses, an in-memory UDP
// session both sides of a relay can be built from, a FakeIP-like DNS server, registry set-up and
// a DNS query in wire form.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "dns/dns_server.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/udp_session.hpp"

namespace korvane::proxy::routetest {

// A datagram session kept in memory: the test pushes what it should receive and reads back what
// was sent through it.
class MemoryUdpSession final : public UdpSession {
public:
    MemoryUdpSession() = default;

    boost::asio::awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src, const TargetAddr& dst) override;
    boost::asio::awaitable<Result<UdpPacket>> recv_from() override;
    CancelSignal close_signal() override { return closed_; }

    // Queues a datagram for recv_from.
    void push(TargetAddr src, TargetAddr dst, std::vector<uint8_t> bytes);
    // Ends receiving: recv_from fails with "session ended" once the queue is empty.
    void end();
    std::vector<UdpPacket> sent() const;
    size_t sent_count() const;

    // Once this many datagrams went out, further sends hang until the close signal fires.
    std::atomic<int> block_after{-1};
    // Sends begun, including one that hangs.
    std::atomic<int> send_attempts{0};
    // Sends fail with "send refused".
    std::atomic<bool> fail_sends{false};

private:
    CancelSignal closed_;
    mutable std::mutex mutex_;
    // Held only while its test runs: no I/O object that outlives the test's io_context.
    std::deque<UdpPacket> inbox_;
    bool ended_ = false;
    CancelSignal arrived_;  // replaced after every push
    std::vector<UdpPacket> sent_;
};

// An outbound for tests: TCP dials the target's socket address (loopback only) or refuses; UDP
// hands out MemoryUdpSessions, or fails while `fail_udp` is set.
class TestOutbound final : public Outbound {
public:
    explicit TestOutbound(std::string tag, bool refuse = false)
        : Outbound(OutboundSettings{std::move(tag), std::nullopt, std::nullopt, std::chrono::seconds(5)}),
          refuse_(refuse) {}

    std::string_view protocol() const override { return "test"; }
    boost::asio::awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr& target) override;
    boost::asio::awaitable<Result<ProxyStream>> open_stream() override;
    boost::asio::awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr& target) override;
    boost::asio::awaitable<Result<ProxyStream>> connect(const TargetAddr& target) override;

    // The sessions handed out, in order, with the target each was opened for.
    std::vector<std::pair<TargetAddr, std::shared_ptr<MemoryUdpSession>>> udp_sessions() const;
    // Called on every new session before it is handed out.
    std::function<void(MemoryUdpSession&)> on_udp_session;
    std::atomic<bool> fail_udp{false};
    std::atomic<int> udp_attempts{0};
    std::atomic<int> tcp_connects{0};

private:
    bool refuse_;
    mutable std::mutex mutex_;
    std::vector<std::pair<TargetAddr, std::shared_ptr<MemoryUdpSession>>> udp_;
};

// A DNS server that hands out fake addresses: `names` maps each fake address to its domain.
class FakeNamesServer final : public dns::DnsServer {
public:
    FakeNamesServer(std::string tag, std::map<boost::asio::ip::address, std::string> names)
        : tag_(std::move(tag)), names_(std::move(names)) {}

    const std::string& tag() const override { return tag_; }
    boost::asio::awaitable<Result<dns::Bytes>> exchange(dns::Bytes, OutboundPtr) override;
    Result<OutboundPtr> outbound() const override { return Error("fake server has no outbound"); }
    bool reject_ipv6() const override { return false; }
    std::optional<uint64_t> min_ttl() const override { return std::nullopt; }
    std::optional<uint64_t> max_ttl() const override { return std::nullopt; }
    boost::asio::awaitable<std::optional<std::string>> reverse_lookup(boost::asio::ip::address addr) override;
    bool is_fake_ip(const boost::asio::ip::address& addr) const override;
    // Counts the holds that are live.
    std::shared_ptr<const void> hold_fake_address(const boost::asio::ip::address&) override {
        ++holds;
        return std::shared_ptr<const void>(this, [this](const void*) { --holds; });
    }

    mutable std::atomic<int> fake_ip_questions{0};
    std::atomic<int> holds{0};

private:
    std::string tag_;
    std::map<boost::asio::ip::address, std::string> names_;
};

// Registers outbounds (the first also as "default_server") and DNS servers in the process-wide
// registries the rules look tags up in.
void register_outbound(const std::shared_ptr<Outbound>& outbound, bool as_default = false);
void register_dns_server(const std::shared_ptr<dns::DnsServer>& server);

// A recursion-desired query with one question.
std::vector<uint8_t> dns_query(std::string_view name, uint16_t type);

TargetAddr addr(std::string_view text);

}  // namespace korvane::proxy::routetest
