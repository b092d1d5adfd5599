#pragma once
// The router's path for UDP: one routed session between an inbound-side and an outbound
// session, and the demultiplexer that splits an inbound session carrying many flows into
// sessions of their own.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxy/notifier.hpp"
#include "proxy/router/router.hpp"
#include "proxy/target_addr.hpp"
#include "proxy/udp_session.hpp"
#include "utils/error.hpp"
#include "utils/log_span.hpp"

namespace korvane::proxy {

using IdleTimeout = std::chrono::steady_clock::duration;

// Routes once, opens the outbound session and relays both ways until the session idles out, a
// side closes, a direction fails or `reset` notifies. An error only when opening the outbound
// session or sending the first payload failed.
boost::asio::awaitable<Result<void>> relay_udp_session(IdleTimeout idle_timeout, RouterPtr router,
                                                       std::shared_ptr<UdpSession> inbound, TargetAddr source,
                                                       TargetAddr destination, std::string inbound_tag,
                                                       std::optional<Payload> first_payload, NotifierPtr reset,
                                                       log::SpanPtr span = nullptr);

// Serves an inbound session whose datagrams belong to many flows, one relayed session per
// (sender, destination), until receiving from it fails. Flows already running go on.
boost::asio::awaitable<void> serve_udp_inbound(std::shared_ptr<UdpSession> inbound, RouterPtr router,
                                               std::string inbound_tag, IdleTimeout idle_timeout, NotifierPtr reset);

}  // namespace korvane::proxy
