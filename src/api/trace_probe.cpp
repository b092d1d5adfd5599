/*
 * Measures an outbound by fetching the trace URL through it, timing the exchange and reading the
 * address and location out of the answer. trace_outbound does the work and yields a result or an
 * error, and probe_outbound_trace folds either one into an outcome labelled with the member's tag
 * and index. install_trace_prober hands that wrapper to the proxy layer as its member prober.
 */
#include "api/trace_probe.hpp"

#include <chrono>
#include <cstdlib>

#include <boost/beast/http/verb.hpp>

#include "api/core_api.hpp"
#include "api/probe_text.hpp"
#include "proxy/outbound/http_fetch.hpp"
#include "utils/utf8.hpp"

namespace korvane::api {

namespace asio = boost::asio;

std::string trace_url() {
    // A variable that is set but empty counts as unset. It is read again on each call.
    if (const char* local = std::getenv("KORVANE_TEST_TRACE_URL"); local != nullptr && *local != '\0') return local;
    return std::string(TRACE_URL);
}

asio::awaitable<Result<TraceResult>> trace_outbound(proxy::ObserverPtr observer, std::string tag,
                                                    std::optional<std::string> dns) {
    const auto start = std::chrono::steady_clock::now();
    proxy::OutboundPtr outbound = find_outbound(tag);
    if (!outbound) co_return Error(fmt::format("can not find outbound: {}", tag));
    auto fetched = co_await proxy::fetch_with_timeout(outbound->connect_timeout(), trace_url(),
                                                      boost::beast::http::verb::get, outbound, std::move(dns), 3,
                                                      nullptr);
    if (!fetched) co_return std::move(fetched).error();
    const proxy::FetchResponse& res = fetched.value();
    if (res.status < 200 || res.status > 299) co_return Error("failed to get response");
    std::string text = utf8_lossy({reinterpret_cast<const char*>(res.body.data()), res.body.size()});
    auto answer = parse_trace_answer(text);
    if (!answer) co_return Error("failed to get response");

    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    TraceResult out;
    out.ip = std::move(answer->ip);
    out.loc = std::move(answer->loc);
    // The clock was read before the statistics are awaited, so they add nothing to the figure.
    // Integer division drops the odd millisecond: 85 elapsed gives 42, and 1 gives 0.
    out.duration_ms = static_cast<uint64_t>(elapsed.count()) / 2;
    out.uplink_path_stats = co_await outbound->uplink_path_stats();
    out.downlink_path_stats = co_await outbound->downlink_path_stats();
    // The observer gets the halved figure times 1000, so 42 ms is passed as 42000. The fields are
    // not moved, because out is still to be returned.
    if (observer)
        observer->record_probe(tag, out.duration_ms * 1000, out.ip, out.loc, out.uplink_path_stats,
                               out.downlink_path_stats);
    co_return out;
}

asio::awaitable<proxy::ProbeOutcome> probe_outbound_trace(std::string tag, std::optional<std::string> dns,
                                                          proxy::ObserverPtr observer, size_t index) {
    proxy::ProbeOutcome outcome;
    // Copied here because tag itself is moved into trace_outbound below.
    outcome.tag = tag;
    outcome.index = index;
    auto traced = co_await trace_outbound(std::move(observer), std::move(tag), std::move(dns));
    if (traced) {
        outcome.result = proxy::MemberTrace{traced.value().ip, traced.value().loc, traced.value().duration_ms};
    } else {
        outcome.result = std::move(traced).error();
    }
    co_return outcome;
}

void install_trace_prober() {
    proxy::install_member_prober(
        [](std::string tag, std::optional<std::string> dns, size_t index) -> asio::awaitable<proxy::ProbeOutcome> {
            // The observer is looked up at each probe, not once at installation.
            return probe_outbound_trace(std::move(tag), std::move(dns), proxy::get_observer(), index);
        });
}

}  // namespace korvane::api
