#pragma once
// Manage mode: one HTTP server for the web user interface instead of the core start sequence.

#include <boost/asio/awaitable.hpp>

#include "bootstrap/args.hpp"
#include "utils/error.hpp"

namespace korvane::bootstrap {

// Serves until the process ends; returns only an error (a bad listen address, a failed bind).
boost::asio::awaitable<Result<void>> run_manage_server(Args args);

}  // namespace korvane::bootstrap
