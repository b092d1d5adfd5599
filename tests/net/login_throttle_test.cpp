#include "net/login_throttle.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

namespace korvane::net {
namespace {

using namespace std::chrono_literals;
using Time = LoginLedger::Time;

TEST(LoginThrottle, DelayGrowsWithRecentFailuresUpToTheCap) {
    struct Case {
        size_t failures;
        std::chrono::milliseconds delay;
    } cases[] = {
        {0, 0ms}, {1, 50ms}, {2, 100ms}, {3, 150ms}, {10, 500ms}, {39, 1950ms}, {40, 2000ms}, {41, 2000ms},
        {1000, 2000ms}, {SIZE_MAX, 2000ms},
    };
    for (const auto& c : cases) EXPECT_EQ(login_delay(c.failures), c.delay) << c.failures;
    EXPECT_EQ(login_delay(SIZE_MAX), kLoginDelayCap);
}

// A guesser of `parallel` connections, each sending its next wrong guess as soon as the last one
// is answered, on a clock of the test's own: how long its `guesses` take.
std::chrono::milliseconds time_for_guesses(size_t parallel, size_t guesses, LoginLedger& ledger, Time& now,
                                           const std::string& peer) {
    const Time start = now;
    std::vector<LoginLedger::Ticket> waiting;
    size_t answered = 0;
    // Each turn of the loop answers at least one guess or moves the clock on.
    for (size_t step = 0; step < 100 * guesses + 1000 && answered < guesses; ++step) {
        while (waiting.size() < parallel) {
            auto t = ledger.enter(peer, now);
            if (!t) break;
            waiting.push_back(*t);
        }
        Time next = Time::max();
        for (size_t i = 0; i < waiting.size();) {
            auto a = ledger.ask(peer, waiting[i], now);
            if (a.go) {
                ledger.report(peer, true, now);
                ++answered;
                waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
                next = now;
                break;
            }
            next = std::min(next, a.ask_again);
            ++i;
        }
        if (next > now) now = next;
    }
    for (auto t : waiting) ledger.leave(peer, t);
    EXPECT_EQ(answered, guesses);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
}

TEST(LoginThrottle, ParallelConnectionsBuyNoMoreGuesses) {
    for (size_t parallel : {1, 16, 1000}) {
        SCOPED_TRACE(parallel);
        LoginLedger ledger;
        Time now{};
        auto took = time_for_guesses(parallel, 1000, ledger, now, "192.0.2.7");
        // A minute at the very least; in fact nearly a cap per guess once the delay has grown.
        EXPECT_GE(took, 60s);
        EXPECT_GE(took, 900 * kLoginDelayCap);
        EXPECT_EQ(ledger.recent_failures("192.0.2.7", now), 1000u);
    }
}

TEST(LoginThrottle, RightPasswordOfTheOwnerWaitsAtMostTheCap) {
    LoginLedger ledger;
    Time now{};
    time_for_guesses(4, 50, ledger, now, "127.0.0.1 uid 65534");
    // Another account of the same address has a line of its own, and no failures.
    auto owner = ledger.enter("127.0.0.1 uid 0", now);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(ledger.ask("127.0.0.1 uid 0", *owner, now).go);
    ledger.report("127.0.0.1 uid 0", false, now);
    EXPECT_EQ(ledger.recent_failures("127.0.0.1 uid 0", now), 0u);
    // On the guesser's own key a check that is next in line waits for one delay, never more.
    auto next = ledger.enter("127.0.0.1 uid 65534", now);
    ASSERT_TRUE(next);
    auto a = ledger.ask("127.0.0.1 uid 65534", *next, now);
    EXPECT_FALSE(a.go);
    EXPECT_LE(a.ask_again - now, kLoginDelayCap);
    EXPECT_TRUE(ledger.ask("127.0.0.1 uid 65534", *next, a.ask_again).go);
}

TEST(LoginThrottle, AQuietMinuteForgetsTheFailures) {
    LoginLedger ledger;
    Time now{};
    time_for_guesses(1, 5, ledger, now, "p");
    const Time last = now;
    EXPECT_EQ(ledger.recent_failures("p", last + 59s), 5u);
    EXPECT_EQ(ledger.recent_failures("p", last + 60s), 0u);
    // Forgotten, so the next check runs at once, and the peer holds no memory.
    auto t = ledger.enter("p", last + 60s);
    ASSERT_TRUE(t);
    EXPECT_TRUE(ledger.ask("p", *t, last + 60s).go);
    ledger.report("p", false, last + 60s);
    EXPECT_EQ(ledger.peers(), 0u);
    // A failure inside the minute keeps the count going.
    time_for_guesses(1, 2, ledger, now, "q");
    const Time q_last = now;
    time_for_guesses(1, 1, ledger, now = q_last + 50s, "q");
    EXPECT_EQ(ledger.recent_failures("q", now + 59s), 3u);
}

TEST(LoginThrottle, LinesAreShortAndGivenUpPlacesAreFreed) {
    LoginLedger ledger;
    Time now{};
    // Without failures a few checks run side by side, then the rest wait.
    std::vector<LoginLedger::Ticket> tickets;
    for (size_t i = 0; i < kLoginWaitingPerPeer; ++i) {
        auto t = ledger.enter("p", now);
        ASSERT_TRUE(t) << i;
        tickets.push_back(*t);
    }
    EXPECT_FALSE(ledger.enter("p", now).has_value());
    size_t went = 0;
    for (auto t : tickets) went += ledger.ask("p", t, now).go ? 1 : 0;
    EXPECT_EQ(went, kLoginChecksAtOnce);
    // One failure: the rest go one at a time, the first of them after the first delay.
    ledger.report("p", true, now);
    for (size_t i = 1; i < kLoginChecksAtOnce; ++i) ledger.report("p", false, now);
    auto next = tickets[kLoginChecksAtOnce];
    auto a = ledger.ask("p", next, now);
    EXPECT_FALSE(a.go);
    EXPECT_EQ(a.ask_again, now + kLoginDelayStep);
    // The first in line gives up: the one behind it takes its turn.
    ledger.leave("p", next);
    EXPECT_TRUE(ledger.ask("p", tickets[kLoginChecksAtOnce + 1], now + kLoginDelayStep).go);
    EXPECT_FALSE(ledger.ask("p", tickets[kLoginChecksAtOnce + 2], now + kLoginDelayStep).go);
}

TEST(LoginThrottle, LoopbackPeersAreToldApartByTheirAccount) {
    auto lo = boost::asio::ip::make_address("127.0.0.1");
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener(io, {lo, 0});
    boost::asio::ip::tcp::socket client(io);
    client.connect(listener.local_endpoint());
    auto server = listener.accept();
    auto peer = login_peer(server.remote_endpoint(), server.local_endpoint());
    EXPECT_EQ(peer.address, lo);
    EXPECT_EQ(peer.account, std::optional<uint32_t>(::getuid()));
    EXPECT_EQ(peer.key(), fmt::format("127.0.0.1 uid {}", ::getuid()));
    // No such connection: no account, the address alone.
    auto none = login_peer({lo, 1}, {lo, 2});
    EXPECT_FALSE(none.account.has_value());
    EXPECT_EQ(none.key(), "127.0.0.1");
    auto remote = login_peer({boost::asio::ip::make_address("192.0.2.1"), 1}, {lo, 2});
    EXPECT_FALSE(remote.account.has_value());
}

}  // namespace
}  // namespace korvane::net
