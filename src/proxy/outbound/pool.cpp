#include "proxy/outbound/pool.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/log.hpp"
#include "utils/log_task_end.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kLog = "korvane::proxy::outbound::pool";
constexpr auto kRetryPause = std::chrono::seconds(1);

}  // namespace

struct PoolOutbound::Store {
    size_t capacity;
    std::mutex mutex;
    std::deque<ProxyStream> streams;
    std::atomic<bool> refill_running{false};
};

namespace {

// One pass: as many attempts as places were free when it began, one after the other.
awaitable<void> pool_refill_task(std::shared_ptr<PoolOutbound::Store> store, OutboundPtr inner) {
    size_t missing = 0;
    {
        std::lock_guard lock(store->mutex);
        missing = store->streams.size() < store->capacity ? store->capacity - store->streams.size() : 0;
    }
    KLOG_DEBUG(kLog, "try filling {} stream into pool", missing);
    for (size_t i = 0; i < missing; ++i) {
        auto opened = co_await inner->open_stream();
        if (opened) {
            std::lock_guard lock(store->mutex);
            // Only this pass adds, and it adds no more than were missing.
            if (store->streams.size() < store->capacity) store->streams.push_back(std::move(opened).value());
            continue;
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, kRetryPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    store->refill_running.store(false);
}

}  // namespace

PoolOutbound::PoolOutbound(std::shared_ptr<Store> store, OutboundPtr inner)
    : Outbound(OutboundSettings{inner->tag(), inner->dns(), inner->bind_interface(), inner->connect_timeout()}),
      store_(std::move(store)),
      inner_(std::move(inner)) {}

Result<OutboundPtr> PoolOutbound::create(size_t capacity, OutboundPtr inner) {
    if (capacity == 0 || capacity > 65535) return Error("pool capacity must be 1 to 65535");
    auto store = std::make_shared<Store>();
    store->capacity = capacity;
    return OutboundPtr(std::make_shared<PoolOutbound>(std::move(store), std::move(inner)));
}

awaitable<Result<std::shared_ptr<UdpSession>>> PoolOutbound::connect_udp(const TargetAddr& target) {
    auto r = co_await inner_->connect_udp(target);
    co_return r;
}

awaitable<std::optional<ProxyStream>> PoolOutbound::take_queued() {
    // A waiting stream whose server has closed or reset it, or sent what nobody asked for, is let
    // go here, before any byte of a request goes into it: a request is never sent twice, so a
    // stream found dead after taking one can not be replaced without the target seeing it again.
    for (;;) {
        ProxyStream s;
        {
            std::lock_guard lock(store_->mutex);
            if (store_->streams.empty()) break;
            s = std::move(store_->streams.front());
            store_->streams.pop_front();
        }
        if (!s->idle_usable()) {
            KLOG_DEBUG(kLog, "dropping a pooled stream that its server has ended");
            continue;
        }
        KLOG_INFO(kLog, "using stream from pool");
        co_return std::optional<ProxyStream>(std::move(s));
    }
    bool idle = false;
    if (store_->refill_running.compare_exchange_strong(idle, true))
        asio::co_spawn(co_await asio::this_coro::executor, pool_refill_task(store_, inner_),
                       LogTaskEnd{kLog, "pool refill"});
    co_return std::nullopt;
}

awaitable<Result<ProxyStream>> PoolOutbound::open_stream() {
    auto queued = co_await take_queued();
    if (queued) co_return std::move(*queued);
    auto fresh = co_await inner_->open_stream();
    co_return fresh;
}

awaitable<Result<ProxyStream>> PoolOutbound::handshake(ProxyStream stream, const TargetAddr& target) {
    auto r = co_await inner_->handshake(std::move(stream), target);
    co_return r;
}

awaitable<Result<ProxyStream>> PoolOutbound::connect(const TargetAddr& target) {
    auto queued = co_await take_queued();
    if (!queued) {
        auto fresh = co_await inner_->connect(target);
        co_return fresh;
    }
    auto handshaken = co_await inner_->handshake(std::move(*queued), target);
    co_return handshaken;
}

awaitable<Result<ProxyStream>> PoolOutbound::connect_origin(const TargetAddr& target) {
    auto r = co_await inner_->connect(target);
    co_return r;
}

awaitable<Result<std::optional<bool>>> PoolOutbound::query_flag(std::string_view key, std::string_view value) {
    auto r = co_await inner_->query_flag(key, value);
    co_return r;
}

}  // namespace korvane::proxy
