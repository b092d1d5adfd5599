#include "utils/async_queue.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {

namespace asio = boost::asio;

using Wake = asio::any_completion_handler<void(boost::system::error_code)>;

struct Doorbell::Slot {
    std::mutex mutex;
    bool rung = false;
    // While a task waits. Emplaced and reset, never assigned: Boost 1.81's move assignment of an
    // any_completion_handler calls itself until the stack runs out.
    std::optional<Wake> waiter;
    asio::any_io_executor executor;    // the waiter's, holding its io_context's work as a channel's wait does
    uint64_t known_to = 0;             // the serial of the io_context's list that holds this slot

    // The waiting task's wake-up and executor, leaving the slot with none; under `mutex`.
    std::pair<Wake, asio::any_io_executor> take_waiter() {
        std::pair<Wake, asio::any_io_executor> out{std::move(*waiter), std::move(executor)};
        waiter.reset();
        executor = {};
        return out;
    }
};

namespace {

// The slots of the doorbells an io_context's tasks have waited on, so that its shutdown destroys
// the wake-ups still kept (and with them the frames of the tasks waiting), as it destroys the
// operations pending on its channels and sockets.
class DoorbellWaits final : public asio::execution_context::service {
public:
    using key_type = DoorbellWaits;
    static inline asio::execution_context::id id;

    explicit DoorbellWaits(asio::execution_context& context) : service(context), serial_(next_serial()) {}

    uint64_t serial() const { return serial_; }

    void add(const std::shared_ptr<Doorbell::Slot>& slot) {
        std::lock_guard lock(mutex_);
        if (slots_.size() >= prune_at_) {
            std::erase_if(slots_, [](const auto& s) { return s.expired(); });
            prune_at_ = std::max<size_t>(64, slots_.size() * 2);
        }
        slots_.push_back(slot);
    }

private:
    static uint64_t next_serial() {
        static std::atomic<uint64_t> last{0};
        return ++last;
    }

    void shutdown() override {
        std::vector<std::shared_ptr<Doorbell::Slot>> live;
        {
            std::lock_guard lock(mutex_);
            for (auto& s : slots_)
                if (auto slot = s.lock()) live.push_back(std::move(slot));
            slots_.clear();
        }
        std::vector<std::pair<Wake, asio::any_io_executor>> doomed;
        for (auto& slot : live) {
            std::lock_guard lock(slot->mutex);
            if (slot->waiter && slot->known_to == serial_) doomed.push_back(slot->take_waiter());
        }
        // Outside every lock: a frame's end may ring a doorbell.
        doomed.clear();
    }

    const uint64_t serial_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Doorbell::Slot>> slots_;
    size_t prune_at_ = 64;
};

// Ends the wait of the slot's task, if one waits: woken (no error) or cancelled.
void end_wait(Doorbell::Slot& slot, bool here, boost::system::error_code ec) {
    std::unique_lock lock(slot.mutex);
    if (!slot.waiter) {
        if (!ec) slot.rung = true;
        return;
    }
    auto [wake, executor] = slot.take_waiter();
    lock.unlock();
    auto run = [wake = std::move(wake), ec]() mutable { std::move(wake)(ec); };
    if (here)
        asio::dispatch(executor, std::move(run));
    else
        asio::post(executor, std::move(run));
}

// Not a coroutine: GCC 12 destroys a lambda built in a co_await expression twice.
asio::awaitable<std::tuple<boost::system::error_code>> wait_for_ring(const std::shared_ptr<Doorbell::Slot>& slot) {
    return asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>, void(boost::system::error_code)>(
        [slot](auto handler) {
            auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto& waits = asio::use_service<DoorbellWaits>(asio::query(executor, asio::execution::context));
            std::unique_lock lock(slot->mutex);
            if (slot->rung) {
                // Rung between the look and the wait.
                slot->rung = false;
                lock.unlock();
                asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
                return;
            }
            if (slot->known_to != waits.serial()) {
                waits.add(slot);
                slot->known_to = waits.serial();
            }
            slot->executor = std::move(executor);
            slot->waiter.emplace(std::move(handler));
            // The type-erased wake-up puts its own state in the task's slot: the handler goes there.
            auto cancel = slot->waiter->get_cancellation_slot();
            if (cancel.is_connected())
                cancel.assign([weak = std::weak_ptr<Doorbell::Slot>(slot)](asio::cancellation_type) {
                    if (auto s = weak.lock()) end_wait(*s, false, asio::error::operation_aborted);
                });
        },
        asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Doorbell::Doorbell() : slot_(std::make_shared<Slot>()) {}

void Doorbell::ring() { end_wait(*slot_, false, {}); }

void Doorbell::ring_here() { end_wait(*slot_, true, {}); }

asio::awaitable<bool> Doorbell::wait() {
    {
        std::lock_guard lock(slot_->mutex);
        if (slot_->rung) {
            slot_->rung = false;
            co_return true;
        }
    }
    std::tuple<boost::system::error_code> ended = co_await wait_for_ring(slot_);
    {
        // A ring while the woken task was on its way is taken with this one: the waiter looks again.
        std::lock_guard lock(slot_->mutex);
        slot_->rung = false;
    }
    const bool woken = !std::get<0>(ended);
    co_return woken;
}

void ByteBacklog::add(size_t n) {
    std::lock_guard lock(mutex_);
    queued_ += n;
}

void ByteBacklog::remove(size_t n) {
    std::lock_guard lock(mutex_);
    queued_ -= std::min(n, queued_);
    if (queued_ <= limit_) waiting_.notify_one();
}

void ByteBacklog::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_.notify_all();
}

asio::awaitable<bool> ByteBacklog::wait_for_room() {
    std::unique_lock lock(mutex_);
    bool woken = false;
    for (;;) {
        if (closed_ || queued_ <= limit_) {
            // The next waiter looks once this one has added its bytes (on this thread, before the
            // wake-up runs): as many writers go as there is room for, not every one at once.
            if (woken && !closed_) waiting_.notify_one();
            co_return true;
        }
        if (!co_await waiting_.wait(lock)) co_return false;
        woken = true;
    }
}

}  // namespace korvane
