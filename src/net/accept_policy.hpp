#pragma once
// The one accept policy of every listener (inbounds, the API): a failed accept is transient.
// Running out of descriptors or memory, or a client that gave up in the backlog, must not end
// a listener: one local client holding connections up to the open-file limit would otherwise
// stop every inbound and the API with it.

#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "utils/error.hpp"

namespace korvane::net {

// How long a listener rests after an accept failed for want of resources: long enough for
// connections to end and free descriptors, and not a busy loop that floods the log while none
// do. One pause for every listener, the API's included.
inline constexpr std::chrono::seconds kAcceptPause{1};

inline constexpr std::string_view kAcceptErrorLine = "accept error: {}";

// The next accepted connection, on `ex`. Transient failures are logged under `log_target` with
// `error_line` (one placeholder, the error) and retried (after kAcceptPause when resources ran
// out); the loop ends only with the listener's cancellation (an error of kind cancelled) or
// when the listener itself is unusable.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> accept_connection(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& ex, std::string_view log_target,
    std::string_view error_line = kAcceptErrorLine);

// The same, with the client's address as the accept itself gave it.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> accept_connection(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& ex,
    boost::asio::ip::tcp::endpoint& peer, std::string_view log_target, std::string_view error_line = kAcceptErrorLine);

// The same, on the executor that `place` gives for each client once it is accepted (a listener
// that places connections by load chooses then, not before a wait of unknown length).
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> accept_connection(
    boost::asio::ip::tcp::acceptor& acceptor, const std::function<boost::asio::any_io_executor()>& place,
    boost::asio::ip::tcp::endpoint& peer, std::string_view log_target, std::string_view error_line = kAcceptErrorLine);

// Rests for kAcceptPause; false when the listener was cancelled meanwhile.
boost::asio::awaitable<bool> accept_pause(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace korvane::net
