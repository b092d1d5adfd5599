#include "proxy/router/route_relay.hpp"

#include <atomic>
#include <optional>

#include "proxy/relay.hpp"
#include "proxy/router/counting.hpp"
#include "utils/byte_size_text.hpp"
#include "utils/duration_text.hpp"
#include "utils/log.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using Counts = std::pair<uint64_t, uint64_t>;

namespace {

constexpr std::string_view kLog = "korvane::proxy::router";

std::string since(std::chrono::steady_clock::time_point t) {
    return format_duration(std::chrono::steady_clock::now() - t);
}

}  // namespace

namespace {

void note_pool_failure(const Result<Counts>& r, Outbound& outbound, const log::LiveSpan* span) {
    if (!r && outbound.is_pool()) {
        // Nothing asks for a retry over a fresh stream: bytes may already have gone through, and
        // replaying them is not transparent to the client.
        KLOG_SPAN(span, log::Level::Debug, kLog, "pool stream failed, fallback to origin stream, {}",
                  r.error().message());
    }
}

// A routed connection whose outbound has connected, registered for tracking.
struct Connected {
    TrackedStreams streams;
    OutboundPtr outbound;
    std::chrono::steady_clock::time_point connect_instant;
};

awaitable<Result<Connected>> route_and_connect(const Router& router, ProxyStream client, std::string inbound_tag,
                                               TargetAddr target, log::SpanPtr span) {
    RouteDecision decision =
        co_await router.select_outbound(RouteContext{inbound_tag, NetworkType::Tcp, target, std::nullopt, span.get()});
    const auto connect_instant = std::chrono::steady_clock::now();

    auto connected = co_await decision.outbound->connect(decision.target);
    if (!connected) {
        co_return Error(fmt::format("Failed to connect: {}, cost {}", connected.error().report(), since(connect_instant)));
    }

    TrackedStreams streams =
        track_tcp_connection(std::move(client), std::move(connected).value(), inbound_tag, *decision.outbound,
                             decision.matched_rule_index, decision.named_target, target, decision.is_fakeip);
    KLOG_SPAN(span.get(), log::Level::Info, kLog, "build stream cost {}", since(connect_instant));
    co_return Connected{std::move(streams), std::move(decision.outbound), connect_instant};
}

// Apart from the routing, so that an idle connection keeps only this frame while it relays.
awaitable<Result<void>> relay_connected(awaitable<Result<Connected>> connecting, NotifierPtr stop,
                                        log::SpanPtr span) {
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::move(connected).error();
    Connected& c = *connected;

    // The close handle and the stop notification end the relay through hooks rather than racing
    // tasks against it: an idle connection then holds no more than the relay itself.
    enum Closer : int { None, Api, Stop };
    std::atomic<int> closer{None};
    auto relay_stop = std::make_shared<RelayStop>();
    auto close_by = [&closer, relay_stop](Closer by) {
        int none = None;
        if (closer.compare_exchange_strong(none, by)) relay_stop->stop();
    };
    CancelSignal::Subscription on_close, on_stop;
    if (c.streams.close_handle) on_close = c.streams.close_handle->on_fire([&close_by] { close_by(Api); });
    if (stop) on_stop = stop->on_notify([&close_by] { close_by(Stop); });

    Result<Counts> outcome = co_await relay_bidirectional(*c.streams.client, *c.streams.outbound, relay_stop);
    note_pool_failure(outcome, *c.outbound, span.get());
    on_close = {};
    on_stop = {};
    // Counts of a relay that ended on its own before the hook stopped it stand.
    if (int by = closer.load(); by != None && !outcome) {
        KLOG_SPAN(span.get(), log::Level::Info, kLog, "{}",
                  by == Api ? "Connection closed by API" : "Connection closed by stop signal");
        outcome = Counts{0, 0};
    }
    // Dropping the wrapped streams ends the connection's record.
    c.streams = TrackedStreams{};
    stop.reset();

    if (!outcome) {
        co_return Error(fmt::format("Stream error: {}, cost: {}", outcome.error().message(), since(c.connect_instant)));
    }
    KLOG_SPAN(span.get(), log::Level::Info, kLog, "Stream closed. Upload: {} Download: {}, cost: {}",
              format_byte_size(outcome->first), format_byte_size(outcome->second), since(c.connect_instant));
    co_return Result<void>{};
}

}  // namespace

awaitable<Result<Counts>> relay_with_pool_fallback(AsyncStream& client, AsyncStream& outbound_side, Outbound& outbound,
                                                   const TargetAddr& target,
                                                   std::chrono::steady_clock::time_point connect_instant,
                                                   const log::LiveSpan* span, std::shared_ptr<RelayStop> stop) {
    auto r = co_await relay_bidirectional(client, outbound_side, std::move(stop));
    note_pool_failure(r, outbound, span);
    co_return r;
}

// Not coroutines themselves: the routing's frame is gone once it has connected.
awaitable<Result<void>> route_and_relay(const Router& router, ProxyStream client, std::string inbound_tag,
                                        TargetAddr target, NotifierPtr stop, log::SpanPtr span) {
    auto connecting = route_and_connect(router, std::move(client), std::move(inbound_tag), std::move(target), span);
    return relay_connected(std::move(connecting), std::move(stop), std::move(span));
}

awaitable<Result<void>> route_and_relay_entry(const Router& router, ProxyStream client, std::string inbound_tag,
                                              TargetAddr target, log::SpanPtr span) {
    return route_and_relay(router, std::move(client), std::move(inbound_tag), std::move(target), nullptr,
                           std::move(span));
}

}  // namespace korvane::proxy
