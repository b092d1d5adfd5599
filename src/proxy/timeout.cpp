#include "proxy/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/limit_anchor.hpp"

namespace korvane::proxy::detail {

namespace asio = boost::asio;

asio::awaitable<bool> finish_within(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto now = std::chrono::steady_clock::now();
    if (limit > std::chrono::steady_clock::time_point::max() - now) {
        co_await std::move(op);
        co_return true;
    }
    auto ex = co_await asio::this_coro::executor;
    note_limit_set(ex);
    asio::steady_timer timer(ex, now + limit);
    // The timer's wait answers its cancellation as a value: a thrown one costs every call that
    // finishes in time an exception.
    auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0;
}

}  // namespace korvane::proxy::detail
