#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"

namespace korvane::bootstrap {

// Reads the command line (the program name first) and takes one road: manage mode, the elevated
// relaunch, or core mode.
boost::asio::awaitable<Result<void>> async_main(std::vector<std::string> argv);

// The process entry: builds the runtime, runs async_main on it and maps the outcome to an
// exit code.
int program_main(int argc, char** argv);

}  // namespace korvane::bootstrap
