#pragma once
// Where every accepted TCP connection ends: route it, connect the chosen outbound, track it, and
// relay both ways until the copy ends, the control API closes it, or the inbound's stop
// notification fires.

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxy/notifier.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/relay.hpp"
#include "proxy/router/router.hpp"
#include "proxy/stream.hpp"
#include "proxy/target_addr.hpp"
#include "utils/error.hpp"
#include "utils/log_span.hpp"

namespace korvane::proxy {

// Owns `client` and has released it when it returns. Errors are for the inbound to log.
boost::asio::awaitable<Result<void>> route_and_relay(const Router& router, ProxyStream client,
                                                     std::string inbound_tag, TargetAddr target,
                                                     NotifierPtr stop = nullptr, log::SpanPtr span = nullptr);

// route_and_relay inside the caller's per-connection span, without a stop notification.
boost::asio::awaitable<Result<void>> route_and_relay_entry(const Router& router, ProxyStream client,
                                                           std::string inbound_tag, TargetAddr target,
                                                           log::SpanPtr span);

// route_and_relay for an inbound that need not wait for the end: it returns once the relay has
// started, and while the relay drives both sides by handlers (relay_detached) no task remains,
// only the relay. `report` gets the error route_and_relay would answer, then or later.
boost::asio::awaitable<void> route_and_hand_over(RouterPtr router, ProxyStream client, std::string inbound_tag,
                                                 TargetAddr target, log::SpanPtr span,
                                                 std::function<void(const Error&)> report,
                                                 NotifierPtr stop = nullptr);

// (upload, download) of relay_bidirectional between the client side and the outbound side. A
// failed stream of a pool is noted, never replaced: what went into it may have reached the
// target, and sending it again is not ours to decide (the pool checks its streams before use).
boost::asio::awaitable<Result<std::pair<uint64_t, uint64_t>>> relay_outbound(AsyncStream& client,
                                                                             AsyncStream& outbound_side,
                                                                             Outbound& outbound,
                                                                             const log::LiveSpan* span = nullptr,
                                                                             std::shared_ptr<RelayStop> stop = nullptr);

}  // namespace korvane::proxy
