#include "utils/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "utils/cpus.hpp"
#include "utils/worker_counter.hpp"
#include "support/task_end.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Runtime, StartsOneWorkerPerUsableCpuByDefault) {
    auto rt = std::move(Runtime::build()).value();
    EXPECT_EQ(rt->worker_count(), usable_cpu_count());
}

// Every handler of a worker's loop runs on that worker's one thread, whatever thread posted it,
// and the hand-out of workers visits each in turn.
TEST(Runtime, EachWorkerRunsItsLoopOnOneThreadOfItsOwn) {
    constexpr size_t kWorkers = 3, kPosts = 200;
    auto rt = std::move(Runtime::build(kWorkers)).value();
    std::mutex m;
    std::vector<std::set<std::thread::id>> seen(kWorkers);
    std::vector<std::set<size_t>> slots(kWorkers);
    std::atomic<size_t> left{kWorkers * kPosts};
    std::promise<void> all;
    for (size_t n = 0; n < kWorkers * kPosts; ++n) {
        auto& io = rt->next_worker();
        size_t i = 0;
        while (&rt->worker(i) != &io) ++i;
        EXPECT_EQ(i, n % kWorkers);
        // Half from this thread, half from the blocking pool.
        auto post_one = [&, i] {
            asio::post(io, [&, i] {
                {
                    std::lock_guard lock(m);
                    seen[i].insert(std::this_thread::get_id());
                    slots[i].insert(worker_slot());
                }
                if (--left == 0) all.set_value();
            });
        };
        if (n % 2) post_one(); else asio::post(rt->blocking(), post_one);
    }
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < kWorkers; ++i) {
        ASSERT_EQ(seen[i].size(), 1u);
        threads.insert(*seen[i].begin());
        ASSERT_EQ(slots[i].size(), 1u);
        EXPECT_NE(*slots[i].begin(), 0u);  // a worker's own slot, not the one of other threads
    }
    EXPECT_EQ(threads.size(), kWorkers);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A socket accepted into another worker's loop completes its operations there, and a coroutine
// spawned on it stays there across its waits: the listener hands connections over this way.
TEST(Runtime, AcceptedSocketLivesOnTheWorkerItWasAcceptedInto) {
    auto rt = std::move(Runtime::build(2)).value();
    std::thread::id listener_thread, first, after_wait;
    std::promise<void> done;
    auto body = [&]() -> asio::awaitable<void> {
        listener_thread = std::this_thread::get_id();
        asio::ip::tcp::acceptor acc(rt->io(), {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(rt->io());
        client.connect(acc.local_endpoint());
        auto peer = co_await acc.async_accept(rt->worker(1).get_executor(), asio::use_awaitable);
        auto handler = [](asio::ip::tcp::socket s, std::thread::id& a, std::thread::id& b) -> asio::awaitable<void> {
            a = std::this_thread::get_id();
            std::array<char, 4> buf;
            co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
            b = std::this_thread::get_id();
        };
        auto ex = peer.get_executor();
        auto f = asio::co_spawn(ex, handler(std::move(peer), first, after_wait), asio::use_future);
        co_await asio::post(rt->io(), asio::use_awaitable);
        asio::write(client, asio::buffer("ping", 4));
        co_await asio::post(rt->blocking(), asio::use_awaitable);
        f.get();
        done.set_value();
    };
    asio::co_spawn(rt->io(), body(), test::FailOnThrow{"body"});
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_NE(first, listener_thread);
    EXPECT_EQ(first, after_wait);
}

TEST(WorkerCounter, SumsTheAdditionsOfEveryThread) {
    constexpr size_t kWorkers = 4;
    constexpr uint64_t kEach = 10000;
    auto rt = std::move(Runtime::build(kWorkers)).value();
    WorkerCounter up, current;
    current += 5;  // a thread that is no worker has a slot too
    std::atomic<size_t> left{kWorkers};
    std::promise<void> all;
    for (size_t i = 0; i < kWorkers; ++i) {
        asio::post(rt->worker(i), [&, i] {
            for (uint64_t n = 0; n < kEach; ++n) up += 1;
            // A decrement on another thread than its increment still sums right.
            if (i % 2) current -= 1;
            else current += 1;
            if (--left == 0) all.set_value();
        });
    }
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(up.load(), kWorkers * kEach);
    EXPECT_EQ(uint64_t(current), 5u);
    current -= 5;
    EXPECT_EQ(current.load(), 0u);
}

}  // namespace
}  // namespace korvane
