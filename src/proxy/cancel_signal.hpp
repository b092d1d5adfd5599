#pragma once
// A one-shot signal: any holder may fire it from any thread, any number of tasks may wait on it.
// Copies share one signal.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/wait_list.hpp"

namespace korvane::proxy {

class CancelSignal {
    struct Hook;
    struct State;

public:
    CancelSignal();

    // Fires the signal; only the first call wakes anybody.
    void cancel() const;
    bool is_cancelled() const;
    // Completes once the signal has fired. An abandoned wait (its task cancelled, for example by
    // the other side of a race) ends with operation_aborted and leaves the signal unchanged.
    boost::asio::awaitable<void> wait() const;

    // While it is held, the callback of on_fire runs once when the signal fires; dropping it
    // guarantees the callback is neither running nor going to run.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(std::shared_ptr<State> state, std::shared_ptr<Hook> hook)
            : state_(std::move(state)), hook_(std::move(hook)) {}
        Subscription(Subscription&&) = default;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();

    private:
        void reset();
        std::shared_ptr<State> state_;
        std::shared_ptr<Hook> hook_;
    };
    // Runs `fn` on the firing thread (at once when the signal has fired already). `fn` must not
    // touch this signal. Costs no task, unlike a wait.
    [[nodiscard]] Subscription on_fire(std::function<void()> fn) const;

    bool same_as(const CancelSignal& other) const { return state_ == other.state_; }

private:
    struct Hook {
        std::function<void()> fire;
        bool ran = false;  // under State::mutex
    };
    struct State {
        std::atomic<bool> fired{false};
        std::mutex mutex;
        std::vector<std::shared_ptr<Hook>> hooks;
        ThreadSafeWaitList waits;  // each in the frame of its wait()
        void remove(const std::shared_ptr<Hook>& hook);
    };
    std::shared_ptr<State> state_;
};

}  // namespace korvane::proxy
