#include "proxy/router/route_relay.hpp"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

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

enum class Closer { Api, Stop };

std::string since(std::chrono::steady_clock::time_point t) {
    return format_duration(std::chrono::steady_clock::now() - t);
}

// Whichever of the present close reasons comes first.
awaitable<Closer> first_close(std::optional<CancelSignal> close, NotifierPtr stop) {
    using namespace asio::experimental::awaitable_operators;
    if (close && stop) {
        auto r = co_await (close->wait() || stop->wait());
        co_return r.index() == 0 ? Closer::Api : Closer::Stop;
    }
    if (close) {
        co_await close->wait();
        co_return Closer::Api;
    }
    co_await stop->wait();
    co_return Closer::Stop;
}

}  // namespace

awaitable<Result<Counts>> relay_with_pool_fallback(AsyncStream& client, AsyncStream& outbound_side, Outbound& outbound,
                                                   const TargetAddr& target,
                                                   std::chrono::steady_clock::time_point connect_instant,
                                                   const log::LiveSpan* span) {
    auto r = co_await relay_bidirectional(client, outbound_side);
    if (!r && outbound.is_pool()) {
        // Nothing asks for a retry over a fresh stream: bytes may already have gone through, and
        // replaying them is not transparent to the client.
        KLOG_SPAN(span, log::Level::Debug, kLog, "pool stream failed, fallback to origin stream, {}",
                  r.error().message());
    }
    co_return r;
}

awaitable<Result<void>> route_and_relay(const Router& router, ProxyStream client, std::string inbound_tag,
                                        TargetAddr target, NotifierPtr stop, log::SpanPtr span) {
    using namespace asio::experimental::awaitable_operators;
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

    auto relay = relay_with_pool_fallback(*streams.client, *streams.outbound, *decision.outbound, decision.target,
                                          connect_instant, span.get());
    Result<Counts> outcome = Counts{0, 0};
    if (!streams.close_handle && !stop) {
        outcome = co_await std::move(relay);
    } else {
        auto r = co_await (std::move(relay) || first_close(streams.close_handle, stop));
        if (r.index() == 0) {
            outcome = std::move(std::get<0>(r));
        } else {
            KLOG_SPAN(span.get(), log::Level::Info, kLog, "{}",
                      std::get<1>(r) == Closer::Api ? "Connection closed by API" : "Connection closed by stop signal");
        }
    }
    // Dropping the wrapped streams ends the connection's record.
    streams = TrackedStreams{};
    stop.reset();

    if (!outcome) {
        co_return Error(fmt::format("Stream error: {}, cost: {}", outcome.error().message(), since(connect_instant)));
    }
    KLOG_SPAN(span.get(), log::Level::Info, kLog, "Stream closed. Upload: {} Download: {}, cost: {}",
              format_byte_size(outcome->first), format_byte_size(outcome->second), since(connect_instant));
    co_return Result<void>{};
}

awaitable<Result<void>> route_and_relay_entry(const Router& router, ProxyStream client, std::string inbound_tag,
                                              TargetAddr target, log::SpanPtr span) {
    co_return co_await route_and_relay(router, std::move(client), std::move(inbound_tag), std::move(target), nullptr,
                                       std::move(span));
}

}  // namespace korvane::proxy
