/*
 * Turns the configured subsystems into one ordered table of start steps, and undoes their work at
 * shutdown. The core walks the table front to back and ends the start at the first step that
 * fails. The API step leaves its quit receiver in a mutex-guarded global, and the core takes it
 * from there once the walk is over. At shutdown the two clean-ups run on either side of the abort
 * of the tracked tasks.
 */
#include "bootstrap/start_steps.hpp"

#include <mutex>

#include "api/core_api.hpp"
#include "api/trace_probe.hpp"
#include "cache/cache.hpp"
#include "cache/disk_store.hpp"
#include "dns/registry.hpp"
#include "net/default_interface.hpp"
#include "proxy/address_hint.hpp"
#include "proxy/inbound/inbound.hpp"
#include "proxy/observe/observer.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/router/geoip.hpp"
#include "proxy/router/geoip_db.hpp"
#include "proxy/router/router.hpp"
#include "proxy/target_addr.hpp"
#include "utils/log.hpp"

namespace korvane::bootstrap {

namespace asio = boost::asio;

namespace {

std::mutex g_quit_mutex;
std::shared_ptr<QuitChannel> g_quit_receiver;

// Gives a plain function the coroutine shape the table needs; fn still runs to its end without
// suspending. The coroutine reads fn through the closure, so the closure must outlive the call,
// which the static table ensures. The config is held by reference and must live until the await
// completes.
template <class Fn>
std::function<asio::awaitable<Result<void>>(const config::Config&)> sync_step(Fn fn) {
    return [fn](const config::Config& c) -> asio::awaitable<Result<void>> { co_return fn(c); };
}

// With observation on, the group latency loops measure their members through the trace probe.
Result<void> init_observer_step(const config::Config& config) {
    KV_TRY(proxy::init_observer(config));
    // Asked only after init_observer has succeeded; without an observer no prober is installed.
    if (proxy::get_observer()) api::install_trace_prober();
    return {};
}

}  // namespace

// Without an API section this succeeds and leaves the receiver null, so the core then waits for
// signals alone. The address and observation checks come before start_core_api, so a bad
// configuration fails before a listener is asked for.
asio::awaitable<Result<void>> init_core_api(const config::Config& config) {
    constexpr std::string_view kApiLog = "korvane::api::core_api";
    if (!config.api) {
        KLOG_DEBUG(kApiLog, "init_core_api");
        co_return Result<void>{};
    }
    const auto& api = *config.api;
    std::string joined = proxy::join_host_port(api.address, api.port);
    auto endpoint = proxy::SocketAddr::parse(joined);
    if (!endpoint) {
        std::vector<std::string> hint;
        if (auto h = proxy::ipv6_bracket_hint(api.address)) hint.push_back(std::move(*h));
        co_return Error(fmt::format("Invalid API address '{}': {}", joined, proxy::kInvalidSocketAddress), std::move(hint));
    }
    if (!config::observation_enabled(config)) co_return Error("require observer.");
    auto receiver = api::start_core_api(api, endpoint->tcp());
    if (!receiver.ok()) co_return std::move(receiver).error();
    {
        std::lock_guard lock(g_quit_mutex);
        g_quit_receiver = std::move(receiver).value();
    }
    KLOG_DEBUG(kApiLog, "init_core_api");
    co_return Result<void>{};
}

// Built once, on the first call. The order of the entries is the order of the start, so a new step
// belongs after those it depends on: the cache step comes first because later users look up their
// cache configuration by tag. The API entry sets logs_own_label, as init_core_api writes that line
// itself.
const std::vector<StartStep>& start_steps() {
    static const std::vector<StartStep> steps = {
        {"init_cache", "Failed to init cache", sync_step(cache::init_cache)},
        {"init_observer", "Failed to init observer", sync_step(init_observer_step)},
        {"init_outbounds", "Failed to init outbounds", sync_step(proxy::init_outbounds)},
        {"init_dns", "Failed to init dns", sync_step(dns::init_dns)},
        {"init_geoip_db", "Failed to init geoip db", proxy::router::init_geoip_db_step},
        {"init_geoip", "Failed to init geoip", sync_step(proxy::router::init_geoip_step)},
        {"init_router", "Failed to init router", sync_step(proxy::init_router)},
        {"init_inbounds", "Failed to init inbounds", sync_step(static_cast<Result<void> (*)(const config::Config&)>(proxy::init_inbounds))},
        {"init_core_api", "Failed to init API", init_core_api, true},
    };
    return steps;
}

void start_interface_tracking() { net::start_interface_monitor(); }

std::shared_ptr<QuitChannel> take_quit_receiver() {
    std::lock_guard lock(g_quit_mutex);
    // The move empties the global, so a second call returns null.
    return std::move(g_quit_receiver);
}

void cleanup_before_abort() { net::stop_network_monitor(); }

void cleanup_after_abort() {
    // DNS and GeoIP registries first: their caches let go of the files before the stores close.
    dns::clear_dns_servers();
    proxy::router::clear_geoips();
    proxy::router::clear_geoip_dbs();
    cache::close_disk_stores();
}

}  // namespace korvane::bootstrap
