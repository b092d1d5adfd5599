// The coroutine shapes GCC 12 builds wrong (docs/architecture.md, "GCC 12 coroutine rules"), each
// as the smallest program that shows it, beside the form the rule prescribes. Built by the build
// the shipped binary comes from, at its flags, and run by the test command with the end-to-end
// tests. Under GCC 12 the wrong shape must still go wrong (in a child process): the day it does
// not, its rule is out of date. Under any other compiler every shape must work.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::gcc12_coroutines_test {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr bool kGcc12 = true;
#else
constexpr bool kGcc12 = false;
#endif

// Counts the objects alive: a copy destroyed twice takes it below zero.
struct Tracked {
    static inline int live = 0;
    Tracked() { ++live; }
    Tracked(const Tracked&) { ++live; }
    Tracked(Tracked&&) noexcept { ++live; }
    ~Tracked() { --live; }
};

struct Packet {
    std::shared_ptr<std::vector<int>> payload;
    std::string from;
};

std::shared_ptr<std::vector<int>> payload_of(int b) { return std::make_shared<std::vector<int>>(8, b); }
Packet packet_of(int b) { return Packet{payload_of(b), {}}; }

// A turn through the loop: every wait below suspends.
awaitable<bool> a_turn() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return true;
}

struct Queue {
    std::vector<Packet> items;
    bool push(Packet p) {
        items.push_back(std::move(p));
        return true;
    }
    // The wrong shape: a co_await in an if condition, and a co_return that reads a parameter.
    awaitable<bool> send_wrong(Packet p) {
        if (!co_await a_turn()) co_return false;
        co_return push(std::move(p));
    }
    // Either one bound to a named local is enough.
    awaitable<bool> send_awaited_named(Packet p) {
        bool turned = co_await a_turn();
        if (!turned) co_return false;
        co_return push(std::move(p));
    }
    awaitable<bool> send_result_named(Packet p) {
        if (!co_await a_turn()) co_return false;
        bool pushed = push(std::move(p));
        co_return pushed;
    }
};

struct Options {
    std::string name;
    int n = 0;
    Tracked t{};
};

awaitable<int> take(Options o, std::function<int(int)> f) {
    co_await a_turn();
    co_return f(o.n + static_cast<int>(o.name.size()));
}

// No coroutine, but a function that gives one's awaitable, as Asio's initiating functions do:
// what GCC 12 builds wrong is the caller's.
awaitable<int> take_through(Options o, std::function<int(int)> f) { return take(std::move(o), std::move(f)); }

// Runs `body` on a loop of its own to its end; gives whether it ended with `true`.
template <class Body>
bool run(Body body) {
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(io, [&]() -> awaitable<void> { ok = co_await body(); }, asio::detached);
    io.run();
    return ok;
}

// Runs `shape` in a child process, which exits 0 when the shape did its work and ended.
template <class Shape>
void expect_wrong_under_gcc12(Shape shape) {
    if (kGcc12) {
        EXPECT_EXIT(std::exit(shape() ? 0 : 1), [](int status) { return status != 0; }, "");
    } else {
        EXPECT_EXIT(std::exit(shape() ? 0 : 1), testing::ExitedWithCode(0), "");
    }
}

class Gcc12Coroutines : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        Tracked::live = 0;
    }
};

TEST_F(Gcc12Coroutines, AnAwaitInAConditionWithAResultThatReadsAParameterBreaksTheFrame) {
    expect_wrong_under_gcc12([] {
        Queue q;
        return run([&]() -> awaitable<bool> {
                   Packet p = packet_of(1);
                   bool sent = co_await q.send_wrong(std::move(p));
                   co_return sent;
               }) &&
               q.items.size() == 1 && q.items[0].payload && (*q.items[0].payload)[0] == 1;
    });
    Queue q;
    const bool sent = run([&]() -> awaitable<bool> {
        Packet a = packet_of(2);
        bool sent_a = co_await q.send_awaited_named(std::move(a));
        Packet b = packet_of(3);
        bool sent_b = co_await q.send_result_named(std::move(b));
        co_return sent_a && sent_b;
    });
    EXPECT_TRUE(sent);
    ASSERT_EQ(q.items.size(), 2u);
    EXPECT_EQ((*q.items[0].payload)[0], 2);
    EXPECT_EQ((*q.items[1].payload)[0], 3);
}

// A temporary built in place in the argument list of an awaited call (a braced aggregate, a
// lambda), in a condition or not, is destroyed twice, whether the callee is a coroutine or not;
// one a function returns is not.
TEST_F(Gcc12Coroutines, ATemporaryBuiltInAnAwaitedCallsArgumentsIsDestroyedTwice) {
    expect_wrong_under_gcc12([] {
        Queue q;
        return run([&]() -> awaitable<bool> {
            bool sent = co_await q.send_result_named(Packet{payload_of(4), {}});
            co_return sent;
        });
    });
    expect_wrong_under_gcc12([] {
        Queue q;
        return run([&]() -> awaitable<bool> {
            if (!co_await q.send_result_named(Packet{payload_of(5), {}})) co_return false;
            co_return true;
        });
    });
    expect_wrong_under_gcc12([] {
        int got = 0;
        run([&]() -> awaitable<bool> {
            std::function<int(int)> f = [](int x) { return x + 1; };
            got = co_await take(Options{std::string(40, 'n'), 2}, f);
            co_return true;
        });
        return got == 43 && Tracked::live == 0;
    });
    expect_wrong_under_gcc12([] {
        int got = 0;
        run([&]() -> awaitable<bool> {
            Options o{std::string(40, 'n'), 2};
            got = co_await take(o, [t = Tracked()](int x) { return x + 1; });
            co_return true;
        });
        return got == 43 && Tracked::live == 0;
    });
    expect_wrong_under_gcc12([] {
        int got = 0;
        run([&]() -> awaitable<bool> {
            std::function<int(int)> f = [](int x) { return x + 1; };
            got = co_await take_through(Options{std::string(40, 'n'), 2}, f);
            co_return true;
        });
        return got == 43 && Tracked::live == 0;
    });
    // Named locals, and a temporary a function returns, are destroyed once.
    Queue q;
    int got = 0;
    const bool sent = run([&]() -> awaitable<bool> {
        bool pushed = co_await q.send_result_named(packet_of(6));
        Options o{std::string(40, 'n'), 2};
        std::function<int(int)> f = [t = Tracked()](int x) { return x + 1; };
        got = co_await take(o, f);
        co_return pushed;
    });
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, 43);
    ASSERT_EQ(q.items.size(), 1u);
    EXPECT_EQ((*q.items[0].payload)[0], 6);
}

}  // namespace
}  // namespace korvane::gcc12_coroutines_test
