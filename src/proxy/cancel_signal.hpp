#pragma once
// A one-shot signal: any holder may fire it from any thread, any number of tasks may wait on it.
// Copies share one signal.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace korvane::proxy {

class CancelSignal {
public:
    CancelSignal();

    // Fires the signal; only the first call wakes anybody.
    void cancel() const;
    bool is_cancelled() const;
    // Completes once the signal has fired. An abandoned wait (its task cancelled, for example by
    // the other side of a race) ends with operation_aborted and leaves the signal unchanged.
    boost::asio::awaitable<void> wait() const;

    bool same_as(const CancelSignal& other) const { return state_ == other.state_; }

private:
    struct Waiter;
    struct State {
        std::atomic<bool> fired{false};
        std::mutex mutex;
        std::vector<std::shared_ptr<Waiter>> waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace korvane::proxy
