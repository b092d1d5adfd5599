/*
 * Takes an accepted HTTP proxy connection through its handshake and on to the router. The listener
 * callback in run() spawns one independent serve_http_connection task per socket. That coroutine
 * bounds the handshake with a time limit, wraps the stream so that the bytes due to the
 * destination come out first, and hands it to the relay. The texts of its log lines arrive as
 * HandlerWords, so another inbound can run the same coroutine under its own name.
 */
#include "proxy/protocols/http/http_inbound.hpp"

#include <boost/asio/co_spawn.hpp>

#include "proxy/inbound/listener.hpp"
#include "proxy/prefixed_stream.hpp"
#include "proxy/protocols/http/one_request_stream.hpp"
#include "proxy/router/route_relay.hpp"
#include "proxy/timeout.hpp"
#include "utils/duration_text.hpp"
#include "utils/log_span.hpp"
#include "utils/log_task_end.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using log::Level;

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound::http";

constexpr HandlerWords kHttpWords{
    .log_target = kLog,
    .parsed = "Parsed dst",
    .handshake_timeout = "HTTP handshake timeout",
    .handshake_failure = {.line = "HTTP Inbound error"},
    .routing_failure = {.line = "Routing error"},
};

}  // namespace

std::shared_ptr<log::LiveSpan> http_connection_span(const SocketAddr& client_addr) {
    return std::make_shared<log::LiveSpan>(
        "http", std::initializer_list<log::LiveSpan::Declared>{{"s", client_addr.to_string()}});
}

awaitable<void> serve_http_connection(ProxyStream stream, RouterPtr router, std::string tag, SharedUsers users,
                                      std::chrono::steady_clock::time_point accepted,
                                      std::chrono::seconds handshake_limit, log::SpanPtr span, HandlerWords words,
                                      net::LoginGate gate, std::optional<SocketAddr> arrived_at) {
    // The head must arrive whole and in time: a silent or endless client holds nothing for long.
    auto r = co_await with_timeout(http_proxy_handshake(std::move(stream), std::move(users), gate, arrived_at),
                                   handshake_limit);
    // The result has three layers, peeled in this order: no outer value means the time limit
    // passed, an error means the handshake refused the request, and an empty optional means the
    // client left early.
    if (!r) {
        KLOG_SPAN(span.get(), Level::Error, words.log_target, "{}: {}", words.handshake_failure.line,
                  words.handshake_timeout);
        co_return;
    }
    if (!*r) {
        log_connection_failure(span.get(), words, words.handshake_failure, std::move(*r).error());
        co_return;
    }
    // A client that closes before a complete head is no failure, so this exit writes no log line.
    if (!r->value()) co_return;
    // A reference into r, whose members are moved out one by one below; r stays in this frame
    // until the hand-over returns.
    auto& done = *r->value();
    KLOG_SPAN(span.get(), Level::Info, words.log_target, "{}: {} cost: {}", words.parsed, done.target,
              format_duration(std::chrono::steady_clock::now() - accepted));
    // Only a plain request has a body end, and it gets the wrapper that stops after one request. A
    // CONNECT tunnel only needs the replay bytes put in front of its stream.
    ProxyStream client = done.body ? ProxyStream(std::make_unique<OneRequestStream>(std::move(done.stream),
                                                                                    std::move(done.replay), *done.body))
                                   : std::make_unique<PrefixedStream>(std::move(done.stream), std::move(done.replay));
    // The relay may outlive this task: its failure is logged as this handler's own would be.
    auto report = [span, words](const Error& e) {
        log_connection_failure(span.get(), words, words.routing_failure, e);
    };
    co_await route_and_hand_over(std::move(router), std::move(client), std::move(tag), std::move(done.target), span,
                                 report);
}

Result<InboundPtr> HttpInbound::create(std::string tag, const config::InboundConfig& cfg) {
    KV_TRY_ASSIGN(InboundSettings settings, inbound_settings("http", cfg));
    return InboundPtr(std::make_shared<HttpInbound>(std::move(tag), std::move(settings)));
}

awaitable<Result<void>> HttpInbound::run() {
    // The spawned task takes the tag and the users by value, so it does not reach back into this
    // object once it has started.
    auto on_accept = [this](AcceptedConnection c) {
        KLOG_INFO(kLog, "Accepted request from {}", c.client_addr);
        auto accepted = std::chrono::steady_clock::now();
        auto router = get_router();
        auto span = http_connection_span(c.client_addr);
        // Read before the call below moves the socket away: the order in which arguments are
        // evaluated is not fixed.
        auto ex = c.socket.get_executor();
        asio::co_spawn(ex,
                       serve_http_connection(TcpStream::make(std::move(c.socket), std::move(c.lease)),
                                             std::move(router), tag_, settings_.users, accepted,
                                             settings_.idle_timeout, std::move(span), kHttpWords,
                                             proxy_login_gate(c.client_addr, c.local_addr), c.local_addr),
                       LogTaskEnd{kLog, "connection"});
    };
    const ListenerOptions options{};
    co_return co_await serve_listener(settings_, kLog, "HTTP Inbound listening on {}", on_accept, options);
}

}  // namespace korvane::proxy
