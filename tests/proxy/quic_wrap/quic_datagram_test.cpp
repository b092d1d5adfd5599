// Datagrams over a real loopback connection: the size limit is what the path takes now, so a
// datagram the connection accepts arrives, and one it cannot carry is refused, never lost unsaid.

#include <gtest/gtest.h>

#include <set>

#include "support/async.hpp"
#include "proxy/quic_wrap/loopback_pair.hpp"

namespace korvane::quic_datagram_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(QuicDatagram, EveryAcceptedSizeArrivesAndLargerOnesAreRefused) {
    auto verdict = test::run_async([](auto ex) -> asio::awaitable<std::string> {
        auto settings = quic::QuicSettings{};
        auto pair = co_await test::open_quic_loopback_pair(ex, settings);
        if (!pair) co_return "set-up: " + pair.error().one_line();
        auto& client = pair->client_conn;
        // Right after the handshake the path has confirmed only QUIC's 1200 bytes; discovery
        // raises it meanwhile. Sizes around both limits, each sent once.
        std::set<size_t> accepted;
        size_t refused = 0;
        std::string refusal;
        for (size_t size = 1100; size <= 1460; ++size) {
            size_t limit = client->max_datagram_size();
            std::vector<uint8_t> d(size, static_cast<uint8_t>(size));
            auto r = co_await client->send_datagram(d);
            if (r) {
                if (size > limit && client->max_datagram_size() == limit)
                    co_return fmt::format("{} bytes accepted over the limit of {}", size, limit);
                accepted.insert(size);
            } else {
                ++refused;
                refusal = r.error().one_line();
            }
        }
        if (accepted.empty() || refused == 0) co_return fmt::format("{} accepted, {} refused", accepted.size(), refused);
        if (refusal.find("too large") == std::string::npos) co_return "refused with: " + refusal;
        std::set<size_t> arrived;
        while (arrived.size() < accepted.size()) {
            auto read = pair->server_conn->read_datagram();
            auto d = co_await proxy::with_timeout(std::move(read), 5s);
            if (!d || !*d) break;
            const auto& bytes = **d;
            if (!bytes.empty() && bytes.front() != static_cast<uint8_t>(bytes.size())) co_return "a datagram changed";
            arrived.insert(bytes.size());
        }
        std::vector<size_t> lost;
        std::set_difference(accepted.begin(), accepted.end(), arrived.begin(), arrived.end(), std::back_inserter(lost));
        pair->client_conn->close(0, "");
        if (!lost.empty())
            co_return fmt::format("{} of {} accepted datagrams lost, sizes {} to {}", lost.size(), accepted.size(),
                                  lost.front(), lost.back());
        co_return "ok";
    });
    EXPECT_EQ(verdict, "ok");
}

}  // namespace korvane::quic_datagram_test
