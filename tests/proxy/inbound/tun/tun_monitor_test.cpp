/*
 * Drives tun_interface_monitor_task with fake routing and counts what it does for a given number
 * of interface changes. run_monitor queues the changes, lets the task work through them, closes
 * the broadcast and collects the outcome. CountingRouting reads the reset count at each set-up,
 * which is how the tests see the order of set-up and reset.
 */
#include "proxy/inbound/tun/tun_inbound.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/log_capture.hpp"

namespace korvane::tun {
namespace {

namespace asio = boost::asio;

// Counts every notification of the stop signal, however many come in a row.
struct ResetCounter {
    // Arms once at construction; the callback then arms again after counting, so that the
    // following notification finds a subscription too. The callbacks hold `this`, so the counter
    // has to stay where it was built.
    explicit ResetCounter(proxy::NotifierPtr n) : stop(std::move(n)) { arm(); }
    void arm() {
        subs.push_back(stop->on_notify([this] {
            ++count;
            arm();
        }));
    }
    proxy::NotifierPtr stop;
    int count = 0;
    std::vector<proxy::CancelSignal::Subscription> subs;
};

class CountingRouting final : public platform::TunRouting {
public:
    CountingRouting(bool fail, const ResetCounter& resets) : fail_(fail), resets_(resets) {}
    boost::asio::awaitable<Result<void>> setup() override {
        // Noted before the outcome is decided, so a failing set-up is recorded as well.
        resets_before_setup.push_back(resets_.count);
        if (fail_) co_return Error("Missing default_iface, tun and route not installed/restored.");
        co_return Result<void>{};
    }
    void restore() override {}
    std::vector<int> resets_before_setup;

private:
    bool fail_;
    const ResetCounter& resets_;
};

struct MonitorRun {
    std::vector<int> resets_before_setup;
    int resets = 0;
    std::string ended;
};

// Sends `changes` notifications before the task first waits, then closes the broadcast.
MonitorRun run_monitor(int changes, bool with_routing, bool fail) {
    asio::io_context io;
    auto [sender, receiver] = ChangeBroadcast::create(8);
    auto stop = std::make_shared<proxy::Notifier>();
    ResetCounter resets(stop);
    CountingRouting routing(fail, resets);
    MonitorRun out;
    for (int i = 0; i < changes; ++i) sender.send();
    // Held in an optional so that the sender can be destroyed at a chosen moment.
    std::optional<ChangeBroadcast::Sender> tx(std::move(sender));
    asio::co_spawn(io, tun_interface_monitor_task(std::move(receiver), stop, with_routing ? &routing : nullptr),
                   [&](std::exception_ptr e, Error err) {
                       EXPECT_FALSE(e);
                       out.ended = err.message();
                   });
    // Runs the task through the queued changes until it has nothing left but to wait.
    io.poll();
    // Destroying the sender closes the broadcast, which ends the task and lets run() return.
    tx.reset();
    io.run();
    out.resets_before_setup = routing.resets_before_setup;
    out.resets = resets.count;
    return out;
}

TEST(TunInterfaceMonitor, EveryChangeSetsUpAgainThenResets) {
    auto r = run_monitor(2, true, false);
    // The first set-up saw no reset and the second saw one; had the reset come first, this would
    // read {1, 2}.
    EXPECT_EQ(r.resets_before_setup, (std::vector<int>{0, 1}));  // the set-up runs before the reset
    EXPECT_EQ(r.resets, 2);
    EXPECT_EQ(r.ended, "interface monitor stopped");
}

TEST(TunInterfaceMonitor, WithoutRoutingConnectionsAreStillReset) {
    auto r = run_monitor(1, false, false);
    EXPECT_TRUE(r.resets_before_setup.empty());
    EXPECT_EQ(r.resets, 1);
    EXPECT_EQ(r.ended, "interface monitor stopped");
}

TEST(TunInterfaceMonitor, AFailedSetUpIsLoggedAndConnectionsAreResetAnyway) {
    test::LogCapture logs;
    auto r = run_monitor(1, true, true);
    EXPECT_EQ(r.resets_before_setup.size(), 1u);
    EXPECT_EQ(r.resets, 1);
    // The text after the colon is the error CountingRouting returns, so the log has to carry the
    // cause along.
    EXPECT_EQ(logs.count("Failed to reconfigure routes: Missing default_iface, tun and route not installed/restored."),
              1u);
}

TEST(TunInterfaceMonitor, FallingBehindCountsAsOneChangeAndNeverEndsTheTask) {
    // 20 changes on a broadcast that keeps 8: the receiver lags, and goes on.
    auto r = run_monitor(20, true, false);
    // At least one set-up for the lag, and at most one more for each of the 8 changes still kept:
    // 1 to 9, not 20.
    EXPECT_GE(r.resets_before_setup.size(), 1u);
    EXPECT_LE(r.resets_before_setup.size(), 1u + 8u);
    EXPECT_EQ(r.resets, static_cast<int>(r.resets_before_setup.size()));
    EXPECT_EQ(r.ended, "interface monitor stopped");  // only the closed broadcast ended it
}

}  // namespace
}  // namespace korvane::tun
