// The layers built on ForwardingStream: what they pass to the inner stream and what they answer
// for themselves. A layer that adds bytes must never look like a plain socket to the relay.

#include "proxy/forwarding_stream.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proxy/prefixed_stream.hpp"
#include "proxy/protocols/trojan/trojan_outbound.hpp"
#include "support/async.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Bytes = std::vector<uint8_t>;

// An inner stream that claims to be a plain socket with bytes waiting and keeps what reaches it.
struct FwdCalls {
    Bytes written;
    int flushes = 0;
    int shutdowns = 0;
    int resets = 0;
    int waits = 0;  // wait_readable calls that reached it
};

class FwdInner final : public AsyncStream {
public:
    explicit FwdInner(FwdCalls& calls) : calls_(calls) {}
    awaitable<Result<size_t>> read_some(asio::mutable_buffer) override { co_return size_t{0}; }
    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        auto* p = static_cast<const uint8_t*>(buf.data());
        calls_.written.insert(calls_.written.end(), p, p + buf.size());
        co_return buf.size();
    }
    awaitable<Result<void>> flush() override {
        ++calls_.flushes;
        co_return Result<void>{};
    }
    awaitable<Result<void>> shutdown() override {
        ++calls_.shutdowns;
        co_return Result<void>{};
    }
    void close_with_reset() override { ++calls_.resets; }
    size_t buffered() const override { return 5; }
    bool direct_path(DirectPath&) override { return true; }
    bool idle_usable() override { return false; }
    std::optional<Result<size_t>> read_waiting(asio::mutable_buffer) override { return Result<size_t>(size_t{1}); }
    awaitable<Result<bool>> wait_readable() override {
        ++calls_.waits;
        co_return true;
    }

private:
    FwdCalls& calls_;
};

TEST(ForwardingStream, LayersPassOnWhatTheyDoNotChangeAndAnswerForThemselves) {
    struct Case {
        std::string name;
        std::function<ProxyStream(ProxyStream)> wrap;
        Bytes gathered;  // what a gather write of "ab", "cd" puts into the inner stream
        size_t buffered;
        bool direct;
        bool waiting;  // passes on the inner stream's read_waiting
        int waits;     // wait_readable calls it passes on (a prefix held is at hand: no wait)
    };
    const Case cases[] = {
        {"trojan header", [](ProxyStream s) { return make_trojan_header_stream(std::move(s), {'H', 'D'}); },
         {'H', 'D', 'a', 'b'}, 5, false, true, 1},
        {"prefix out", [](ProxyStream s) { return std::make_unique<PrefixedStream>(std::move(s), Bytes{}); },
         {'a', 'b'}, 5, true, true, 1},
        {"prefix held", [](ProxyStream s) { return std::make_unique<PrefixedStream>(std::move(s), Bytes{1, 2, 3}); },
         {'a', 'b'}, 8, false, false, 0},
    };
    for (const auto& c : cases) {
        FwdCalls calls;
        ProxyStream s = c.wrap(std::make_unique<FwdInner>(calls));
        auto wrote = test::run_async([&](auto) -> awaitable<Result<size_t>> {
            std::array<asio::const_buffer, 2> bufs{asio::buffer("ab", 2), asio::buffer("cd", 2)};
            auto n = co_await s->write_vectored(bufs);
            (void)co_await s->flush();
            (void)co_await s->shutdown();
            auto ready = co_await s->wait_readable();
            EXPECT_TRUE(ready.ok() && *ready);
            co_return n;
        });
        s->close_with_reset();
        EXPECT_EQ(wrote.value(), 2u) << c.name;
        EXPECT_EQ(calls.written, c.gathered) << c.name;
        EXPECT_EQ(calls.flushes, 1) << c.name;
        EXPECT_EQ(calls.shutdowns, 1) << c.name;
        EXPECT_EQ(calls.resets, 1) << c.name;
        EXPECT_EQ(calls.waits, c.waits) << c.name;
        EXPECT_EQ(s->buffered(), c.buffered) << c.name;
        DirectPath path;
        EXPECT_EQ(s->direct_path(path), c.direct) << c.name;
        // Whether a waiting stream is still usable is the layer's to say; none of these says. What
        // waits is too: a prefix that is out hides nothing, as for the direct path, and the trojan
        // header, only ever written, hides nothing of what is read.
        EXPECT_TRUE(s->idle_usable()) << c.name;
        std::array<uint8_t, 4> buf{};
        EXPECT_EQ(s->read_waiting(asio::buffer(buf)).has_value(), c.waiting) << c.name;
    }
}

}  // namespace
}  // namespace korvane::proxy
