// Datagrams that are no QUIC packet of ours, at a server's and at a client's socket: each is
// dropped, and the endpoints go on serving.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "proxy/quic_wrap/detail.hpp"
#include "proxy/quic_wrap/quic.hpp"
#include "proxy/timeout.hpp"

namespace korvane::quic_noise_test {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A long header: flags, version, the two ids with their lengths, then `rest` bytes.
Bytes long_header(uint8_t flags, uint32_t version, size_t dcidlen, size_t scidlen, size_t rest) {
    Bytes p{flags, uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8), uint8_t(version)};
    p.push_back(uint8_t(dcidlen));
    p.insert(p.end(), dcidlen, 0xd1);
    p.push_back(uint8_t(scidlen));
    p.insert(p.end(), scidlen, 0x5c);
    p.insert(p.end(), rest, 0xaa);
    return p;
}

Bytes cut(Bytes p, size_t n) {
    p.resize(n);
    return p;
}

// Random datagrams of every length up to 1500 in turn, a share of them dressed as QUIC v1 long
// headers (Initials among them) or as short headers, so that they get past the first checks.
class Noise {
public:
    explicit Noise(uint32_t seed) : rng_(seed) {}

    const Bytes& next() {
        size_t len = i_ % 1501;
        p_.resize(len);
        for (size_t k = 0; k < len; k += 4) {
            uint32_t r = rng_();
            std::memcpy(p_.data() + k, &r, std::min<size_t>(4, len - k));
        }
        if (len >= 7) {
            switch (i_ % 4) {
                case 0:  // a v1 long header with random id lengths (some beyond 20)
                    p_[0] = uint8_t(0xc0 | (rng_() & 0x3f));
                    p_[1] = p_[2] = p_[3] = 0;
                    p_[4] = 1;
                    p_[5] = uint8_t(rng_() % 24);
                    break;
                case 1:  // a short header
                    p_[0] = uint8_t(0x40 | (rng_() & 0x3f));
                    break;
                default: break;
            }
        }
        ++i_;
        return p_;
    }

private:
    std::mt19937 rng_;
    size_t i_ = 0;
    Bytes p_;
};

TEST(QuicPacketHead, RefusesWhatIsNoPacketOfOurs) {
    const Bytes initial = long_header(0xc0, NGTCP2_PROTO_VER_V1, 8, 8, 1200);
    struct Case {
        const char* name;
        Bytes packet;
        bool ours;
    };
    std::vector<Case> cases = {
        {"empty", {}, false},
        {"one byte", {0x40}, false},
        {"short header one byte short", Bytes(quic::detail::kMinShortPacket - 1, 0x41), false},
        {"short header", Bytes(quic::detail::kMinShortPacket, 0x41), true},
        {"v1 Initial", initial, true},
        {"version negotiation", long_header(0xc0, 0, 8, 8, 16), false},
        {"unknown version", long_header(0xc0, 0x1a2a3a4a, 8, 8, 1200), false},
        {"destination id of 21 bytes", long_header(0xc0, NGTCP2_PROTO_VER_V1, 21, 8, 1200), false},
        {"source id of 21 bytes", long_header(0xc0, NGTCP2_PROTO_VER_V1, 8, 21, 1200), false},
        {"ids of 20 bytes", long_header(0xc0, NGTCP2_PROTO_VER_V1, 20, 20, 0), true},
        {"cut in the version", cut(initial, 4), false},
        {"cut before the id length", cut(initial, 5), false},
        {"cut in the destination id", cut(initial, 10), false},
        {"cut before the source id length", cut(initial, 14), false},
        {"cut in the source id", cut(initial, 20), false},
    };
    for (const auto& c : cases) {
        auto head = quic::detail::read_packet_head(c.packet.data(), c.packet.size());
        EXPECT_EQ(head.has_value(), c.ours) << c.name;
    }
}

// Whatever passes the check goes on to ngtcp2's own header decoders, as a server's unknown
// packet does: none of them may abort the process.
TEST(QuicPacketHead, TwoHundredThousandRandomDatagrams) {
    size_t passed = 0;
    Noise noise(7);
    for (int i = 0; i < 200'000; ++i) {
        const Bytes& p = noise.next();
        auto head = quic::detail::read_packet_head(p.data(), p.size());
        if (!head) continue;
        ++passed;
        ngtcp2_pkt_hd hd;
        (void)ngtcp2_accept(&hd, p.data(), p.size());
    }
    EXPECT_GT(passed, 10'000u);  // the dressed ones reach the decoders
}

// Real sockets: noise from an unrelated port at a server and at a client, then the connection
// still carries a stream and a new client is still served.
TEST(QuicLoopback, NoiseAtBothSocketsIsDropped) {
    // Named: GCC 12 destroys the temporaries of a co_await expression twice.
    const std::string any = "127.0.0.1:0";
    const proxy::InboundTlsOptions tls;
    const quic::QuicSettings settings;
    auto result = test::run_async([&](auto ex) -> asio::awaitable<std::string> {
        auto server = co_await quic::QuicServer::create(any, tls, settings);
        if (!server) co_return "server: " + server.error().one_line();
        auto at = udp::endpoint(asio::ip::make_address("127.0.0.1"), (*server)->local_address().port());
        quic::QuicClientOptions options;
        options.verify_certificates = false;
        auto connect = [&]() -> asio::awaitable<Result<quic::QuicConnectionPtr>> {
            udp::socket s(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            auto client = quic::QuicClient::create(std::move(s), options);
            if (!client) co_return std::move(client).error();
            auto conn = co_await proxy::with_timeout((*client)->connect(at), 5s);
            if (!conn) co_return Error("connect timed out");
            co_return std::move(*conn);
        };
        udp::socket first_sock(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto client_at = first_sock.local_endpoint();
        auto client = quic::QuicClient::create(std::move(first_sock), options);
        if (!client) co_return "client: " + client.error().one_line();
        auto conn = co_await proxy::with_timeout((*client)->connect(at), 5s);
        if (!conn) co_return "first connect timed out";
        if (!*conn) co_return "first connect: " + conn->error().one_line();
        auto in = co_await proxy::with_timeout((*server)->accept(), 5s);
        if (!in || !*in) co_return "not accepted";

        udp::socket noisy(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        Noise noise(11);
        for (size_t n = 1; n <= 3000; ++n) {
            boost::system::error_code ec;
            noisy.send_to(asio::buffer(noise.next()), (n % 2) ? at : client_at, 0, ec);
            if (n % 200 == 0) {
                // Room for the receive loops, so that the noise is read rather than lost in a full buffer.
                asio::steady_timer t(ex, 1ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        }
        for (int i = 0; i < 20; ++i) {
            boost::system::error_code ec;
            noisy.send_to(asio::buffer(Bytes{}), i % 2 ? at : client_at, 0, ec);
        }

        auto st = co_await (**conn)->open_bi();
        if (!st) co_return "open: " + st.error().one_line();
        Bytes hello{'h', 'i'};
        if (auto w = co_await proxy::write_all(**st, asio::buffer(hello)); !w) co_return "write";
        auto peer = co_await proxy::with_timeout((**in)->accept_bi(), 5s);
        if (!peer || !*peer) co_return "the old connection carries no stream";
        Bytes got(2);
        if (auto r = co_await proxy::with_timeout(proxy::read_exact(***peer, asio::buffer(got)), 5s); !r || !*r || got != hello)
            co_return "stream bytes lost";
        auto second = co_await connect();
        if (!second) co_return "a new client is not served: " + second.error().one_line();
        co_return "ok";
    });
    EXPECT_EQ(result, "ok");
}

}  // namespace korvane::quic_noise_test
