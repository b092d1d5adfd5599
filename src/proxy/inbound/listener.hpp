#pragma once
// The accept loop every TCP inbound shares: bind, announce, point the system proxy at the
// listener while it serves (when asked), and hand every accepted connection to its own strand.

#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/accept_policy.hpp"
#include "proxy/inbound/settings_inbound.hpp"
#include "proxy/inbound/system_proxy_guard.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"
#include "utils/worker_load.hpp"

namespace korvane::proxy {

struct AcceptedConnection {
    boost::asio::ip::tcp::socket socket;  // on a strand of its own
    SocketAddr client_addr;
    std::optional<SocketAddr> local_addr;  // none when it could not be read
    // Counts the connection on its worker; goes with the socket (TcpStream::make).
    ConnectionLease lease;
};

struct ListenerOptions {
    // What an accept error that net::accept_connection gives up on does to the listener
    // (transient failures never reach this choice: they are logged and retried there, with the
    // same line). The HTTP, SOCKS5 and mixed inbounds end with it; the TLS inbounds log it and
    // go on accepting after net::kAcceptPause.
    bool end_on_accept_error = true;
    // One placeholder, the error.
    std::string_view accept_error_line = net::kAcceptErrorLine;
    // Runs once the socket is bound, before the announcement; its error ends the listener.
    std::function<Result<void>()> on_bound{};
    // What the system proxy names this listener for, with `set_system_proxy`.
    SystemProxyKind system_proxy_kind = SystemProxyKind::Http;
};

// `listening_line` is the announcement with one placeholder for the address. Ends only with
// the error of binding or of `on_bound`, or of accepting when `options` say so.
boost::asio::awaitable<Result<void>> serve_listener(const InboundSettings& settings, std::string_view log_target,
                                                    std::string_view listening_line,
                                                    const std::function<void(AcceptedConnection)>& on_accept,
                                                    const ListenerOptions& options = {});

}  // namespace korvane::proxy
