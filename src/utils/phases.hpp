#pragma once
// A connection's task in two phases: the first (a handshake, say) answers with what remains to be
// done, and its coroutine frame is gone while the rest runs. A frame holds every local of its
// function, so this is most of what a long-lived, idle connection keeps.

#include <boost/asio/awaitable.hpp>

namespace korvane {

boost::asio::awaitable<void> in_phases(boost::asio::awaitable<boost::asio::awaitable<void>> first);

// A remaining phase with nothing to do.
boost::asio::awaitable<void> nothing_left();

}  // namespace korvane
