#pragma once
// A wake-up for whoever waits right now: notify_waiters wakes every current waiter and is then
// forgotten, so a task that starts waiting later is not woken by an earlier call. An inbound uses
// it to end all of its relayed connections or UDP sessions at once.

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "proxy/cancel_signal.hpp"

namespace korvane::proxy {

class Notifier {
public:
    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void notify_waiters();
    // Completes at the next notify_waiters after the wait began. An abandoned wait ends with
    // operation_aborted.
    boost::asio::awaitable<void> wait();
    // Runs `fn` at the next notify_waiters, like a wait that costs no task.
    [[nodiscard]] CancelSignal::Subscription on_notify(std::function<void()> fn);

private:
    std::mutex mutex_;
    // Every wait joins the current round; a notification fires it and opens the next.
    CancelSignal round_;
};

using NotifierPtr = std::shared_ptr<Notifier>;

}  // namespace korvane::proxy
