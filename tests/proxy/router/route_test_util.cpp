/*
 * Replaces the network for routing tests with objects that live in memory or dial loopback. A test
 * registers outbounds and DNS servers under their tags, lets the router or a relay use them, then
 * reads back counters, sessions and datagrams. TestOutbound creates a MemoryUdpSession for each
 * UDP connect that it does not refuse and keeps it, so the test can feed and inspect the very
 * session the relay holds. Session queues are guarded by a mutex, and receivers sleep on a signal
 * that is swapped out on each wake-up.
 */
#include "proxy/router/route_test_util.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dns/message_ops.hpp"
#include "dns/registry.hpp"
#include "proxy/outbound/registry.hpp"

namespace korvane::proxy::routetest {

namespace asio = boost::asio;
using asio::awaitable;

// The attempt is counted before anything can hang or fail, so a test can wait for a blocked send
// to begin. With block_after at 2, two datagrams are recorded and the third call waits on closed_.
awaitable<Result<size_t>> MemoryUdpSession::send_to(Payload payload, const TargetAddr& src, const TargetAddr& dst) {
    ++send_attempts;
    // A negative block_after turns blocking off, and 0 blocks the first send. sent_count() locks
    // mutex_ itself, so this must stay outside the lock below.
    if (block_after >= 0 && sent_count() >= static_cast<size_t>(block_after.load())) co_await closed_.wait();
    if (fail_sends) co_return Error("send refused");
    {
        std::lock_guard lock(mutex_);
        sent_.push_back(UdpPacket{src, dst, payload});
    }
    co_return payload->size();
}

awaitable<Result<UdpPacket>> MemoryUdpSession::recv_from() {
    for (;;) {
        CancelSignal next;
        {
            std::lock_guard lock(mutex_);
            // The queue is looked at before ended_, so datagrams pushed before end() are still
            // delivered.
            if (!inbox_.empty()) {
                UdpPacket p = std::move(inbox_.front());
                inbox_.pop_front();
                co_return p;
            }
            if (ended_) co_return Error("session ended");
            // Copied under the same lock that saw the queue empty: a push after the unlock cancels
            // this very signal, so the wait cannot miss it.
            next = arrived_;
        }
        co_await next.wait();
    }
}

void MemoryUdpSession::push(TargetAddr src, TargetAddr dst, std::vector<uint8_t> bytes) {
    CancelSignal woken;
    {
        std::lock_guard lock(mutex_);
        inbox_.push_back(UdpPacket{std::move(src), std::move(dst), make_payload(bytes)});
        // Receivers already waiting hold the old signal; later ones must wait on a fresh one or
        // they would wake at once.
        woken = std::exchange(arrived_, CancelSignal());
    }
    // Cancelled after the unlock, so a receiver that resumes does not find mutex_ held by this
    // call.
    woken.cancel();
}

void MemoryUdpSession::end() {
    CancelSignal woken;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        woken = std::exchange(arrived_, CancelSignal());
    }
    woken.cancel();
}

std::vector<UdpPacket> MemoryUdpSession::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

size_t MemoryUdpSession::sent_count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

awaitable<Result<std::shared_ptr<UdpSession>>> TestOutbound::connect_udp(const TargetAddr& target) {
    ++udp_attempts;
    if (fail_udp) co_return Error("udp refused");
    auto session = std::make_shared<MemoryUdpSession>();
    // Runs before the session is listed or returned, so a hook can set block_after or push
    // datagrams ahead of the first use. mutex_ is not held, so the hook may call udp_sessions().
    if (on_udp_session) on_udp_session(*session);
    {
        std::lock_guard lock(mutex_);
        udp_.emplace_back(target, session);
    }
    co_return std::shared_ptr<UdpSession>(session);
}

std::vector<std::pair<TargetAddr, std::shared_ptr<MemoryUdpSession>>> TestOutbound::udp_sessions() const {
    std::lock_guard lock(mutex_);
    return udp_;
}

awaitable<Result<ProxyStream>> TestOutbound::open_stream() { co_return Error("not used"); }

awaitable<Result<ProxyStream>> TestOutbound::handshake(ProxyStream, const TargetAddr&) { co_return Error("not used"); }

awaitable<Result<ProxyStream>> TestOutbound::connect(const TargetAddr& target) {
    // Counted before the refusal, so refused dials show up in the total too.
    ++tcp_connects;
    if (refuse_) co_return Error("upstream refused", {"Connection refused (os error 111)"});
    const SocketAddr* sa = target.as_socket();
    // Only targets that already carry a socket address pass; nothing is resolved here.
    if (sa == nullptr || !sa->ip.is_loopback()) co_return Error("tests dial loopback only");
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    // as_tuple hands the error back as a value instead of throwing, so it can become a Result.
    auto [ec] = co_await s.async_connect(sa->tcp(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return io_error(ec);
    co_return TcpStream::make(std::move(s));
}

awaitable<Result<dns::Bytes>> FakeNamesServer::exchange(dns::Bytes, OutboundPtr) {
    co_return Error("fake server answers no queries");
}

awaitable<std::optional<std::string>> FakeNamesServer::reverse_lookup(asio::ip::address addr) {
    auto it = names_.find(addr);
    if (it == names_.end()) co_return std::nullopt;
    co_return it->second;
}

bool FakeNamesServer::is_fake_ip(const asio::ip::address& addr) const {
    ++fake_ip_questions;
    return names_.contains(addr);
}

void register_outbound(const std::shared_ptr<Outbound>& outbound, bool as_default) {
    OutboundRegistry::global().insert(outbound->tag(), outbound);
    // The same object goes in under a second key, so both tags reach one set of counters and
    // sessions.
    if (as_default) OutboundRegistry::global().insert(std::string(kDefaultServer), outbound);
}

void register_dns_server(const std::shared_ptr<dns::DnsServer>& server) {
    dns::DnsServerRegistry::global().insert(server->tag(), server);
}

std::vector<uint8_t> dns_query(std::string_view name, uint16_t type) {
    // The Result is unwrapped unchecked, so callers must pass a name that can be encoded.
    return dns::build_dns_query(name, type).value();
}

TargetAddr addr(std::string_view text) { return TargetAddr::parse(text).value(); }

}  // namespace korvane::proxy::routetest
