/*
 * Serves HTTP proxy clients: the shared listener loop hands over accepted connections, and a
 * detached coroutine takes each one on from there. The coroutine runs the handshake under a time
 * limit, then passes the client stream and the parsed target on to routing. A failed handshake or
 * route is logged in that connection's span and ends that connection alone.
 */
#include "proxy/inbound/http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxy/inbound/listener.hpp"
#include "proxy/prefixed_stream.hpp"
#include "proxy/router/route_relay.hpp"
#include "proxy/timeout.hpp"
#include "utils/duration_text.hpp"
#include "utils/log_span.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using log::Level;

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound::http";

awaitable<void> handle_connection(ProxyStream stream, RouterPtr router, std::string tag, SharedUsers users,
                                  std::chrono::steady_clock::time_point accepted, std::chrono::seconds limit,
                                  log::SpanPtr span) {
    // The head must arrive whole and in time: a silent or endless client holds nothing for long.
    auto r = co_await with_timeout(http_proxy_handshake(std::move(stream), std::move(users)), limit);
    // Results are nested here: an empty outer value means the limit ran out, while an inner error
    // means the handshake itself failed.
    if (!r) {
        KLOG_SPAN(span.get(), Level::Error, kLog, "HTTP Inbound error: {}", "HTTP handshake timeout");
        co_return;
    }
    if (!*r) {
        KLOG_SPAN(span.get(), Level::Error, kLog, "HTTP Inbound error: {}", r->error().message());
        co_return;
    }
    // A handshake can also succeed with no value, which leaves nothing to route.
    if (!r->value()) co_return;
    auto& done = *r->value();
    KLOG_SPAN(span.get(), Level::Info, kLog, "Parsed dst: {} cost: {}", done.target,
              format_duration(std::chrono::steady_clock::now() - accepted));
    // The bytes in `replay` go in front of the stream, so routing reads them before anything
    // further from the client.
    ProxyStream client = std::make_unique<PrefixedStream>(std::move(done.stream), std::move(done.replay));
    auto report = [span](const Error& e) {
        KLOG_SPAN(span.get(), Level::Error, kLog, "Routing error: {}", e.message());
    };
    co_await route_and_hand_over(std::move(router), std::move(client), std::move(tag), std::move(done.target), span,
                                 report);
}

}  // namespace

Result<InboundPtr> HttpInbound::create(std::string tag, const config::InboundConfig& cfg) {
    KV_TRY_ASSIGN(InboundSettings settings, inbound_settings(cfg));
    return InboundPtr(std::make_shared<HttpInbound>(std::move(tag), std::move(settings)));
}

awaitable<Result<void>> HttpInbound::run() {
    co_return co_await serve_listener(settings_, kLog, "HTTP Inbound listening on {}", [this](AcceptedConnection c) {
        KLOG_INFO(kLog, "Accepted request from {}", c.client_addr);
        // Taken before the handshake starts, so the logged cost includes it.
        auto accepted = std::chrono::steady_clock::now();
        auto router = get_router();
        auto span = std::make_shared<log::LiveSpan>(
            "http", std::initializer_list<log::LiveSpan::Declared>{{"s", c.client_addr.to_string()}});
        // Fetched before the socket is moved into the stream below.
        auto ex = c.socket.get_executor();
        // The coroutine takes its parameters by value, so once spawned it needs neither this
        // callback's locals nor the inbound.
        asio::co_spawn(ex,
                       handle_connection(TcpStream::make(std::move(c.socket)), std::move(router), tag_,
                                         settings_.users, accepted, settings_.idle_timeout, std::move(span)),
                       asio::detached);
    });
}

}  // namespace korvane::proxy
