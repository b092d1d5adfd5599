/*
 * Awaits the first phase to its end, then the task it returned, in one coroutine.
 */
#include "utils/phases.hpp"

namespace korvane {

boost::asio::awaitable<void> in_phases(boost::asio::awaitable<boost::asio::awaitable<void>> first) {
    auto rest = co_await std::move(first);
    co_await std::move(rest);
}

boost::asio::awaitable<void> nothing_left() { co_return; }

}  // namespace korvane
