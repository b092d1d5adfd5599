#pragma once
// The HTTP proxy: one request head per connection; CONNECT becomes a tunnel, any other method
// is passed on to its destination, which gets that one request and no more of the connection.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "net/login_throttle.hpp"
#include "proxy/codec/http_body.hpp"
#include "proxy/codec/http_head.hpp"
#include "proxy/inbound/handler_words.hpp"
#include "proxy/inbound/settings_inbound.hpp"
#include "proxy/stream.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::log {
class LiveSpan;
}

namespace korvane::proxy {

class Router;
using RouterPtr = std::shared_ptr<Router>;

inline constexpr std::string_view kHttpAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Proxy\"\r\n"
    "Content-Length: 0\r\n\r\n";
inline constexpr std::string_view kHttpTunnelEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
// A head that has not ended within this many bytes closes the connection.
inline constexpr size_t kMaxHttpHead = 64 * 1024;

struct HttpHandshakeResult {
    ProxyStream stream;
    TargetAddr target;
    std::vector<uint8_t> replay;  // bytes that must reach the destination first
    // A plain request's: where the rest of its body ends, after what `replay` holds of it.
    std::optional<codec::RequestBodyEnd> body;
};

// Nothing inside the result: the client closed before a complete head. Errors: "Invalid HTTP
// request: {}" (of the head, or of the framing of a plain request's body), "Request head too
// large", "Authentication failed" (after the 407 answer), "Invalid target in CONNECT: {}", "No
// Host header or absolute URI", "Invalid HTTP request: the target is this proxy itself" (the
// address the connection arrived at, `arrived_at`), or the stream's own. A plain request's replay
// ends where the request does.
// Credentials are checked at the connection's turn of `gate`.
boost::asio::awaitable<Result<std::optional<HttpHandshakeResult>>> http_proxy_handshake(
    ProxyStream stream, SharedUsers users, net::LoginGate gate = {},
    std::optional<SocketAddr> arrived_at = std::nullopt);

// The span every line of an HTTP proxy connection is logged in: "http" with `s`.
std::shared_ptr<log::LiveSpan> http_connection_span(const SocketAddr& client_addr);

// One HTTP proxy connection: its request head within `handshake_limit`, then the hand-over to the
// router. Every failure ends in one line of `words`.
boost::asio::awaitable<void> serve_http_connection(ProxyStream stream, RouterPtr router, std::string tag,
                                                   SharedUsers users, std::chrono::steady_clock::time_point accepted,
                                                   std::chrono::seconds handshake_limit,
                                                   std::shared_ptr<log::LiveSpan> span, HandlerWords words,
                                                   net::LoginGate gate, std::optional<SocketAddr> arrived_at);

class HttpInbound final : public SettingsInbound {
public:
    using SettingsInbound::SettingsInbound;
    static Result<InboundPtr> create(std::string tag, const config::InboundConfig& cfg);
    std::string_view protocol() const override { return "http"; }
    boost::asio::awaitable<Result<void>> run() override;
};

}  // namespace korvane::proxy
