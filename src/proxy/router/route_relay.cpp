#include "proxy/router/route_relay.hpp"

#include <array>
#include <atomic>
#include <optional>

#include "proxy/live_relays.hpp"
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

void note_pool_failure(const Result<Counts>& r, Outbound& outbound, const log::LiveSpan* span) {
    if (!r && outbound.is_pool()) {
        // Nothing asks for a retry over a fresh stream: bytes may already have gone through, and
        // replaying them is not transparent to the client.
        KLOG_SPAN(span, log::Level::Debug, kLog, "pool stream failed, fallback to origin stream, {}",
                  r.error().message());
    }
}

// What to check, for an error that says the proxy server ended the connection unanswered.
std::optional<std::string> unanswered_hint(const Error& e, const Outbound& outbound) {
    if (!e.is(ErrorKind::unanswered)) return std::nullopt;
    return outbound.unanswered_hint();
}

// A routed connection whose outbound has connected, registered for tracking.
struct Connected {
    TrackedStreams streams;
    OutboundPtr outbound;
    std::chrono::steady_clock::time_point connect_instant;
    std::shared_ptr<const void> fake_address_hold;
};

awaitable<Result<Connected>> route_and_connect(const Router& router, ProxyStream client, std::string inbound_tag,
                                               TargetAddr target, log::SpanPtr span) {
    RouteContext context{inbound_tag, NetworkType::Tcp, target, std::nullopt, span.get()};
    RouteDecision decision = co_await router.select_outbound(std::move(context));
    const auto connect_instant = std::chrono::steady_clock::now();

    auto connected = co_await decision.outbound->connect(decision.target);
    if (!connected) {
        // The client may already have been told the connection stands (a SOCKS5 or HTTP CONNECT
        // answer, a TUN handshake): a clean end would pass for an empty answer.
        client->close_with_reset();
        // The causes stay causes: a report of this error shows each once, on lines of its own.
        const Error& e = connected.error();
        std::vector<std::string> causes = e.causes();
        if (auto hint = unanswered_hint(e, *decision.outbound)) causes.push_back(std::move(*hint));
        co_return Error(fmt::format("Failed to connect: {}, cost {}", e.message(), since(connect_instant)),
                        std::move(causes))
            .with_kind(e.kind());
    }

    TrackedStreams streams =
        track_tcp_connection(std::move(client), std::move(connected).value(), inbound_tag, *decision.outbound,
                             decision.matched_rule_index, decision.named_target, target, decision.is_fakeip);
    KLOG_SPAN(span.get(), log::Level::Info, kLog, "build stream cost {}", since(connect_instant));
    co_return Connected{std::move(streams), std::move(decision.outbound), connect_instant,
                        std::move(decision.fake_address_hold)};
}

// What a relaying connection keeps: its streams, and the hooks through which the control API's
// close handle and the stop notification end it. They end the relay rather than racing tasks
// against it, so an idle connection holds no more than this and the relay itself.
class RelayTail {
public:
    RelayTail(Connected c, NotifierPtr stop, log::SpanPtr span)
        : c_(std::move(c)), stop_(std::move(stop)), span_(std::move(span)) {
        if (c_.streams.close_handle) on_close_ = c_.streams.close_handle->on_fire([this] { close_by(Api); });
        if (stop_) on_stop_ = stop_->on_notify([this] { close_by(Stop); });
        live_ = LiveRelays::add(relay_stop_);
    }
    RelayTail(const RelayTail&) = delete;
    RelayTail& operator=(const RelayTail&) = delete;

    AsyncStream& client() { return *c_.streams.client; }
    AsyncStream& outbound_side() { return *c_.streams.outbound; }
    const std::shared_ptr<RelayStop>& relay_stop() const { return relay_stop_; }

    awaitable<Result<Counts>> relay_outbound() {
        return proxy::relay_outbound(client(), outbound_side(), *c_.outbound, span_.get(), relay_stop_);
    }
    // relay_outbound with nobody waiting, when both sides are plain sockets.
    bool relay_detached(std::function<void(Result<Counts>)> done) {
        return proxy::relay_detached(client(), outbound_side(), relay_stop_,
                                     [this, done = std::move(done)](Result<Counts> outcome) {
                                         note_pool_failure(outcome, *c_.outbound, span_.get());
                                         done(std::move(outcome));
                                     });
    }

