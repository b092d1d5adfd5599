#pragma once
// The abstract listening proxy server, the one list of inbound kinds, and the runner that
// ends the process when an inbound fails.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

class Inbound {
public:
    virtual ~Inbound() = default;
    virtual std::string_view protocol() const = 0;
    // The key of its entry in the configuration's `inbounds` map.
    virtual const std::string& tag() const = 0;
    // Binds the listener and serves until a fatal error.
    virtual boost::asio::awaitable<Result<void>> run() = 0;
};

using InboundPtr = std::shared_ptr<Inbound>;

using InboundFactory = Result<InboundPtr> (*)(std::string tag, const config::InboundConfig& cfg);
struct InboundKind {
    std::string_view name;  // the lower-cased `type`
    InboundFactory make;
};

// How a kind words a listen address it can not take.
struct ListenAddrWords {
    std::string_view no_address;
    std::string_view no_port;
    std::string_view invalid;  // its causes: "invalid socket address syntax", then the text read
};
// A listen address (`joined`: address, colon, port) as messages show it: quoted, with the
// brackets a bare IPv6 address lacks pointed out ("\"::1:1080\" (an IPv6 address is written in
// brackets: \"[::1]\")").
std::string shown_listen_address(std::string_view address, std::string_view joined);
// The entry's `address` and `port`, joined and read as a socket literal: an IPv6 address needs
// its brackets, and no name is resolved.
Result<SocketAddr> listen_socket_addr(const config::InboundConfig& cfg, const ListenAddrWords& words);

// The one list of inbound kinds (src/proxy/kinds/inbound_kinds.cpp, above every kind).
std::span<const InboundKind> inbound_kinds();

// The inbound of the entry's kind, or "Unknown inbound type: {}" / the constructor's error.
Result<InboundPtr> build_inbound(std::string tag, const config::InboundConfig& cfg,
                                 std::span<const InboundKind> kinds = inbound_kinds());

// Builds every configured inbound and starts its runner as a tracked task, entry by entry; a
// failure is put behind "inbound '{tag}'", and the caller adds "Failed to init inbounds". Inbounds started before a failing entry keep running.
Result<void> init_inbounds(const config::Config& config);
Result<void> init_inbounds(const config::Config& config, std::span<const InboundKind> kinds);

// Runs the inbound; a failure logs "Inbound '{}' error: {}", releases every system-proxy
// guard and ends the process with exit code 1.
boost::asio::awaitable<void> run_inbound(std::string tag, InboundPtr inbound);

}  // namespace korvane::proxy
