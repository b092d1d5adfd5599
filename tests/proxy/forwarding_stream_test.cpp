// The layers built on ForwardingStream: what they pass to the inner stream and what they answer
// for themselves. A layer that adds bytes must never look like a plain socket to the relay.

#include "proxy/forwarding_stream.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proxy/prefixed_stream.hpp"
#include "proxy/protocols/http/one_request_stream.hpp"
#include "proxy/protocols/trojan/trojan_outbound.hpp"
#include "proxy/router/counting.hpp"
#include "support/async.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Bytes = std::vector<uint8_t>;

// An inner stream with an answer of its own to every hint, each one a layer could not make up,
// which keeps what reaches it.
struct FwdCalls {
    Bytes written;
    int mores = 0;  // write_some_more calls that reached it
    int flushes = 0;
    int shutdowns = 0;
    int resets = 0;
    int waits = 0;  // wait_readable calls that reached it
    int loans = 0;  // lend_write calls that reached it
    size_t consumed = 0;  // consume_held that reached it
};

class FwdLoan final : public WriteLoan {
public:
    asio::mutable_buffer room() override { return asio::buffer(bytes); }
    Result<void> commit(size_t) override { return {}; }
    std::array<uint8_t, 16> bytes{};
};

class FwdEnd final : public HandlerEnd {
public:
    boost::asio::any_io_executor executor() const override { return {}; }
    std::optional<Result<size_t>> peek(asio::mutable_buffer) override { return std::nullopt; }
    void consume(size_t) override {}
    Result<size_t> write_room() override { return size_t{0}; }
    std::optional<Result<size_t>> try_write(asio::const_buffer) override { return std::nullopt; }
    Result<void> shutdown_send() override { return {}; }
    void listen(Listener*) override {}
};

class FwdInner final : public HintedStream {
public:
    explicit FwdInner(FwdCalls& calls) : calls_(calls) {}
    awaitable<Result<size_t>> read_some(asio::mutable_buffer) override { co_return size_t{0}; }
    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        auto* p = static_cast<const uint8_t*>(buf.data());
        calls_.written.insert(calls_.written.end(), p, p + buf.size());
        co_return buf.size();
    }
    awaitable<Result<size_t>> write_some_more(asio::const_buffer buf) override {
        ++calls_.mores;
        return write_some(buf);
    }
    awaitable<Result<size_t>> write_vectored(std::span<const asio::const_buffer> bufs) override {
        size_t n = 0;
        for (const auto& b : bufs) {
            auto* p = static_cast<const uint8_t*>(b.data());
            calls_.written.insert(calls_.written.end(), p, p + b.size());
            n += b.size();
        }
        co_return n;
    }
    awaitable<Result<void>> flush() override {
        ++calls_.flushes;
        co_return Result<void>{};
    }
    awaitable<Result<void>> shutdown() override {
        ++calls_.shutdowns;
        co_return Result<void>{};
    }
    bool direct_path(DirectPath&) override { return true; }
    HandlerEnd* handler_end(DirectPath&) override { return &end; }
    bool is_write_vectored() const override { return true; }
    void close_with_reset() override { ++calls_.resets; }
    size_t buffered() const override { return 5; }
    size_t relay_step_limit() const override { return 8192; }
    bool idle_usable() override { return false; }
    std::optional<Result<size_t>> read_waiting(asio::mutable_buffer) override { return Result<size_t>(size_t{1}); }
    awaitable<Result<bool>> wait_readable() override {
        ++calls_.waits;
        co_return true;
    }
    bool lends_writes(DirectPath&) override { return true; }
    asio::const_buffer held_bytes(DirectPath&) override { return asio::buffer(held); }
    void consume_held(size_t n) override { calls_.consumed += n; }
    awaitable<Result<std::unique_ptr<WriteLoan>>> lend_write() override {
        ++calls_.loans;
        co_return std::unique_ptr<WriteLoan>(std::make_unique<FwdLoan>());
    }

    FwdEnd end;
    std::array<uint8_t, 3> held{};

private:
    FwdCalls& calls_;
};

