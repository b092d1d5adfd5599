/*
 * Two polling loops with the same shape, one suspending on a timer so its io_context keeps
 * running, the other putting its thread to sleep.
 */
#include "support/eventually.hpp"

#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::test {

boost::asio::awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The default 5000 ms gives 500 polls; a limit under 10 ms gives none, leaving just the final
    // ask.
    for (auto polls = limit / kEventuallyStep; polls > 0 && std::chrono::steady_clock::now() < deadline; --polls) {
        if (cond()) co_return true;
        timer.expires_after(kEventuallyStep);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Asked once more, since the condition may have come true during the last wait.
    co_return cond();
}

bool eventually_blocking(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto polls = limit / kEventuallyStep; polls > 0 && std::chrono::steady_clock::now() < deadline; --polls) {
        if (cond()) return true;
        std::this_thread::sleep_for(kEventuallyStep);
    }
    return cond();
}

}  // namespace korvane::test
