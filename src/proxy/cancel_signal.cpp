#include "proxy/cancel_signal.hpp"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::proxy {

namespace asio = boost::asio;

// A doorbell per waiter: a thread-safe channel with room for the one wake-up it can get.
struct CancelSignal::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : bell(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
};

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

void CancelSignal::cancel() const {
    if (state_->fired.exchange(true, std::memory_order_seq_cst)) return;
    std::lock_guard lock(state_->mutex);
    for (auto& w : state_->waiters) w->bell.try_send(boost::system::error_code{});
}

bool CancelSignal::is_cancelled() const { return state_->fired.load(std::memory_order_seq_cst); }

asio::awaitable<void> CancelSignal::wait() const {
    if (is_cancelled()) co_return;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state_->mutex);
        state_->waiters.push_back(waiter);
    }
    struct Unregister {
        State& s;
        const std::shared_ptr<Waiter>& w;
        ~Unregister() {
            std::lock_guard lock(s.mutex);
            std::erase(s.waiters, w);
        }
    } unregister{*state_, waiter};
    // Registered before the test: a cancel between the test and the wait still rings the bell.
    if (is_cancelled()) co_return;
    co_await waiter->bell.async_receive(asio::use_awaitable);
}

}  // namespace korvane::proxy