    // The connection's end, once the relay has answered: what route_and_relay answers.
    Result<void> conclude(Result<Counts> outcome) {
        on_close_ = {};
        on_stop_ = {};
        // Counts of a relay that ended on its own before the hook stopped it stand.
        int by = closer_.load();
        if (by == None && live_.cut()) by = Stop;
        if (by != None && !outcome) {
            KLOG_SPAN(span_.get(), log::Level::Info, kLog, "{}",
                      by == Api ? "Connection closed by API" : "Connection closed by stop signal");
            outcome = Counts{0, 0};
            // A stop cuts what may still be moving: a Fin would pass a cut transfer off as whole.
            if (by == Stop) {
                client().close_with_reset();
                outbound_side().close_with_reset();
            }
        }
        // Dropping the wrapped streams ends the connection's record.
        c_.streams = TrackedStreams{};
        live_ = {};
        stop_.reset();

        if (!outcome) {
            Error stream_error(fmt::format("Stream error: {}, cost: {}", outcome.error().message(), since(c_.connect_instant)));
            if (auto hint = unanswered_hint(outcome.error(), *c_.outbound)) stream_error = Error(stream_error.message(), {*hint});
            return stream_error;
        }
        KLOG_SPAN(span_.get(), log::Level::Info, kLog, "Stream closed. Upload: {} Download: {}, cost: {}",
                  format_byte_size(outcome->first), format_byte_size(outcome->second), since(c_.connect_instant));
        // A server that took a request and ended without a byte of answer most likely refused
        // the secret: some protocols' servers say nothing else.
        if (outcome->first > 0 && outcome->second == 0) {
            if (auto hint = c_.outbound->unanswered_hint()) return Error(std::move(*hint));
        }
        return Result<void>{};
    }

private:
    enum Closer : int { None, Api, Stop };

    void close_by(Closer by) {
        int none = None;
        if (closer_.compare_exchange_strong(none, by)) relay_stop_->stop();
    }

    Connected c_;
    NotifierPtr stop_;
    log::SpanPtr span_;
    std::atomic<int> closer_{None};
    std::shared_ptr<RelayStop> relay_stop_ = std::make_shared<RelayStop>();
    CancelSignal::Subscription on_close_, on_stop_;
    LiveRelays::Registration live_;  // let go once the streams are gone
};

// What the client's stream already holds in memory (a CONNECT's early data, the request of a
// plain HTTP forward) goes out before the relay starts, in the relay's own steps, through the counting
// layers: a plain socket is left, which the relay drives by handlers. Only towards a plain
// socket: then the writes never wait on anything but that socket.
awaitable<Result<uint64_t>> send_buffered(AsyncStream& client, AsyncStream& outbound_side) {
    DirectPath path;
    if (client.buffered() == 0 || !outbound_side.direct_path(path)) co_return uint64_t{0};
    auto buf = std::make_unique<std::array<uint8_t, kRelayBuffer>>();
    uint64_t sent = 0;
    while (client.buffered() > 0) {
        KV_CO_TRY_ASSIGN(size_t n, co_await client.read_some(asio::buffer(*buf)));
        if (n == 0) break;
        KV_CO_TRY(co_await write_all(outbound_side, asio::buffer(buf->data(), n)));
        sent += n;
    }
    co_return sent;
}

// Apart from the routing, so that an idle connection keeps only this frame while it relays.
awaitable<Result<void>> relay_connected(awaitable<Result<Connected>> connecting, NotifierPtr stop,
                                        log::SpanPtr span) {
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::move(connected).error();
    RelayTail tail(std::move(connected).value(), std::move(stop), std::move(span));
    auto outcome = co_await tail.relay_outbound();
    co_return tail.conclude(std::move(outcome));
}

}  // namespace

awaitable<Result<Counts>> relay_outbound(AsyncStream& client, AsyncStream& outbound_side, Outbound& outbound,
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

awaitable<void> route_and_hand_over(RouterPtr router, ProxyStream client, std::string inbound_tag, TargetAddr target,
                                    log::SpanPtr span, std::function<void(const Error&)> report, NotifierPtr stop) {
    auto connected = co_await route_and_connect(*router, std::move(client), std::move(inbound_tag), std::move(target), span);
    if (!connected) {
        report(connected.error());
        co_return;
    }
    auto tail = std::make_shared<RelayTail>(std::move(connected).value(), std::move(stop), std::move(span));
    auto sent = co_await send_buffered(tail->client(), tail->outbound_side());
    auto done = [tail, report, before = sent ? *sent : 0](Result<Counts> outcome) {
        if (outcome) outcome->first += before;
        if (auto r = tail->conclude(std::move(outcome)); !r) report(r.error());
    };
    if (!sent) {
        done(std::move(sent).error());
        co_return;
    }
    if (tail->relay_detached(done)) co_return;
    done(co_await tail->relay_outbound());
}

}  // namespace korvane::proxy
