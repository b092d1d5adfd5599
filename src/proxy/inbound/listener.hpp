#pragma once
// The accept loop the HTTP, SOCKS5 and mixed inbounds share: bind, announce, point the system
// proxy at the listener while it serves, and hand every accepted connection to its own strand.

#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/inbound/http.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

struct AcceptedConnection {
    boost::asio::ip::tcp::socket socket;  // on a strand of its own
    SocketAddr client_addr;
    std::optional<SocketAddr> local_addr;  // none when it could not be read
};

// `listening_line` is the announcement with one placeholder for the address. Ends only with
// the error of binding or accepting.
boost::asio::awaitable<Result<void>> serve_listener(const InboundSettings& settings, std::string_view log_target,
                                                    std::string_view listening_line,
                                                    const std::function<void(AcceptedConnection)>& on_accept);

}  // namespace korvane::proxy
