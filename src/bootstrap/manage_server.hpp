#pragma once
// Manage mode: one HTTP server for the web user interface instead of the core start sequence.

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bootstrap/args.hpp"
#include "utils/error.hpp"

namespace korvane::bootstrap {

// Serves until the process ends; returns only an error (a bad listen address, a failed bind).
boost::asio::awaitable<Result<void>> run_manage_server(Args args);

// "host:port" with an IPv4 address or an IPv6 address in brackets; no host names.
Result<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

}  // namespace korvane::bootstrap
