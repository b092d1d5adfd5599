// The path settings as both ends of a loopback connection apply them, read back through the
// path figures: without discovery every packet has the configured size from the start; with it
// the size grows from QUIC's 1200 bytes to what probes confirmed.

#include <gtest/gtest.h>

#include "proxy/quic_wrap/loopback_pair.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"

namespace korvane::quic_path_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(QuicPath, FiguresShowThePacketSizeInUse) {
    struct Case {
        bool discovery;
        uint16_t initial_mtu, min_mtu;
        uint16_t low, high;  // what both ends report once settled
    };
    const Case cases[] = {
        {false, 1300, 1200, 1300, 1300},
        {false, 1250, 1350, 1350, 1350},
        {false, 1000, 1000, 1200, 1200},
        // Loopback takes any size: discovery ends at the largest size it probes, within the bound.
        {true, 1400, 1400, 1401, 1452},
    };
    for (const auto& c : cases) {
        auto verdict = test::run_async([&](auto ex) -> asio::awaitable<std::string> {
            quic::QuicSettings settings;
            settings.mtu_discovery = c.discovery;
            settings.initial_mtu = c.initial_mtu;
            settings.min_mtu = c.min_mtu;
            auto pair = co_await test::open_quic_loopback_pair(ex, settings);
            if (!pair) co_return "set-up: " + pair.error().one_line();
            auto stream = co_await pair->client_conn->open_bi();
            if (!stream) co_return "open: " + stream.error().one_line();
            std::vector<uint8_t> data(200'000, 0x11);
            if (!co_await proxy::write_all(**stream, asio::buffer(data))) co_return "write";
            auto within = [&](uint16_t mtu) { return c.low <= mtu && mtu <= c.high; };
            auto settled = [&] {
                return within(pair->client_conn->path_stats().mtu) && within(pair->server_conn->path_stats().mtu);
            };
            bool ok = co_await test::eventually(settled);
            auto cs = pair->client_conn->path_stats();
            auto ss = pair->server_conn->path_stats();
            pair->client_conn->close(0, "");
            if (!ok) co_return fmt::format("mtu client {} server {}", cs.mtu, ss.mtu);
            if (cs.sent_packets == 0 || ss.sent_packets == 0) co_return "no packets counted";
            if (cs.lost_packets != 0) co_return fmt::format("{} lost on loopback", cs.lost_packets);
            // A datagram fits in a packet of that size, with its headers.
            if (pair->client_conn->max_datagram_size() >= cs.mtu) co_return "datagram limit not below the mtu";
            co_return "ok";
        });
        EXPECT_EQ(verdict, "ok") << "discovery " << c.discovery << " initial " << c.initial_mtu << " min " << c.min_mtu;
    }
}

}  // namespace korvane::quic_path_test
