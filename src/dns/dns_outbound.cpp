#include "dns/dns_outbound.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "dns/registry.hpp"
#include "utils/log.hpp"
#include "utils/log_task_end.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;

namespace {

constexpr std::string_view kLog = "korvane::proxy::outbound::dns";
constexpr std::string_view kNoTcp = "DNS Outbound does not support TCP yet";

// How long a flow whose every query is answered waits for another before it ends itself. A stub
// resolver's second query (AAAA after A) may reach the flow just after the first answer left, or
// only once that answer has arrived; the flow still ends far sooner than the UDP idle timeout.
constexpr std::chrono::milliseconds kAnsweredFlowLinger{300};

// What an answer task sends in place of a reply when its query failed: the query counts as done.
const error_code kQueryFailed = asio::error::make_error_code(asio::error::no_recovery);

// What the session shares with its answer tasks. A task that outlives the session finds the
// channel closed and drops its reply.
struct Flow {
    explicit Flow(const asio::any_io_executor& ex) : replies(ex, 1) {}
    asio::experimental::concurrent_channel<void(error_code, UdpPacket)> replies;
    CancelSignal close;
    // Queries handed in, and those whose reply was handed out or that failed (counted by the
    // one receiver).
    std::atomic<uint64_t> queries_in{0};
    uint64_t queries_done = 0;
    // Where the queries come from. Queries it has received but not yet handed in (waiting in the
    // flow's channel) count as open too: a stub resolver sends A and AAAA back to back.
    std::weak_ptr<const UdpSession> inbound;

    // Whether every query received so far is answered: `queries_in` is read before the inbound's
    // count, so a query handed in meanwhile was received before it and keeps the flow open.
    bool all_answered() const {
        const uint64_t in = queries_in.load();
        if (in == 0 || queries_done != in) return false;
        if (auto source = inbound.lock()) {
            if (auto received = source->datagrams_received(); received && *received > in) return false;
        }
        return true;
    }
};

awaitable<void> answer(std::shared_ptr<Flow> flow, dns::DnsServerPtr server, Payload query, TargetAddr local,
                       TargetAddr remote) {
    KLOG_DEBUG(kLog, "send dns query for {}", remote);
    auto reply = co_await server->reject_ipv6_reply(dns::Bytes(query->begin(), query->end()));
    if (!reply.ok()) {
        KLOG_ERROR(kLog, "failed to send dns query: {}", dns::dns_server_failure(*server, reply.error()).one_line());
        UdpPacket none{};
        auto [ec] = co_await flow->replies.async_send(kQueryFailed, std::move(none), asio::as_tuple(asio::use_awaitable));
        (void)ec;
        co_return;
    }
    // The answer comes from where the query went.
    UdpPacket packet{std::move(remote), std::move(local), make_payload(*reply)};
    const error_code no_error;
    auto [ec] = co_await flow->replies.async_send(no_error, std::move(packet), asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

class DnsOutboundSession final : public UdpSession {
public:
    DnsOutboundSession(const asio::any_io_executor& ex, std::string dns)
        : dns_(std::move(dns)), flow_(std::make_shared<Flow>(ex)) {}
    ~DnsOutboundSession() override { flow_->replies.close(); }

    awaitable<Result<size_t>> send_to(Payload payload, const TargetAddr& src, const TargetAddr& dst) override {
        KV_CO_TRY_ASSIGN(auto server, dns::get_dns_server(dns_));
        size_t len = payload->size();
        flow_->queries_in.fetch_add(1);
        asio::co_spawn(co_await asio::this_coro::executor, answer(flow_, std::move(server), std::move(payload), src, dst),
                       LogTaskEnd{kLog, "DNS answer"});
        co_return len;
    }

    // The next reply. Once every query is answered the flow lingers for another one and then
    // ends itself, so that a lookup's flow does not wait for the UDP idle timeout.
    awaitable<Result<UdpPacket>> recv_from() override {
        using namespace asio::experimental::awaitable_operators;
        const Error closed("received closer signal");
        for (;;) {
            std::optional<std::pair<error_code, UdpPacket>> got;
            // A queued reply goes first, also when the close signal has fired meanwhile.
            flow_->replies.try_receive([&](error_code ec, UdpPacket p) { got.emplace(ec, std::move(p)); });
            if (!got) {
                if (flow_->close.is_cancelled()) co_return closed;
                auto receive = flow_->replies.async_receive(asio::as_tuple(asio::use_awaitable));
                if (flow_->all_answered()) {
                    asio::steady_timer linger(co_await asio::this_coro::executor, kAnsweredFlowLinger);
                    auto r = co_await (std::move(receive) || flow_->close.wait() ||
                                       linger.async_wait(asio::as_tuple(asio::use_awaitable)));
                    if (r.index() == 1) co_return closed;
                    if (r.index() == 2) {
                        if (!flow_->all_answered()) continue;
                        flow_->close.cancel();
                        co_return closed;
                    }
                    auto [ec, p] = std::get<0>(std::move(r));
                    got.emplace(ec, std::move(p));
                } else {
                    auto r = co_await (std::move(receive) || flow_->close.wait());
                    if (r.index() == 1) co_return closed;
                    auto [ec, p] = std::get<0>(std::move(r));
                    got.emplace(ec, std::move(p));
                }
            }
            auto& [ec, packet] = *got;
            if (ec && ec != kQueryFailed) co_return closed;  // the channel is gone
            ++flow_->queries_done;
            if (!ec) co_return std::move(packet);
        }
    }
    CancelSignal close_signal() override { return flow_->close; }
    void follow_inbound(std::weak_ptr<const UdpSession> inbound) override { flow_->inbound = std::move(inbound); }

private:
    std::string dns_;
    std::shared_ptr<Flow> flow_;
};

}  // namespace

Result<OutboundPtr> DnsOutbound::create(std::string tag, const config::OutboundConfig& cfg, OutboundRegistry&) {
    if (!cfg.dns) return Error(fmt::format("dns outbound '{}' requires dns", tag));
    OutboundSettings settings = outbound_settings(std::move(tag), cfg);
    settings.bind_interface.reset();
    return OutboundPtr(new DnsOutbound(std::move(settings)));
}

awaitable<Result<std::shared_ptr<UdpSession>>> DnsOutbound::connect_udp(const TargetAddr&) {
    co_return std::shared_ptr<UdpSession>(
        std::make_shared<DnsOutboundSession>(co_await asio::this_coro::executor, *dns()));
}

awaitable<Result<ProxyStream>> DnsOutbound::open_stream() { co_return Error(std::string(kNoTcp)); }

awaitable<Result<ProxyStream>> DnsOutbound::handshake(ProxyStream stream, const TargetAddr&) {
    stream.reset();
    co_return Error(std::string(kNoTcp));
}

}  // namespace korvane::proxy
