#pragma once
// The HTTP proxy: one request head per connection; CONNECT becomes a tunnel, any other method
// is passed on to its destination.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "proxy/codec/http_head.hpp"
#include "proxy/inbound/inbound.hpp"
#include "proxy/stream.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::log {
class LiveSpan;
}

namespace korvane::proxy {

class Router;
using RouterPtr = std::shared_ptr<Router>;

using UserList = codec::UserList;
using SharedUsers = std::shared_ptr<const UserList>;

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
};

// Nothing inside the result: the client closed before a complete head. Errors: "Invalid HTTP
// request: {}", "Request head too large", "Authentication failed" (after the 407 answer),
// "Invalid target in CONNECT: {}", "No Host header or absolute URI", or the stream's own.
boost::asio::awaitable<Result<std::optional<HttpHandshakeResult>>> http_proxy_handshake(ProxyStream stream,
                                                                                        SharedUsers users);

// How one kind of connection failure is logged: "{line}: {error}".
struct FailureWords {
    std::string_view line{};
    std::string_view context{};  // put in front of the error first; empty for none
    bool with_causes = false;  // the report form, else the message alone
};

// The words a connection handler logs with: those of its own inbound, or the mixed inbound's,
// which runs the same handlers for both protocols.
struct HandlerWords {
    std::string_view log_target{};
    std::string_view parsed{};             // "{parsed}: {target} cost: {elapsed}"
    std::string_view handshake_timeout{};  // logged on the handshake failure's line, without context
    FailureWords handshake_failure{};
    FailureWords routing_failure{};
    std::string_view protocol{};  // SOCKS5: "{protocol} UDP ASSOCIATE from {}. Routing packets..."
};

// Logs `error` as a failure of that kind, inside `span` (none: outside any span).
void log_connection_failure(const log::LiveSpan* span, const HandlerWords& words, const FailureWords& failure,
                            Error error);

// The span every line of an HTTP proxy connection is logged in: "http" with `s`.
std::shared_ptr<log::LiveSpan> http_connection_span(const SocketAddr& client_addr);

// One HTTP proxy connection: its request head within `handshake_limit`, then the hand-over to the
// router. Every failure ends in one line of `words`.
boost::asio::awaitable<void> serve_http_connection(ProxyStream stream, RouterPtr router, std::string tag,
                                                   SharedUsers users, std::chrono::steady_clock::time_point accepted,
                                                   std::chrono::seconds handshake_limit,
                                                   std::shared_ptr<log::LiveSpan> span, HandlerWords words);

// What the "http", "socks5" and "mix" inbounds read from their entry.
struct InboundSettings {
    SharedUsers users;  // one pair when both `username` and `password` are set, else none
    std::chrono::seconds idle_timeout{30};
    SocketAddr listen_addr;
    bool set_system_proxy = false;
};
// "Required address", "Required port", "failed to parse SocketAddr" (with the reason as cause).
Result<InboundSettings> inbound_settings(const config::InboundConfig& cfg);

// What the three kinds hold: their tag and settings, fixed once built.
class SettingsInbound : public Inbound {
public:
    SettingsInbound(std::string tag, InboundSettings settings) : tag_(std::move(tag)), settings_(std::move(settings)) {}
    const std::string& tag() const override { return tag_; }

protected:
    std::string tag_;
    InboundSettings settings_;
};

class HttpInbound final : public SettingsInbound {
public:
    using SettingsInbound::SettingsInbound;
    static Result<InboundPtr> create(std::string tag, const config::InboundConfig& cfg);
    std::string_view protocol() const override { return "http"; }
    boost::asio::awaitable<Result<void>> run() override;
};

}  // namespace korvane::proxy
