/*
 * Keeps the running relays in sharded lists so that all can be stopped together. add() files an
 * entry under the calling thread's shard, and the Registration it returns takes the entry out when
 * dropped, on whatever thread. cut_all() raises g_cutting, stops the entries it finds and then
 * polls until the lists are empty or the limit has passed. The flag stays up until reopen().
 */
#include "proxy/live_relays.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::proxy {

namespace asio = boost::asio;

namespace {

// Relays start and end on every worker: one list a thread, each under its own lock, which only
// the cut takes from elsewhere.
constexpr size_t kShards = 64;

struct Shard {
    std::mutex mutex;
    std::list<std::shared_ptr<LiveRelays::Entry>> entries;
};

std::array<Shard, kShards>& shards() {
    static std::array<Shard, kShards> all;
    return all;
}

std::atomic<bool> g_cutting{false};

// Threads get numbers in the order of their first call; the 65th shares shard 0 with the first.
size_t shard_of_thread() {
    static std::atomic<size_t> next{0};
    thread_local size_t mine = next++ % kShards;
    return mine;
}

// Marked before the stop, so a relay that ends at once already reads as cut. Both cut_all() and
// add() may reach the same entry.
void cut(LiveRelays::Entry& e) {
    e.cut.store(true);
    e.stop->stop();
}

}  // namespace

// A list iterator survives the move, and the emptied entry_ keeps the source from erasing it too.
LiveRelays::Registration::Registration(Registration&& other) noexcept
    : entry_(std::move(other.entry_)), shard_(other.shard_), at_(other.at_) {
    other.entry_.reset();
}

LiveRelays::Registration& LiveRelays::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        entry_ = std::move(other.entry_);
        shard_ = other.shard_;
        at_ = other.at_;
        other.entry_.reset();
    }
    return *this;
}

LiveRelays::Registration::~Registration() { reset(); }

void LiveRelays::Registration::reset() {
    if (!entry_) return;
    // The shard stored at registration, not that of the current thread, which may differ.
    auto& shard = shards()[shard_];
    {
        std::lock_guard lock(shard.mutex);
        shard.entries.erase(at_);
    }
    entry_.reset();
}

LiveRelays::Registration LiveRelays::add(std::shared_ptr<RelayStop> stop) {
    Registration r;
    r.entry_ = std::make_shared<Entry>();
    r.entry_->stop = std::move(stop);
    r.shard_ = shard_of_thread();
    auto& shard = shards()[r.shard_];
    {
        std::lock_guard lock(shard.mutex);
        r.at_ = shard.entries.insert(shard.entries.end(), r.entry_);
    }
    // Read after the insertion: a cut that began meanwhile either saw the entry or is seen here.
    if (g_cutting.load()) cut(*r.entry_);
    return r;
}

void LiveRelays::reopen() { g_cutting.store(false); }

size_t LiveRelays::running() {
    size_t n = 0;
    for (auto& shard : shards()) {
        std::lock_guard lock(shard.mutex);
        n += shard.entries.size();
    }
    return n;
}

asio::awaitable<size_t> LiveRelays::cut_all(std::chrono::milliseconds limit) {
    // Raised before the lists are read; the other way round, a relay could register after its
    // shard was copied and still see no cut.
    g_cutting.store(true);
    for (auto& shard : shards()) {
        std::vector<std::shared_ptr<Entry>> taken;
        {
            std::lock_guard lock(shard.mutex);
            taken.assign(shard.entries.begin(), shard.entries.end());
        }
        // Outside the lock: a stop may end its relay at once, and the end drops its registration.
        for (auto& e : taken) cut(*e);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + limit;
    size_t left = running();
    // Looks every 10 ms. A limit of zero gives the count without waiting, and a cancelled wait
    // gives the last count.
    while (left > 0 && std::chrono::steady_clock::now() < until) {
        timer.expires_after(std::chrono::milliseconds(10));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        left = running();
    }
    co_return left;
}

}  // namespace korvane::proxy
