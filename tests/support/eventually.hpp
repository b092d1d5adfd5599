#pragma once
// Waiting for a condition that another task or thread makes true, where there is no signal to
// await: asked every 10 ms, for a bounded time and so a bounded number of times.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace korvane::test {

inline constexpr std::chrono::milliseconds kEventuallyStep{10};
inline constexpr std::chrono::milliseconds kEventuallyLimit{5000};

// Whether `cond` holds within `limit`, turning the caller's loop meanwhile.
boost::asio::awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit = kEventuallyLimit);

// The same for a thread that may block while it waits (no loop of its own to turn).
bool eventually_blocking(const std::function<bool()>& cond, std::chrono::milliseconds limit = kEventuallyLimit);

}  // namespace korvane::test
