#pragma once
// The life of the proxy in core mode: logging, the start steps in order, the wait for a
// stop condition, and the ordered shutdown.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "utils/error.hpp"
#include "utils/quit_channel.hpp"

namespace korvane::bootstrap {

// The external stop signal (Ctrl-C, and SIGTERM as its Linux twin). Registers the handler
// only when first awaited, after "Init ok. Running...".
boost::asio::awaitable<Result<void>> wait_for_ctrl_c();

// Runs the start steps from the cache step to the API step; returns the quit receiver of the
// control API when one was started.
boost::asio::awaitable<Result<std::shared_ptr<QuitChannel>>> init_components(config::Config config);

boost::asio::awaitable<Result<void>> run_core(config::Config config);

// The ordered shutdown after the wait.
boost::asio::awaitable<void> shutdown_sequence();

}  // namespace korvane::bootstrap
