// A stream whose data had not ended when its connection closed is cut: its reader meets an error
// of kind reset after what had come, never the end of the data, so that a relay passes a reset on
// to the application. A stream that had ended reads its end as before.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/async.hpp"
#include "support/eventually.hpp"
#include "proxy/quic_wrap/loopback_pair.hpp"
#include "proxy/quic_wrap/quic.hpp"
#include "proxy/timeout.hpp"

namespace korvane::quic_cut_stream_test {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

struct CutCase {
    const char* name;
    bool data_ended;    // the sender finished the stream before the close
    bool peer_closes;   // else the reader's own side closes the connection
    const char* ending; // what the reader meets after the data: "end" or "reset"
};

awaitable<std::string> cut_case(asio::any_io_executor ex, CutCase c) {
    auto settings = quic::QuicSettings{};
    auto set_up = co_await test::open_quic_loopback_stream(ex, settings);
    if (!set_up) co_return "set-up: " + set_up.error().one_line();
    auto client = set_up->pair.client_conn;
    test::QuicStreamPair& streams = set_up->stream;
    std::vector<uint8_t> answer(100000, 3);
    if (!co_await proxy::write_all(*streams.server, asio::buffer(answer))) co_return "answer not written";
    if (c.data_ended) (void)co_await streams.server->shutdown();
    const uint64_t all = answer.size();
    if (!co_await test::eventually([&] { return client->held_receive_bytes() == all; })) co_return "answer not come";
    if (c.peer_closes) {
        set_up->pair.server_conn->close(0x107, "");
        if (!co_await test::eventually([&] { return client->close_reason().has_value(); })) co_return "not closed";
    } else {
        client->close(0, "");
    }
    size_t got = 0;
    std::array<uint8_t, 8192> buf{};
    for (;;) {
        auto r = co_await streams.client->read_some(asio::buffer(buf));
        if (!r) {
            if (got != all) co_return fmt::format("error after {} bytes", got);
            co_return r.error().is(ErrorKind::reset) ? "reset" : "error: " + r.error().one_line();
        }
        if (*r == 0) co_return got == all ? "end" : fmt::format("end after {} bytes", got);
        got += *r;
    }
}

TEST(QuicCutStream, AStreamWhoseDataHadNotEndedIsResetByTheConnectionsClose) {
    const CutCase cases[] = {
        {"ended, the peer closes", true, true, "end"},
        {"not ended, the peer closes", false, true, "reset"},
        {"not ended, we close", false, false, "reset"},
    };
    for (const auto& c : cases) {
        auto got = test::run_async([&](auto ex) { return cut_case(ex, c); });
        EXPECT_EQ(got, c.ending) << c.name;
    }
}

}  // namespace
}  // namespace korvane::quic_cut_stream_test
