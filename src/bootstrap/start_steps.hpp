#pragma once
// The wiring of the core to its subsystems: the start steps in order, and the clean-ups
// of the shutdown. The only place that names every subsystem's start-up function.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bootstrap/run_core.hpp"
#include "config/config.hpp"
#include "utils/error.hpp"

namespace korvane::bootstrap {

struct StartStep {
    std::string_view label;    // logged at debug once the step succeeded
    std::string_view context;  // put in front of the step's error
    // Empty while the subsystem behind the step is not part of this build.
    std::function<boost::asio::awaitable<Result<void>>(const config::Config&)> run;
    bool logs_own_label = false;
};

const std::vector<StartStep>& start_steps();

// Before the first step: the default-interface tracker.
void start_interface_tracking();

// The quit receiver the API step created, if any.
std::shared_ptr<QuitChannel> take_quit_receiver();

// Shutdown clean-ups around the abort of the tracked tasks.
void cleanup_before_abort();
void cleanup_after_abort();

// The API step: address check, observation check, listener and server task.
boost::asio::awaitable<Result<void>> init_core_api(const config::Config& config);

}  // namespace korvane::bootstrap
