#pragma once
// The life of the proxy in core mode: logging, the start steps in order, the wait for a
// stop condition, and the ordered shutdown.

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "config/config.hpp"
#include "proxy/cancel_signal.hpp"
#include "utils/error.hpp"
#include "utils/quit_channel.hpp"

namespace korvane::bootstrap {

// The external stop signals (Ctrl-C; SIGTERM, its Linux twin; SIGHUP, a closed terminal or SSH
// connection), handled from before the first change the run makes to the system to its end: a
// stop asked during start-up ends the start-up, and what was set so far is given back in order.
class StopSignals {
public:
    explicit StopSignals(const boost::asio::any_io_executor& ex) : set_(ex) {}
    // Takes the signals from their default action, which ends the process on the spot.
    Result<void> install();
    bool asked() const { return asked_.is_cancelled(); }
    // Completes once a stop has been asked (at once when one has).
    boost::asio::awaitable<void> wait() const;

private:
    boost::asio::signal_set set_;
    proxy::CancelSignal asked_;
};

// Runs the start steps from the cache step to the API step, the steps after a stop was asked
// left out; returns the quit receiver of the control API when one was started.
boost::asio::awaitable<Result<std::shared_ptr<QuitChannel>>> init_components(config::Config config,
                                                                              const StopSignals* stop = nullptr);

boost::asio::awaitable<Result<void>> run_core(config::Config config);

// The ordered shutdown after the wait.
boost::asio::awaitable<void> shutdown_sequence();

}  // namespace korvane::bootstrap
