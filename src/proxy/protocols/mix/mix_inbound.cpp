/*
 * Serves two proxy protocols on one port by looking at the first byte of each connection without
 * consuming it. run() spawns a task per accepted socket; mix_connection_phase peeks, then gives
 * the untouched stream to the SOCKS5 or the HTTP handler along with this inbound's log texts.
 * Because the byte stays in the receive queue, the chosen handler reads its handshake from the
 * start. A connection's work is split into phases: the first coroutine returns the next one
 * instead of always running it itself.
 */
#include "proxy/protocols/mix/mix_inbound.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net.hpp"
#include "proxy/protocols/socks5/socks5_inbound.hpp"
#include "proxy/router/router.hpp"
#include "proxy/timeout.hpp"
#include "utils/log_span.hpp"
#include "utils/log_task_end.hpp"
#include "utils/phases.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace ip = asio::ip;
using asio::awaitable;

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound::mix";
constexpr std::string_view kHandlerError = "Mix handler error";

// Every failure of either branch is one "Mix handler error: {}" line that names the branch.
constexpr HandlerWords kMixSocks5Words{
    .log_target = kLog,
    .parsed = "Mix (SOCKS5) parsed dst",
    .handshake_timeout = "Mix (SOCKS5) handshake timeout",
    .handshake_failure = {.line = kHandlerError, .context = "Mix (SOCKS5) error", .with_causes = true},
    .routing_failure = {.line = kHandlerError, .context = "Routing stream error", .with_causes = true},
    .protocol = "Mix (SOCKS5)",
};
constexpr HandlerWords kMixHttpWords{
    .log_target = kLog,
    .parsed = "Mix (HTTP) parsed dst",
    .handshake_timeout = "Mix (HTTP) handshake timeout",
    .handshake_failure = {.line = kHandlerError, .context = "Mix (HTTP) error", .with_causes = true},
    .routing_failure = {.line = kHandlerError, .context = "Routing error", .with_causes = true},
};

// The first byte, left in the receive queue; 0 when the client closed without sending. Not Asio's
// peek: one that finds the end has Asio wait for the socket's next read, and readiness that came
// with that end does not come again, so the HTTP branch's read of the end would wait for its limit.
awaitable<Result<uint8_t>> peek_first_byte(ip::tcp::socket& socket) {
    // Errors come back as values in the tuple, so a failed wait becomes a Result and does not
    // throw.
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    // The first round peeks at once, since the client's data may already be there; waiting comes
    // only after a peek that found nothing.
    bool wait_first = false;
    for (;;) {
        if (wait_first) {
            auto [ec] = co_await socket.async_wait(ip::tcp::socket::wait_read, kTuple);
            if (ec) co_return io_error(ec);
        }
        uint8_t byte = 0;
        auto r = platform::peek_stream(socket.native_handle(), &byte, 1);
        // A closed connection and a real zero byte both give 0. Neither is 0x05, so both go to the
        // HTTP handler, which reads the stream itself and meets the end or the bad byte there.
        if (r.n >= 0) co_return r.n == 0 ? uint8_t{0} : byte;
        boost::system::error_code ec(r.error, boost::system::system_category());
        if (r.error != EINTR && !would_block(ec)) co_return io_error(ec);
        // An interrupted call is repeated at once, while an empty queue needs a wait for
        // readability first; without that wait the loop would spin.
        wait_first = r.error != EINTR;
    }
}

// Used for the timeout and for a socket error alike, as neither has a branch to name yet.
void log_peek_failure(const Error& e) { KLOG_ERROR(kLog, "{}: {}", kHandlerError, log::report(e)); }

}  // namespace

awaitable<awaitable<void>> mix_connection_phase(AcceptedConnection c, std::string tag, SharedUsers users,
                                                std::chrono::steady_clock::time_point accepted,
                                                std::chrono::seconds idle_timeout, RouterPtr router) {
    // The peek borrows c.socket by reference, so c must stay whole in this frame until the peek is
    // over. The handshake that follows gets its own full limit: with 30 seconds, a client may take
    // up to 30 for the first byte and 30 more for the rest.
    auto first = co_await with_timeout(peek_first_byte(c.socket), idle_timeout);
    if (!first) {
        log_peek_failure(Error(ErrorKind::timeout, fmt::format("Mix peek timeout after {}s", idle_timeout.count())));
        co_return nothing_left();
    }
    if (!*first) {
        log_peek_failure(first->error());
        co_return nothing_left();
    }
    auto stream = TcpStream::make(std::move(c.socket), std::move(c.lease));
    // A SOCKS5 greeting opens with its version number, 5. Everything else is tried as HTTP:
    // "CONNECT" starts with 0x43 and "GET" with 0x47, and a byte that fits neither protocol fails
    // in the HTTP handshake.
    if (first->value() == 0x05) {
        auto rest = co_await socks5_connection_phase(std::move(stream), std::move(tag), std::move(users), accepted,
                                                     idle_timeout, idle_timeout, c.client_addr, c.local_addr,
                                                     std::move(router), kMixSocks5Words);
        // The remaining work is returned without being awaited, so this frame, with what is left
        // of c, can end before it runs. The HTTP branch differs: it is awaited to its end here and
        // leaves no further phase.
        co_return rest;
    }
    // The HTTP branch opens no span of its own: its lines are the mixed inbound's, not the HTTP inbound's.
    co_await serve_http_connection(std::move(stream), std::move(router), std::move(tag), std::move(users), accepted,
                                   idle_timeout, nullptr, kMixHttpWords, proxy_login_gate(c.client_addr, c.local_addr),
                                   c.local_addr);
    co_return nothing_left();
}

Result<InboundPtr> MixInbound::create(std::string tag, const config::InboundConfig& cfg) {
    KV_TRY_ASSIGN(InboundSettings settings, inbound_settings("mix", cfg));
    return InboundPtr(std::make_shared<MixInbound>(std::move(tag), std::move(settings)));
}

// Each connection gets its own router pointer, start time and copy of the tag, all taken at
// accept, so the parsing cost logged later includes the wait for the first byte.
awaitable<Result<void>> MixInbound::run() {
    auto on_accept = [this](AcceptedConnection c) {
        auto accepted = std::chrono::steady_clock::now();
        auto router = get_router();
        KLOG_INFO(kLog, "Accepted proxy request from: {}", c.client_addr);
        // The executor must be read before c is moved into the coroutine's arguments.
        auto ex = c.socket.get_executor();
        asio::co_spawn(ex,
                       in_phases(mix_connection_phase(std::move(c), tag_, settings_.users, accepted,
                                                      settings_.idle_timeout, std::move(router))),
                       LogTaskEnd{kLog, "connection"});
    };
    const ListenerOptions options{.system_proxy_kind = SystemProxyKind::Mixed};
    co_return co_await serve_listener(settings_, kLog, "Mix Inbound listening on {}", on_accept, options);
}

}  // namespace korvane::proxy
