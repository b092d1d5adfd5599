#pragma once
// Shared by the API tests: a local web server for the probes to fetch from, and a host lookup
// that reads IP literals in place of the DNS servers.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "proxy/outbound/outbound.hpp"
#include "utils/error.hpp"

namespace korvane::api::testing {

// The end of a python3 web server script whose handler class H is defined above it: quiet, on a
// free loopback port that it prints first.
inline constexpr const char* kServeHandlerOnLoopback = R"(
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

inline boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> literal_only(
    std::string host, std::optional<std::string>, proxy::OutboundPtr) {
    co_return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address(host)};
}

}  // namespace korvane::api::testing
