#include "utils/async_queue.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {

namespace asio = boost::asio;

void Doorbell::ring() {
    std::lock_guard lock(mutex_);
    if (waiter_) {
        (*waiter_)();
        waiter_ = nullptr;
    } else {
        rung_ = true;
    }
}

asio::awaitable<bool> Doorbell::wait() {
    // The channel lives in this frame, on the waiter's executor: a ring from another thread
    // completes the wait there.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> bell(co_await asio::this_coro::executor, 1);
    std::function<void()> wake = [&bell] { bell.try_send(boost::system::error_code{}); };
    {
        std::lock_guard lock(mutex_);
        if (rung_) {
            rung_ = false;
            co_return true;
        }
        waiter_ = &wake;
    }
    // Whatever ends this frame (a cancellation included) takes the waiter out first.
    struct Unregister {
        Doorbell& d;
        std::function<void()>* w;
        ~Unregister() {
            std::lock_guard lock(d.mutex_);
            if (d.waiter_ == w) d.waiter_ = nullptr;
            d.rung_ = false;
        }
    } unregister{*this, &wake};
    auto [ec] = co_await bell.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

void ByteBacklog::add(size_t n) {
    std::lock_guard lock(mutex_);
    queued_ += n;
}

void ByteBacklog::remove(size_t n) {
    std::unique_lock lock(mutex_);
    queued_ -= std::min(n, queued_);
    if (queued_ <= limit_) wake_all(lock);
}

void ByteBacklog::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    wake_all(lock);
}

void ByteBacklog::wake_all(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Doorbell>> bells;
    bells.swap(waiters_);
    lock.unlock();
    for (auto& bell : bells) bell->ring();
}

asio::awaitable<bool> ByteBacklog::wait_for_room() {
    for (;;) {
        auto bell = std::make_shared<Doorbell>();
        {
            std::lock_guard lock(mutex_);
            if (closed_ || queued_ <= limit_) co_return true;
            waiters_.push_back(bell);
        }
        if (!co_await bell->wait()) co_return false;
    }
}

}  // namespace korvane