// One row per layer, one column per hint: a layer passes every hint on unless it changes it, and a
// hint that a layer drops shows here as the inner stream's answer gone missing.
TEST(ForwardingStream, LayersPassOnEveryHintTheyDoNotChangeAndAnswerForThemselves) {
    struct Case {
        std::string name;
        std::function<ProxyStream(ProxyStream)> wrap;
        Bytes written;  // what a write_some_more of "ef" and a gather write of "ab", "cd" put into the inner stream
        bool direct;    // direct_path
        size_t taps;    // the taps direct_path, handler_end and lends_writes add
        bool end;       // handler_end gives the inner stream's
        int mores;      // write_some_more
        bool vectored;  // is_write_vectored: the layer's own gather write is the default, which does not gather
        int resets;     // close_with_reset
        size_t buffered;
        size_t step_limit;  // relay_step_limit
        bool usable;        // idle_usable
        bool waiting;       // passes on the inner stream's read_waiting
        int waits;          // wait_readable calls it passes on (a prefix held is at hand: no wait)
        bool lends;         // lends_writes, and lend_write passes on the inner stream's loan
        int held_taps;      // held_bytes gives the inner stream's, with this many taps; -1: none
        Bytes answer_head{};  // written whole before the table's writes (a layer that reads an answer's head)
    };
    auto counting = [](ProxyStream s) -> ProxyStream {
        return std::make_unique<CountingStream>(std::move(s), std::make_shared<TrafficCounters>(), nullptr, nullptr,
                                                true);
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
    const Bytes ok_head(ok.begin(), ok.end());
    const std::string closed = "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\nefab";
    const Bytes one_request_written(closed.begin(), closed.end());
    const Case cases[] = {
        {"trojan header", [](ProxyStream s) { return make_trojan_header_stream(std::move(s), {'H', 'D'}); },
         {'H', 'D', 'e', 'f', 'a', 'b'}, false, 0, false, 0, false, 1, 5, 8192, false, true, 1, false, 0},
        {"trojan header out", [](ProxyStream s) { return make_trojan_header_stream(std::move(s), {}); },
         {'e', 'f', 'a', 'b'}, true, 0, true, 1, false, 1, 5, 8192, false, true, 1, true, 0},
        {"prefix out", [](ProxyStream s) { return std::make_unique<PrefixedStream>(std::move(s), Bytes{}); },
         {'e', 'f', 'a', 'b'}, true, 0, true, 1, false, 1, 5, 8192, false, true, 1, true, 0},
        {"prefix held", [](ProxyStream s) { return std::make_unique<PrefixedStream>(std::move(s), Bytes{1, 2, 3}); },
         {'e', 'f', 'a', 'b'}, false, 0, false, 1, false, 1, 8, 8192, false, false, 0, true, -1},
        {"counting", counting, {'e', 'f', 'a', 'b'}, true, 1, true, 1, false, 1, 5, 8192, false, true, 1, true, 1},
        {"counting over trojan header",
         [&](ProxyStream s) { return counting(make_trojan_header_stream(std::move(s), {'H', 'D'})); },
         {'H', 'D', 'e', 'f', 'a', 'b'}, false, 0, false, 0, false, 1, 5, 8192, false, true, 1, false, 1},
        // It rewrites the answer's head and drops what follows the request: never a road around it.
        {"one request",
         [](ProxyStream s) {
             return std::make_unique<OneRequestStream>(std::move(s), Bytes{'G', 'E', 'T'}, codec::RequestBodyEnd{});
         },
         one_request_written, false, 0, false, 1, false, 1, 8, 8192, false, false, 0, false, -1, ok_head},
        {"one request over a request read",
         [](ProxyStream s) { return std::make_unique<OneRequestStream>(std::move(s), Bytes{}, codec::RequestBodyEnd{}); },
         one_request_written, false, 0, false, 1, false, 1, 5, 8192, false, false, 1, false, -1, ok_head},
    };
    for (const auto& c : cases) {
        FwdCalls calls;
        auto inner = std::make_unique<FwdInner>(calls);
        HandlerEnd* inner_end = &inner->end;
        ProxyStream s = c.wrap(std::move(inner));
        // The roads that skip the layer, as the relay asks before anything was written.
        DirectPath path;
        EXPECT_EQ(s->direct_path(path), c.direct) << c.name;
        EXPECT_EQ(path.tap_count, c.direct ? c.taps : 0) << c.name;
        DirectPath end_path;
        EXPECT_EQ(s->handler_end(end_path) == inner_end, c.end) << c.name;
        EXPECT_EQ(end_path.tap_count, c.end ? c.taps : 0) << c.name;
        DirectPath lend_path;
        EXPECT_EQ(s->lends_writes(lend_path), c.lends) << c.name;
        EXPECT_EQ(lend_path.tap_count, c.lends ? c.taps : 0) << c.name;
        DirectPath held_path;
        const bool held = s->held_bytes(held_path).size() == 3;
        EXPECT_EQ(held, c.held_taps >= 0) << c.name;
        EXPECT_EQ(held_path.tap_count, static_cast<size_t>(std::max(c.held_taps, 0))) << c.name;
        if (held) s->consume_held(2);
        EXPECT_EQ(calls.consumed, held ? 2u : 0u) << c.name;
        auto wrote = test::run_async([&](auto) -> awaitable<Result<size_t>> {
            std::array<asio::const_buffer, 2> bufs{asio::buffer("ab", 2), asio::buffer("cd", 2)};
            if (!c.answer_head.empty()) {
                auto head = co_await write_all(*s, asio::buffer(c.answer_head));
                EXPECT_TRUE(head.ok()) << c.name;
            }
            auto more = co_await s->write_some_more(asio::buffer("ef", 2));
            EXPECT_TRUE(more.ok() && *more == 2) << c.name;
            auto n = co_await s->write_vectored(bufs);
            (void)co_await s->flush();
            (void)co_await s->shutdown();
            auto ready = co_await s->wait_readable();
            EXPECT_TRUE(ready.ok() && *ready);
            if (c.lends) {
                auto loan = co_await s->lend_write();
                EXPECT_TRUE(loan.ok() && *loan && (*loan)->room().size() == 16) << c.name;
            }
            co_return n;
        });
        s->close_with_reset();
        EXPECT_EQ(wrote.value(), 2u) << c.name;
        EXPECT_EQ(calls.written, c.written) << c.name;
        EXPECT_EQ(calls.mores, c.mores) << c.name;
        EXPECT_EQ(calls.flushes, 1) << c.name;
        EXPECT_EQ(calls.shutdowns, 1) << c.name;
        EXPECT_EQ(calls.resets, c.resets) << c.name;
        EXPECT_EQ(calls.waits, c.waits) << c.name;
        EXPECT_EQ(calls.loans, c.lends ? 1 : 0) << c.name;
        EXPECT_EQ(s->is_write_vectored(), c.vectored) << c.name;
        EXPECT_EQ(s->buffered(), c.buffered) << c.name;
        EXPECT_EQ(s->relay_step_limit(), c.step_limit) << c.name;
        EXPECT_EQ(s->idle_usable(), c.usable) << c.name;
        std::array<uint8_t, 4> buf{};
        EXPECT_EQ(s->read_waiting(asio::buffer(buf)).has_value(), c.waiting) << c.name;
    }
}

}  // namespace
}  // namespace korvane::proxy
