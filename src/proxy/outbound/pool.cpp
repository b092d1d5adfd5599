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
// What a handed-out stream keeps of its writes until its server answers, to send again over a
// fresh stream should it turn out dead. A dead stream shows long before this much has gone.
constexpr size_t kMaxUnanswered = 64 * 1024;

// A stream that waited in the pool, as handed out. Its server may have closed it meanwhile;
// that shows as an end or an error before any byte came back, and then the connection can still
// go over a fresh stream, with what this one took, unanswered, sent again.
class PooledStream final : public AsyncStream {
public:
    explicit PooledStream(ProxyStream inner) : inner_(std::move(inner)) {}

    awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        auto r = co_await inner_->read_some(buf);
        if (answered_) co_return r;
        if (r && *r > 0) {
            answered_ = true;
            unanswered_ = {};
            co_return r;
        }
        if (buf.size() == 0 && r) co_return r;
        co_return dead(r ? Error(ErrorKind::end_of_stream, std::string(kUnexpectedEof)) : std::move(r).error());
    }

    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        auto r = co_await inner_->write_some(buf);
        if (answered_) co_return r;
        auto* p = static_cast<const uint8_t*>(buf.data());
        if (!r) {
            // The caller's bytes never went: they are as unanswered as those that did.
            keep(p, buf.size());
            co_return dead(std::move(r).error());
        }
        keep(p, *r);
        co_return r;
    }

    awaitable<Result<void>> flush() override {
        auto r = co_await inner_->flush();
        if (!r && !answered_) co_return dead(std::move(r).error());
        co_return r;
    }
    awaitable<Result<void>> shutdown() override {
        auto r = co_await inner_->shutdown();
        co_return r;
    }
    void close_with_reset() override { inner_->close_with_reset(); }
    size_t buffered() const override { return inner_->buffered(); }
    std::optional<std::vector<uint8_t>> take_unanswered() override {
        if (answered_ || too_much_) return std::nullopt;
        return std::exchange(unanswered_, {});
    }

private:
    void keep(const uint8_t* p, size_t n) {
        if (too_much_ || unanswered_.size() + n > kMaxUnanswered) {
            too_much_ = true;
            unanswered_ = {};
            return;
        }
        unanswered_.insert(unanswered_.end(), p, p + n);
    }

    // The failure as it was, unless the connection can still move to a fresh stream.
    Error dead(Error failure) {
        if (too_much_) return failure;
        return std::move(failure).context(std::string(kPoolShouldRetry));
    }

    ProxyStream inner_;
    std::vector<uint8_t> unanswered_;
    bool answered_ = false;
    bool too_much_ = false;
};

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
    {
        std::lock_guard lock(store_->mutex);
        if (!store_->streams.empty()) {
            ProxyStream s = std::move(store_->streams.front());
            store_->streams.pop_front();
            KLOG_INFO(kLog, "using stream from pool");
            co_return std::optional<ProxyStream>(std::move(s));
        }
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
    KV_CO_TRY_ASSIGN(ProxyStream stream, co_await inner_->handshake(std::move(*queued), target));
    co_return ProxyStream(std::make_unique<PooledStream>(std::move(stream)));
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
