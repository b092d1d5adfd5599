#include "utils/change_broadcast.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async.hpp"
#include "support/task_end.hpp"
#include "utils/watch_flag.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;

TEST(ChangeBroadcast, SendsReachEveryReceiverFromAnyThread) {
    auto [tx, rx] = ChangeBroadcast::create(8);
    auto rx2 = tx.subscribe();
    asio::io_context io;
    int got = 0;
    for (auto* r : {&rx, &rx2})
        asio::co_spawn(io, [r, &got]() -> asio::awaitable<void> {
            if (co_await r->recv() == ChangeBroadcast::Recv::Notified) ++got;
        }, test::FailOnThrow{"receiver"});
    io.poll();  // both wait now
    std::thread([&tx = tx] { tx.send(); }).join();
    io.run();
    EXPECT_EQ(got, 2);
}

// Receivers are long-lived while io_contexts come and go (a test's, a runtime's): a receiver
// that has waited on one must wait on the next, and die after both.
TEST(ChangeBroadcast, AReceiverOutlivesTheIoContextsItWaitedOn) {
    auto [tx, rx] = ChangeBroadcast::create(8);
    for (int round = 0; round < 2; ++round) {
        asio::io_context io;
        std::optional<ChangeBroadcast::Recv> got;
        asio::co_spawn(io, [&rx = rx, &got]() -> asio::awaitable<void> { got = co_await rx.recv(); },
                       test::FailOnThrow{"receiver"});
        io.poll();  // waiting now
        ASSERT_FALSE(got.has_value());
        tx.send();
        io.run();
        EXPECT_EQ(got, ChangeBroadcast::Recv::Notified) << "round " << round;
    }
    tx.send();  // taken at once, without a wait, by a receiver whose io_contexts are gone
    asio::io_context io;
    std::optional<ChangeBroadcast::Recv> got;
    asio::co_spawn(io, [&rx = rx, &got]() -> asio::awaitable<void> { got = co_await rx.recv(); },
                   test::FailOnThrow{"receiver"});
    io.run();
    EXPECT_EQ(got, ChangeBroadcast::Recv::Notified);
}

// Either channel closes only when the last copy of its sender goes: a receiver waiting on it
// then learns so, and not before.
TEST(ChannelEnds, TheLastSenderCopyGoingClosesTheChannel) {
    {
        auto [tx, rx] = ChangeBroadcast::create(8);
        std::optional<ChangeBroadcast::Sender> copy(tx);
        asio::io_context io;
        std::optional<ChangeBroadcast::Recv> got;
        asio::co_spawn(io, [&rx = rx, &got]() -> asio::awaitable<void> { got = co_await rx.recv(); },
                       test::FailOnThrow{"receiver"});
        io.poll();
        { auto gone = std::move(tx); }
        io.poll();
        EXPECT_FALSE(got.has_value()) << "closed while a copy of the sender lives";
        copy.reset();
        io.run();
        EXPECT_EQ(got, ChangeBroadcast::Recv::Closed);
    }
    {
        auto [tx, rx] = WatchFlag::create(false);
        std::optional<WatchFlag::Sender> copy(tx);
        EXPECT_TRUE(copy->has_receivers());
        asio::io_context io;
        bool done = false;
        std::optional<bool> got{true};
        asio::co_spawn(io, [&rx = rx, &got, &done]() -> asio::awaitable<void> {
            got = co_await rx.changed();
            done = true;
        }, test::FailOnThrow{"watcher"});
        io.poll();
        { auto gone = std::move(tx); }
        io.poll();
        EXPECT_FALSE(done) << "closed while a copy of the sender lives";
        copy.reset();
        io.run();
        EXPECT_TRUE(done);
        EXPECT_EQ(got, std::nullopt);
    }
}

}  // namespace
}  // namespace korvane
