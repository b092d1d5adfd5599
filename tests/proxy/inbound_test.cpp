/*
 * Drives the inbound factory, the start of configured inbounds and the system proxy guards without
 * opening a real listener. FakeInbound stands behind a small kind table, so build_inbound and
 * init_inbounds run their own lookup and start logic on inbounds that either fail at once or wait
 * until cancelled. The guard tests swap the process-wide proxy setter for one that records or
 * prints its calls, and the recorded sequence is what they compare. Both the setter and the
 * tracked tasks outlive a single call, so the tests put the setter back and abort the tasks before
 * their runtime goes.
 */
#include "proxy/inbound/inbound.hpp"

#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "proxy/inbound/system_proxy_guard.hpp"
#include "utils/runtime.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy {
namespace inbound_test {

namespace asio = boost::asio;
using asio::awaitable;

// An inbound with no socket: the flag chosen at construction decides whether run() fails straight
// away or stays pending like a serving listener.
class FakeInbound : public Inbound {
public:
    FakeInbound(std::string tag, std::string protocol, bool fail)
        : tag_(std::move(tag)), protocol_(std::move(protocol)), fail_(fail) {}
    std::string_view protocol() const override { return protocol_; }
    const std::string& tag() const override { return tag_; }
    awaitable<Result<void>> run() override {
        if (fail_) co_return Error("Address already in use (os error 98)").context("bind failed");
        // Serves until cancelled.
        asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        // A timer set to time_point::max() does not expire, so this wait ends only through
        // cancellation; that keeps the task in the tracked count for as long as a test needs it.
        co_await t.async_wait(asio::use_awaitable);
        co_return Result<void>{};
    }

private:
    std::string tag_, protocol_;
    bool fail_;
};

Result<InboundPtr> make_mix(std::string tag, const config::InboundConfig&) {
    return InboundPtr(std::make_shared<FakeInbound>(std::move(tag), "mix", false));
}
Result<InboundPtr> make_quic(std::string tag, const config::InboundConfig& c) {
    // The missing port is refused here, in the kind's own builder, which lets the factory test see
    // that a builder's error comes back with its words unchanged.
    if (!c.port) return Error("require port");
    return InboundPtr(std::make_shared<FakeInbound>(std::move(tag), "shadowquic", false));
}
const InboundKind kTestKinds[] = {{"mix", &make_mix}, {"shadowquic", &make_quic}};

// The port defaults to 1080 so that entries pass make_quic; passing std::nullopt is the way to
// reach its refusal.
config::InboundConfig entry(std::string type, std::optional<uint16_t> port = 1080) {
    config::InboundConfig c;
    c.type = std::move(type);
    c.port = port;
    return c;
}

TEST(InboundFactory, KindsAreMatchedAfterLowerCasing) {
    for (const char* t : {"MIX", "Mix", "mix"}) {
        auto r = build_inbound("m", entry(t), kTestKinds);
        ASSERT_TRUE(r.ok()) << t;
        EXPECT_EQ((*r)->protocol(), "mix");
        EXPECT_EQ((*r)->tag(), "m");
    }
    EXPECT_TRUE(build_inbound("q", entry("ShadowQUIC"), kTestKinds).ok());
    // The message holds the lower-cased type, not the text of the entry: "SOCKS" is reported as
    // "socks".
    EXPECT_EQ(build_inbound("s", entry("SOCKS"), kTestKinds).error().message(), "Unknown inbound type: socks");
    EXPECT_EQ(build_inbound("q", entry("shadowquic", std::nullopt), kTestKinds).error().message(), "require port");
    // The real table has the kind; the entry lacks its address.
    EXPECT_EQ(build_inbound("m", entry("MIX")).error().message(), "Required address");
}

class InboundRunner : public ::testing::Test {
protected:
    void SetUp() override { rt_ = Runtime::build(2).value(); }
    void TearDown() override {
        // The abort runs on the runtime's own loop and is waited for from the test thread. It has
        // to finish before the reset below, as the inbounds started by a test are still waiting on
        // timers of that runtime.
        asio::co_spawn(rt_->io(), abort_tracked_tasks(), asio::use_future).get();
        rt_.reset();
    }
    std::unique_ptr<Runtime> rt_;
};

TEST_F(InboundRunner, StartsEachInboundUntilTheFirstBadEntry) {
    // Counts are compared with this starting value, so tasks that were tracked before the test do
    // not disturb it.
    size_t before = tracked_task_count();
    config::Config empty;
    EXPECT_TRUE(init_inbounds(empty, kTestKinds).ok());
    EXPECT_EQ(tracked_task_count(), before);

    config::Config cfg;
    cfg.inbounds["a"] = entry("mix");
    cfg.inbounds["b"] = entry("Mix");
    // The unknown kind sits third by key. Starting goes in key order, so two good entries come
    // before it and one after it, which separates stopping at the error from skipping over it or
    // checking everything first.
    cfg.inbounds["c"] = entry("http");
    cfg.inbounds["d"] = entry("mix");
    auto r = init_inbounds(cfg, kTestKinds);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Unknown inbound type: http");
    EXPECT_EQ(tracked_task_count(), before + 2);  // a and b run on; d was never reached
}

TEST(InboundRunnerDeathTest, AFailedInboundReleasesTheSystemProxyAndExitsWithCode1) {
    // The threadsafe style runs the test binary anew for the child instead of going on from a bare
    // fork, which matters because other tests in this process create runtimes with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        // EXPECT_EXIT matches what the child writes to stderr, so the setter prints its calls
        // there; calls recorded in memory would be lost with the child.
        replace_system_proxy_setter([](bool on, const std::string& host, uint16_t port) -> Result<void> {
            std::fprintf(stderr, "proxy %s %s:%u\n", on ? "on" : "off", host.c_str(), port);
            return {};
        });
        // Another inbound's guard, alive when the process ends without unwinding.
        auto guard = enable_inbound_system_proxy(true, "0.0.0.0", 8080);
        asio::io_context io;
        asio::co_spawn(io, run_inbound("bad", std::make_shared<FakeInbound>("bad", "mix", true)), asio::detached);
        io.run();
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(1), "proxy on 127.0.0.1:8080\nproxy off 127.0.0.1:8080");
}

