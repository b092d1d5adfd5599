#pragma once
// Runs an operation under a time limit. The operation must report failures as values: one that
// throws does not finish in time, it only waits for the limit.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace korvane::proxy {

namespace detail {
// Runs `op` unless `limit` passes first (it is then cancelled); true when it finished. Compiled once,
// for every user: running an awaitable under a cancellation of its own is a heavy template.
boost::asio::awaitable<bool> finish_within(boost::asio::awaitable<void> op, std::chrono::steady_clock::duration limit);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
}
}  // namespace detail

// The operation's result, or nothing when `limit` passed first (the operation is then cancelled).
// A limit too far away to be a time point means no limit.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
    std::optional<T> out;
    bool finished = co_await detail::finish_within(detail::store_result(std::move(op), out), limit);
    if (!finished) out.reset();
    co_return std::move(out);
}

}  // namespace korvane::proxy
