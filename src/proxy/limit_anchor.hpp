#pragma once
// What keeps time limits from setting the loop's system timer one by one (see limit_anchor.cpp).

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace korvane::proxy::detail {

// Shorter than any limit a connection sets (handshakes 10 s, connects 30 s).
inline constexpr std::chrono::seconds kLimitAnchorPeriod{1};

// A limit is about to be set on `ex`'s loop; whether that loop is one of the runtime's workers.
bool note_limit_set(const boost::asio::any_io_executor& ex);
// Whether the loop's anchor is pending: from a limit set on a runtime worker until a period has
// passed without one.
bool limit_anchor_armed(boost::asio::io_context& io);

}  // namespace korvane::proxy::detail
