#include "proxy/cancel_signal.hpp"

#include <algorithm>
#include <utility>


namespace korvane::proxy {

namespace asio = boost::asio;

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

void CancelSignal::cancel() const {
    if (state_->fired.exchange(true, std::memory_order_seq_cst)) return;
    // Under the lock, so that a subscription being dropped waits for its callback to return.
    std::lock_guard lock(state_->mutex);
    for (auto& h : state_->hooks)
        if (!std::exchange(h->ran, true)) h->fire();
    state_->waits.notify_all();
}

bool CancelSignal::is_cancelled() const { return state_->fired.load(std::memory_order_seq_cst); }

void CancelSignal::State::remove(const std::shared_ptr<Hook>& hook) {
    std::lock_guard lock(mutex);
    std::erase(hooks, hook);
}

CancelSignal::Subscription& CancelSignal::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        hook_ = std::move(other.hook_);
    }
    return *this;
}

CancelSignal::Subscription::~Subscription() { reset(); }

void CancelSignal::Subscription::reset() {
    if (state_ && hook_) state_->remove(hook_);
    state_.reset();
    hook_.reset();
}

CancelSignal::Subscription CancelSignal::on_fire(std::function<void()> fn) const {
    auto hook = std::make_shared<Hook>(Hook{std::move(fn)});
    {
        std::lock_guard lock(state_->mutex);
        state_->hooks.push_back(hook);
    }
    // A cancel that came before the hook was in the list has not run it; whoever claims it first
    // under the lock runs it.
    if (is_cancelled()) {
        bool mine = false;
        {
            std::lock_guard lock(state_->mutex);
            mine = !std::exchange(hook->ran, true);
        }
        if (mine) hook->fire();
    }
    return Subscription(state_, std::move(hook));
}

asio::awaitable<void> CancelSignal::wait() const {
    if (is_cancelled()) co_return;
    auto state = state_;  // the signal waited on may go before the wait ends
    std::unique_lock lock(state->mutex);
    // Fired under this lock, so a cancel is either seen here or wakes the wait.
    while (!state->fired.load(std::memory_order_seq_cst))
        if (!co_await state->waits.wait(lock)) throw_wait_cancelled();
}

}  // namespace korvane::proxy
