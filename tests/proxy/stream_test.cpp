#include "proxy/stream.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/task_end.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What the client does: bytes sent before the accept, then sends after pauses, then maybe its end.
struct ClientSend {
    std::chrono::milliseconds pause;
    std::string bytes;
    bool then_end = false;
};
struct ReadCase {
    const char* name;
    std::vector<ClientSend> sends;
    size_t read_size;
};

// Each read of the server's stream must come through, whatever the read before it left: nothing
// (a read that drained the socket waits for the next bytes), more bytes, or the end behind them.
const ReadCase kReadCases[] = {
    {"first message sent before the accept", {{0ms, "hello"}}, 64},
    {"a message after a drained read", {{0ms, "a"}, {30ms, "bc"}, {30ms, "def"}}, 64},
    {"bytes with the end right behind them", {{0ms, "xyz", true}}, 64},
    {"the end alone after a drained read", {{0ms, "q"}, {30ms, "", true}}, 64},
    {"reads smaller than what waits", {{0ms, "abcdefghij", true}}, 4},
};

awaitable<void> stream_test_client(tcp::socket& s, std::vector<ClientSend> sends) {
    auto ex = co_await asio::this_coro::executor;
    for (auto& send : sends) {
        if (send.pause.count() > 0) {
            asio::steady_timer t(ex, send.pause);
            co_await t.async_wait(asio::use_awaitable);
        }
        if (!send.bytes.empty()) co_await asio::async_write(s, asio::buffer(send.bytes), asio::use_awaitable);
        if (send.then_end) s.shutdown(tcp::socket::shutdown_send);
    }
}

// The runtime's workers are loops one thread runs; other loops may be run by several.
class TcpStreamReads : public ::testing::TestWithParam<int> {};

TEST_P(TcpStreamReads, EveryMessageAndTheEndComeThroughWhateverTheReadBeforeLeft) {
    for (const auto& c : kReadCases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        bool ends = false;
        for (auto& s : c.sends) {
            expected += s.bytes;
            ends = ends || s.then_end;
        }
        auto got = test::run_async(
            [&](auto ex) -> awaitable<std::string> {
                auto [client, server] = co_await test::product_tcp_pair();
                TcpStream stream(std::move(server));
                asio::co_spawn(ex, stream_test_client(client, c.sends), test::FailOnThrow{"client"});
                std::string out;
                std::vector<uint8_t> buf(c.read_size);
                // Bounded by the bytes expected: each read gives at least one, or the end.
                for (size_t i = 0; i <= expected.size(); ++i) {
                    auto r = co_await stream.read_some(asio::buffer(buf));
                    EXPECT_TRUE(r.ok());
                    if (!r.ok() || *r == 0) break;
                    out.append(buf.begin(), buf.begin() + static_cast<long>(*r));
                    if (!ends && out.size() == expected.size()) break;
                }
                co_return out;
            },
            GetParam());
        EXPECT_EQ(got, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, TcpStreamReads, ::testing::Values(1, BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
                         [](const auto& info) { return info.param == 1 ? "one_thread" : "default"; });

}  // namespace
}  // namespace korvane::proxy
