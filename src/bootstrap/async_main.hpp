#pragma once

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"

namespace korvane::bootstrap {

// Reads the command line and takes one road: manage mode, the elevated relaunch, or core mode.
boost::asio::awaitable<Result<void>> async_main(int argc, char** argv);

// The process entry: builds the runtime, runs async_main on it and maps the outcome to an
// exit code.
int program_main(int argc, char** argv);

}  // namespace korvane::bootstrap
