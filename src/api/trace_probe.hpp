#pragma once
// The trace probe: one fetch of a public trace endpoint through an outbound, reporting the exit
// address and location it saw, a latency figure and the outbound's path statistics. GET /trace
// and the group latency loops both measure with it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxy/observe/observer.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/outbound/selector.hpp"
#include "utils/error.hpp"

namespace korvane::api {

// Answers "key=value" lines, among them "ip" and "loc".
inline constexpr std::string_view TRACE_URL = "https://www.cloudflare.com/cdn-cgi/trace";

// TRACE_URL, unless the tests point the probe at a local server through KORVANE_TEST_TRACE_URL.
std::string trace_url();

struct TraceResult {
    std::string ip;
    std::string loc;
    uint64_t duration_ms = 0;  // half the elapsed whole milliseconds
    std::optional<proxy::PathStats> uplink_path_stats;
    std::optional<proxy::PathStats> downlink_path_stats;
};

// Measures the outbound registered under `tag`; on success the probe is already stored in
// `observer` (none: nothing is stored).
boost::asio::awaitable<Result<TraceResult>> trace_outbound(proxy::ObserverPtr observer, std::string tag,
                                                           std::optional<std::string> dns);

// One member of a group, as the latency loop measures it; a failure stores nothing.
boost::asio::awaitable<proxy::ProbeOutcome> probe_outbound_trace(std::string tag, std::optional<std::string> dns,
                                                                 proxy::ObserverPtr observer, size_t index);

// Lets the group latency loops measure through probe_outbound_trace with the process-wide
// Observer. Called once observation is known to be on.
void install_trace_prober();

}  // namespace korvane::api
