/*
 * Serves SOCKS5 and HTTP proxy clients from one TCP port. The accept callback notes the time,
 * takes the router and spawns one coroutine per connection, which peeks at the first byte and
 * passes the still complete stream to the SOCKS5 or the HTTP branch. The branch runs its handshake
 * under a time limit, then gives the client stream and the parsed target to the router. Errors
 * come back as results and are logged at the end of the connection's coroutine, so a failing
 * client does not end the accept loop.
 */
#include "proxy/inbound/mix.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/inbound/listener.hpp"
#include "proxy/inbound/socks5.hpp"
#include "proxy/prefixed_stream.hpp"
#include "proxy/router/route_relay.hpp"
#include "proxy/timeout.hpp"
#include "utils/duration_text.hpp"
#include "utils/log_span.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
namespace ip = asio::ip;
using asio::awaitable;
using log::Level;

namespace {

constexpr std::string_view kLog = "korvane::proxy::inbound::mix";

// The first byte, left in the receive queue; 0 when the client closed without sending.
awaitable<Result<uint8_t>> peek_first_byte(ip::tcp::socket& socket) {
    std::array<uint8_t, 1> byte{};
    // message_peek copies the byte without consuming it, so the handshake chosen afterwards still
    // reads the stream from its very start.
    auto [ec, n] = co_await socket.async_receive(asio::buffer(byte), ip::tcp::socket::message_peek,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return uint8_t{0};
    if (ec) co_return io_error(ec);
    co_return n == 0 ? uint8_t{0} : byte[0];
}

void log_handler_error(const Error& e) { KLOG_ERROR(kLog, "Mix handler error: {}", e.report()); }

// The relay may outlive the handler: its error is logged as the handler's own would be.
std::function<void(const Error&)> report_routing_error(std::string_view what) {
    // `what` is captured as a view and turned into a string only when an error arrives, perhaps
    // after the handler is gone. Callers must therefore pass text that outlives the relay; both
    // pass literals.
    return [what](const Error& e) { log_handler_error(e.context(std::string(what))); };
}

awaitable<Result<void>> socks5_branch(ProxyStream stream, const std::string& tag, SharedUsers users,
                                      std::chrono::steady_clock::time_point accepted, std::chrono::seconds limit,
                                      SocketAddr client_addr, std::optional<SocketAddr> local_addr,
                                      RouterPtr router) {
    // Two layers come back: the outer one is empty when the limit ran out, the inner one holds the
    // handshake's own error. They must be tested in that order before the value is used.
    auto r = co_await with_timeout(socks5_server_handshake(std::move(stream), std::move(users), client_addr, local_addr),
                                   limit);
    if (!r) co_return Error("Mix (SOCKS5) handshake timeout");
    if (!*r) co_return std::move(*r).error().context("Mix (SOCKS5) error");
    if (auto* c = std::get_if<Socks5Connect>(&r->value())) {
        auto span = socks5_connect_span(tag, client_addr);
        KLOG_SPAN(span.get(), Level::Info, kLog, "Mix (SOCKS5) parsed dst: {} cost {}", c->target,
                  format_duration(std::chrono::steady_clock::now() - accepted));
        co_await route_and_hand_over(std::move(router), std::move(c->stream), tag, c->target, span,
                                     report_routing_error("Routing stream error"));
        co_return Result<void>{};
    }
    auto& udp = std::get<Socks5UdpAssociate>(r->value());
    KLOG_INFO(kLog, "Mix (SOCKS5) UDP ASSOCIATE from {}. Routing packets...", client_addr);
    // Awaited here, so the handler stays until the UDP relay returns. The limit that bounded the
    // handshake is passed on to the relay too.
    co_await socks5_udp_relay(std::move(udp.stream), tag, limit, udp.client_addr, std::move(router),
                              std::move(udp.udp_socket));
    co_return Result<void>{};
}

awaitable<Result<void>> http_branch(ProxyStream stream, const std::string& tag, SharedUsers users,
                                    std::chrono::steady_clock::time_point accepted, std::chrono::seconds limit,
                                    RouterPtr router) {
    auto r = co_await with_timeout(http_proxy_handshake(std::move(stream), std::move(users)), limit);
    if (!r) co_return Error("Mix (HTTP) handshake timeout");
    if (!*r) co_return std::move(*r).error().context("Mix (HTTP) error");
    // A handshake may succeed and leave nothing to route; the connection then ends without an
    // error being logged.
    if (!r->value()) co_return Result<void>{};
    auto& done = *r->value();
    KLOG_INFO(kLog, "Mix (HTTP) parsed dst: {} cost: {}", done.target,
              format_duration(std::chrono::steady_clock::now() - accepted));
    // The bytes to replay go in front of the stream, so the relay gets them before anything new
    // from the client.
    ProxyStream client = std::make_unique<PrefixedStream>(std::move(done.stream), std::move(done.replay));
    co_await route_and_hand_over(std::move(router), std::move(client), tag, std::move(done.target), nullptr,
                                 report_routing_error("Routing error"));
    co_return Result<void>{};
}

awaitable<Result<void>> serve_connection(AcceptedConnection c, const std::string& tag, SharedUsers users,
                                         std::chrono::steady_clock::time_point accepted, std::chrono::seconds limit,
                                         RouterPtr router) {
    // The limit applies to this peek and again to the handshake, not to their sum: with 30
    // seconds, a client may take almost 30 to send its first byte and almost 30 more to finish the
    // handshake.
    auto first = co_await with_timeout(peek_first_byte(c.socket), limit);
    if (!first) co_return Error(fmt::format("Mix peek timeout after {}s", limit.count()));
    KV_CO_TRY_ASSIGN(uint8_t byte, std::move(*first));
    auto stream = TcpStream::make(std::move(c.socket));
    // 0x05 is the version byte that opens a SOCKS5 greeting. Everything else is treated as HTTP:
    // the 'G' (0x47) of a GET, and also the 0 that stands for a client that closed without
    // sending.
    if (byte == 0x05)
        co_return co_await socks5_branch(std::move(stream), tag, std::move(users), accepted, limit, c.client_addr,
                                         c.local_addr, std::move(router));
    co_return co_await http_branch(std::move(stream), tag, std::move(users), accepted, limit, std::move(router));
}

// Owns `tag` by value because it runs detached: the functions it awaits take the string by
// reference, and this frame keeps it alive for them.
awaitable<void> handle_connection(AcceptedConnection c, std::string tag, SharedUsers users,
                                  std::chrono::steady_clock::time_point accepted, std::chrono::seconds limit,
                                  RouterPtr router) {
    auto r = co_await serve_connection(std::move(c), tag, std::move(users), accepted, limit, std::move(router));
    if (!r) log_handler_error(r.error());
}

}  // namespace

Result<InboundPtr> MixInbound::create(std::string tag, const config::InboundConfig& cfg) {
    KV_TRY_ASSIGN(InboundSettings settings, inbound_settings(cfg));
    return InboundPtr(std::make_shared<MixInbound>(std::move(tag), std::move(settings)));
}

awaitable<Result<void>> MixInbound::run() {
    co_return co_await serve_listener(settings_, kLog, "Mix Inbound listening on {}", [this](AcceptedConnection c) {
        // Taken before the first byte is awaited, so the cost logged later includes the client's
        // own delay and the handshake.
        auto accepted = std::chrono::steady_clock::now();
        auto router = get_router();
        KLOG_INFO(kLog, "Accepted proxy request from: {}", c.client_addr);
        // Fetched before `c` is moved from. Spawning on the socket's executor keeps the handler on
        // the connection's own strand.
        auto ex = c.socket.get_executor();
        asio::co_spawn(ex,
                       handle_connection(std::move(c), tag_, settings_.users, accepted, settings_.idle_timeout,
                                         std::move(router)),
                       asio::detached);
    });
}

}  // namespace korvane::proxy
