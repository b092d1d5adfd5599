#include "bootstrap/run_core.hpp"

#include <csignal>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "bootstrap/logging.hpp"
#include "bootstrap/start_steps.hpp"
#include "platform/restore_file.hpp"
#include "proxy/inbound/system_proxy_guard.hpp"
#include "proxy/live_relays.hpp"
#include "utils/log.hpp"
#include "utils/shutdown.hpp"

namespace korvane::bootstrap {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "korvane::bootstrap";
constexpr std::chrono::seconds kCutLimit{2};

// Kept for the rest of the process: the log writer lives as long as the process does.
std::optional<LogGuard> g_log_guard;

void install_default_crypto_provider() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // An already loaded default provider stays; loading again only adds a reference.
    OSSL_PROVIDER_try_load(nullptr, "default", 1);
}

asio::awaitable<bool> wait_quit(std::shared_ptr<QuitChannel> quit) {
    if (!quit) {
        // Without a control API the quit branch never completes.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);
        co_return false;
    }
    // A message and a closed channel both end the wait.
    auto [ec] = co_await quit->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_return true;
}

// The inbounds' guards give back what they changed as their tasks end; the proxy's commands,
// the slow ones, come after all the others.
asio::awaitable<void> stop_tracked_tasks() {
    proxy::hold_system_proxy_release();
    co_await abort_tracked_tasks();
    proxy::finish_system_proxy_release();
}

}  // namespace

Result<void> StopSignals::install() {
    boost::system::error_code ec;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        set_.add(signo, ec);
        if (ec) return Error::from_code(ec);
    }
    // The signal outlives a set dropped with its wait still pending.
    set_.async_wait([asked = asked_](const boost::system::error_code& e, int) {
        if (!e) asked.cancel();
    });
    return {};
}

asio::awaitable<void> StopSignals::wait() const { co_await asked_.wait(); }

asio::awaitable<Result<std::shared_ptr<QuitChannel>>> init_components(config::Config config,
                                                                              const StopSignals* stop) {
    for (const auto& step : start_steps()) {
        if (stop && stop->asked()) break;
        if (!step.run) {
            KLOG_DEBUG(kLog, "{} skipped: not part of this build", step.label);
            continue;
        }
        auto result = co_await step.run(config);
        if (!result.ok()) co_return std::move(result).error().context(std::string(step.context));
        if (!step.logs_own_label) KLOG_DEBUG(kLog, "{}", step.label);
    }
    co_return take_quit_receiver();
}

asio::awaitable<void> shutdown_sequence() {
    KLOG_INFO(kLog, "Stopping inbound listeners...");
    cleanup_before_abort();
    co_await stop_tracked_tasks();
    // Connections still relaying are cut with a reset rather than left to the process's end,
    // whose Fin would tell their clients that the data was complete.
    size_t left = co_await proxy::LiveRelays::cut_all(kCutLimit);
    if (left) KLOG_DEBUG(kLog, "{} connections still relaying after the cut", left);
    cleanup_after_abort();
    KLOG_INFO(kLog, "All Exited.");
    // Queued lines are written out: nothing logged before this point may be lost.
    log::flush();
}

// GCC 12 at -O2 pairs the aligned_alloc of Asio's frame allocator with the frame's member
// operator delete, which hands the block back to that allocator, and warns of a mismatch
// (-Wmismatched-new-delete) at this coroutine's end: false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<void>> run_core(config::Config config) {
    auto guard = init_logging(config.log);
    if (!guard.ok()) co_return std::move(guard).error();
    g_log_guard.emplace(std::move(guard).value());
    config::warn_unknown_keys(config);

    install_default_crypto_provider();
    // Before the first change to the system (the replay is one): from here a stop is ordered.
    auto ex = co_await asio::this_coro::executor;
    StopSignals stop(ex);
    if (auto installed = stop.install(); !installed) {
        KLOG_ERROR(kLog, "Error waiting for signal: {}", installed.error().one_line());
        co_return std::move(installed).error();
    }
    // What a run that did not end cleanly left changed goes back before anything is set up anew:
    // the set-up would take our own settings for the user's.
    if (auto replayed = platform::replay_restore_file(); !replayed) co_return std::move(replayed).error();
    start_interface_tracking();

    auto quit = co_await init_components(std::move(config), &stop);
    if (!quit.ok()) {
        // Guards held by tracked tasks (system proxy, TUN routes) restore the machine first.
        co_await stop_tracked_tasks();
        co_return std::move(quit).error();
    }
    if (!stop.asked()) {
        KLOG_INFO(kLog, "Init ok. Running...");
        // The signals are handled since before the start; the line tells that the start is over.
        KLOG_INFO("korvane", "Proxy started. Press Ctrl-C to stop.");
        auto receiver = std::move(quit).value();
        auto outcome = co_await (stop.wait() || wait_quit(receiver));
        if (outcome.index() == 1) {
            KLOG_INFO(kLog, "Received API shutdown signal, shutting down...");
            co_await shutdown_sequence();
            co_return Result<void>{};
        }
    }
    KLOG_INFO(kLog, "Received external signal, shutting down...");
    co_await shutdown_sequence();
    co_return Result<void>{};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace korvane::bootstrap