// The state is static because the setter is installed as a plain function. It is shared between
// tests, so each test that uses it clears the list and the flag first.
struct SetterCalls {
    static inline std::vector<std::string> calls;
    static inline bool fail = false;
    static Result<void> record(bool on, const std::string& host, uint16_t port) {
        // The call is noted before the failure is decided, so a refused call is in the list too.
        calls.push_back(fmt::format("{} {}:{}", on ? "on" : "off", host, port));
        if (fail) return Error("refused");
        return {};
    }
};

TEST(SystemProxyGuard, PointsAtTheListenerAndTurnsOffOnce) {
    auto previous = replace_system_proxy_setter(&SetterCalls::record);
    SetterCalls::calls.clear();
    SetterCalls::fail = false;
    EXPECT_EQ(enable_inbound_system_proxy(false, "0.0.0.0", 1), nullptr);
    {
        auto a = enable_inbound_system_proxy(true, "::", 1080);
        auto b = enable_inbound_system_proxy(true, "192.168.1.10", 8080);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // This releases both guards while a and b still hold them. One "off" is expected, for the
        // newest proxy, and the destructors at the end of the block must add nothing.
        release_system_proxy_guards();
    }
    SetterCalls::fail = true;
    EXPECT_EQ(enable_inbound_system_proxy(true, "127.0.0.1", 1), nullptr);  // logged; no guard
    replace_system_proxy_setter(previous);
    EXPECT_EQ(SetterCalls::calls, (std::vector<std::string>{"on 127.0.0.1:1080", "on 192.168.1.10:8080",
                                                            "off 192.168.1.10:8080", "on 127.0.0.1:1"}));
}

TEST(SystemProxyGuard, OnlyTheLastGuardTurnsTheProxyOff) {
    auto previous = replace_system_proxy_setter(&SetterCalls::record);
    SetterCalls::calls.clear();
    SetterCalls::fail = false;
    auto a = enable_inbound_system_proxy(true, "127.0.0.1", 1);
    auto b = enable_inbound_system_proxy(true, "127.0.0.1", 2);
    auto c = enable_inbound_system_proxy(true, "127.0.0.1", 3);
    // Dropping a guard that is not the current proxy makes no setter call, so the expected list
    // has no entry for this step.
    a.reset();  // c is still the proxy
    c.reset();  // the proxy goes back to b, not to a closed listener
    // The explicit release turns the proxy off, as b is the last guard left; the reset after it
    // finds the guard already released and must not repeat the call.
    b->release();
    b.reset();
    replace_system_proxy_setter(previous);
    EXPECT_EQ(SetterCalls::calls, (std::vector<std::string>{"on 127.0.0.1:1", "on 127.0.0.1:2", "on 127.0.0.1:3",
                                                            "on 127.0.0.1:2", "off 127.0.0.1:2"}));
}

}  // namespace inbound_test
}  // namespace korvane::proxy
