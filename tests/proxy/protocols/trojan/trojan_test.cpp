// The Trojan outbound's header stream, the constructors of both ends, and the pool outbound
// with its refill passes and its fallback over a fresh stream.

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "proxy/protocols/trojan/trojan_codec.hpp"
#include "proxy/protocols/trojan/trojan_inbound.hpp"
#include "proxy/outbound/pool.hpp"
#include "proxy/outbound/selector.hpp"
#include "proxy/protocols/trojan/trojan_outbound.hpp"
#include "proxy/router/route_relay.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Bytes = std::vector<uint8_t>;

// Takes at most `limit` bytes per write, gathering slices as a socket does.
class TrojanTestSink final : public HintedStream {
public:
    // By default the sink takes everything it is offered; a small limit forces the short writes
    // that a full socket buffer would cause. A limit of 0 would take nothing.
    explicit TrojanTestSink(size_t limit = SIZE_MAX) : limit_(limit) {}
    awaitable<Result<size_t>> read_some(asio::mutable_buffer) override { co_return size_t{0}; }
    // Shares take() with the gathering path but leaves gathers alone, so the counter tells the two
    // kinds of write apart.
    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        std::array<asio::const_buffer, 1> one{buf};
        co_return take(one);
    }
    awaitable<Result<size_t>> write_vectored(std::span<const asio::const_buffer> bufs) override {
        ++gathers;
        co_return take(bufs);
    }
    bool is_write_vectored() const override { return true; }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

    // Not owned. It must be set before the first write, since take() dereferences it unchecked,
    // and the vector must outlive the stream.
    Bytes* written = nullptr;
    int gathers = 0;

private:
    // Fills the limit across slices in order and returns the total. With a limit of 7, a 6-byte
    // header and "xyz", it takes 6 bytes from the first slice and 1 from the second.
    size_t take(std::span<const asio::const_buffer> bufs) {
        size_t n = 0;
        for (const auto& b : bufs) {
            auto* p = static_cast<const uint8_t*>(b.data());
            // limit_ - n cannot wrap: n never passes limit_, and the loop ends once they are
            // equal.
            size_t k = std::min(b.size(), limit_ - n);
            written->insert(written->end(), p, p + k);
            n += k;
            if (n == limit_) break;
        }
        return n;
    }
    size_t limit_;
};

Bytes trojan_test_header() { return Bytes{'H', 'E', 'A', 'D', 'E', 'R'}; }

TEST(TrojanHeaderStream, HeaderLeavesWithTheFirstWriteInOneGather) {
    Bytes wire;
    auto sink = std::make_unique<TrojanTestSink>();
    sink->written = &wire;
    // Taken before ownership moves into the header stream, and valid for as long as that stream
    // keeps the sink alive.
    auto* raw = sink.get();
    auto s = make_trojan_header_stream(std::move(sink), trojan_test_header());
    auto r = test::run_async([&](auto) -> awaitable<Result<size_t>> {
        std::array<uint8_t, 4> buf{};
        (void)co_await s->read_some(asio::buffer(buf));  // a read sends nothing
        (void)co_await s->flush();
        // gtest's fatal assertions cannot return from a coroutine, so a premature send is reported
        // as an error that ASSERT_TRUE(r.ok()) catches outside.
        if (!wire.empty()) co_return Error("sent before the first write");
        auto first = co_await s->write_some(asio::buffer("abc", 3));
        co_return first;
    });
    ASSERT_TRUE(r.ok());
    // Nine bytes went out but only 3 are reported: the caller counts its own payload, and the 6
    // header bytes must not be mixed in.
    EXPECT_EQ(*r, 3u);
    EXPECT_EQ(wire, (Bytes{'H', 'E', 'A', 'D', 'E', 'R', 'a', 'b', 'c'}));
    EXPECT_EQ(raw->gathers, 1);
    auto second = test::run_async([&](auto) { return s->write_some(asio::buffer("de", 2)); });
    EXPECT_EQ(*second, 2u);
    // 9 bytes from before plus 2: the header is not sent a second time.
    EXPECT_EQ(wire.size(), 11u);
}

TEST(TrojanHeaderStream, EmptyFirstWriteSendsTheHeaderAlone) {
    Bytes wire;
    auto sink = std::make_unique<TrojanTestSink>();
    sink->written = &wire;
    auto s = make_trojan_header_stream(std::move(sink), trojan_test_header());
    auto r = test::run_async([&](auto) { return s->write_some(asio::const_buffer()); });
    // Zero is a success here, since the caller offered nothing, even though six bytes of header
    // went out.
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(wire, trojan_test_header());
}

TEST(TrojanHeaderStream, PartlyTakenHeaderGoesOnBeforeAnyPayload) {
    // The limits cut at different places: 1 and 4 inside the header, 6 exactly at its end, and 7
    // one byte into the payload.
    for (size_t limit : {1u, 4u, 6u, 7u}) {
        Bytes wire;
        auto sink = std::make_unique<TrojanTestSink>(limit);
        sink->written = &wire;
        auto s = make_trojan_header_stream(std::move(sink), trojan_test_header());
        const Bytes payload{'x', 'y', 'z'};
        size_t sent = 0;
        const bool finished = test::run_async([&](auto) -> awaitable<bool> {
            while (sent < payload.size()) {
                auto n = co_await s->write_some(asio::buffer(payload.data() + sent, payload.size() - sent));
                // A zero count for a non-empty payload would look like a dead stream to a caller.
                // The header stream therefore has to keep writing until some payload is taken,
                // even at one byte per write. The 0 returned here converts to false.
                if (!n || *n == 0) co_return 0;
                sent += *n;
            }
            co_return true;
        });
        EXPECT_TRUE(finished);
        // A header restarted after a short write, or payload slipped in between its parts, would
        // change these bytes.
        EXPECT_EQ(wire, (Bytes{'H', 'E', 'A', 'D', 'E', 'R', 'x', 'y', 'z'})) << limit;
    }
}

// A configuration that create() accepts as it stands, so in the tests below a failure comes from
// what the test changed.
config::OutboundConfig trojan_out_cfg() {
    config::OutboundConfig c;
    c.type = "trojan";
    c.address = "127.0.0.1";
    c.port = 443;
    c.password = "pw";
    return c;
}

TEST(TrojanOutboundCreate, ChecksInOrderAndWrapsAPoolWhenAsked) {
    OutboundRegistry reg;
    // The first two edits also remove the password, so the expected text proves that address and
    // port are checked before it. The edits capture nothing, which is what lets the lambdas
    // convert to plain function pointers.
    struct Case {
        const char* what;
        void (*edit)(config::OutboundConfig&);
        std::string error;
    } cases[] = {
        {"no address", [](config::OutboundConfig& c) { c.address.reset(); c.password.reset(); },
         "trojan outbound 't' requires address"},
        {"no port", [](config::OutboundConfig& c) { c.port.reset(); c.password.reset(); }, "trojan outbound 't' requires port"},
        {"no password", [](config::OutboundConfig& c) { c.password.reset(); }, "trojan outbound 't' requires password"},
        {"JLS half set", [](config::OutboundConfig& c) { c.tls.emplace(); c.tls->enable_jls = true; c.tls->jls_username = "u"; },
         "JLS requires both jls_username and jls_password"},
        {"bad server name", [](config::OutboundConfig& c) { c.tls.emplace(); c.tls->enable = true; c.tls->server_name = "a b"; },
         "invalid dns name"},
    };
    for (const auto& c : cases) {
        // A fresh configuration for each case, so one edit does not leak into the next.
        auto cfg = trojan_out_cfg();
        c.edit(cfg);
        auto r = TrojanOutbound::create("t", cfg, reg);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
    auto plain = trojan_out_cfg();
    auto out = TrojanOutbound::create("t", plain, reg).value();
    EXPECT_EQ(std::dynamic_pointer_cast<PoolOutbound>(out), nullptr);
    EXPECT_EQ(out->protocol(), "trojan");
    // A pool size of zero means no pool, just as an unset one does.
    plain.pool_size = 0;
    EXPECT_EQ(std::dynamic_pointer_cast<PoolOutbound>(TrojanOutbound::create("t", plain, reg).value()), nullptr);
    plain.pool_size = 4;
    auto pool = TrojanOutbound::create("t", plain, reg).value();
    EXPECT_TRUE(pool->is_pool());
    // The pool stands in for the outbound it wraps, so protocol, tag and connect timeout must read
    // the same as without it.
    EXPECT_EQ(pool->protocol(), "trojan");
    EXPECT_EQ(pool->tag(), "t");
    EXPECT_EQ(pool->connect_timeout(), out->connect_timeout());
    EXPECT_EQ(pool->as_selector(), nullptr);
}

TEST(TrojanOutboundCreate, TlsOffWarnsThatTheHashTravelsInClearAndInsecureWarnsToo) {
    OutboundRegistry reg;
    test::LogCapture logs;
    auto cfg = trojan_out_cfg();
    cfg.tls.emplace();  // a record without `enable`: plain TCP
    auto plain = TrojanOutbound::create("t", cfg, reg).value();
    // The downcast holds because no pool size is set; with one, create() would return a
    // PoolOutbound instead.
    EXPECT_FALSE(static_cast<TrojanOutbound&>(*plain).settings().tls.enable);
    EXPECT_EQ(logs.count("runs without TLS: its password hash and traffic travel in clear"), 1u);
    cfg.tls->enable = true;
    cfg.tls->insecure = true;
    // The path does not exist, yet the next create() succeeds: with verification off the CA file
    // is not needed. Once insecure is cleared below, the same path makes creation fail.
    cfg.tls->ca = "/nowhere/ca.pem";
    ASSERT_TRUE(TrojanOutbound::create("t", cfg, reg).ok());
    EXPECT_EQ(logs.count("does not verify the server's certificate"), 1u);
    cfg.tls->insecure = false;
    auto missing_ca = TrojanOutbound::create("t", cfg, reg);
    ASSERT_FALSE(missing_ca.ok());
    EXPECT_EQ(missing_ca.error().message(), "Failed to open certificate file: /nowhere/ca.pem");
}

TEST(TrojanInboundCreate, ChecksInOrderAndTakesOnlyIpLiterals) {
    // Here the password is checked first, unlike the outbound, which starts with the address: the
    // case with nothing set reports the password. An IPv6 literal needs its brackets, so "::" is
    // refused while "[::]" is built, and a host name such as "localhost" is not resolved.
    struct Case {
        std::optional<std::string> password, address;
        std::optional<uint16_t> port;
        std::string error;  // empty: built
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "requires password"},
        {"pw", std::nullopt, 443, "requires address"},
        {"pw", "127.0.0.1", std::nullopt, "requires port"},
        {"pw", "::", 443, "Invalid address"},
        {"pw", "localhost", 443, "Invalid address"},
        {"pw", "[::]", 443, ""},
        {"pw", "127.0.0.1", 443, ""},
    };
    for (const auto& c : cases) {
        config::InboundConfig cfg;
        cfg.type = "trojan";
        cfg.password = c.password;
        cfg.address = c.address;
        cfg.port = c.port;
        auto r = TrojanInbound::create("in", cfg);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().one_line();
            EXPECT_EQ((*r)->protocol(), "trojan");
            // The configuration sets no timeout, so this is the default.
            EXPECT_EQ(static_cast<TrojanInbound&>(**r).handshake_timeout(), std::chrono::seconds(30));
        } else {
            ASSERT_FALSE(r.ok()) << c.address.value_or("-");
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// A stream in memory: reads hand out `reply`, writes are kept, and whether it is still usable
// after waiting is the test's to say.
class PoolTestStream final : public HintedStream {
public:
    // Shared between stream and test, so a test can end a stream while the pool holds it, and can
    // still read what was written after the stream is destroyed.
    struct State {
        bool usable = true;
        Bytes written;
    };
    PoolTestStream(std::shared_ptr<State> state, Bytes reply) : state_(std::move(state)), reply_(std::move(reply)) {}
    // Once the reply is used up, reads return 0, which means end of stream. With an empty reply
    // the very first read does so.
    awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        size_t n = std::min(buf.size(), reply_.size() - pos_);
        // An empty vector may have a null data pointer, and memcpy must not be given one even for
        // zero bytes.
        if (n > 0) std::memcpy(buf.data(), reply_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        auto* p = static_cast<const uint8_t*>(buf.data());
        state_->written.insert(state_->written.end(), p, p + buf.size());
        co_return buf.size();
    }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
    bool idle_usable() override { return state_->usable; }

private:
    std::shared_ptr<State> state_;
    Bytes reply_;
    size_t pos_ = 0;
};

// An inner outbound whose streams are memory streams; it counts what it opens.
class PoolTestInner final : public Outbound {
public:
    PoolTestInner() : Outbound(OutboundSettings{"t", std::nullopt, std::nullopt, std::chrono::seconds(1)}) {}
    std::string_view protocol() const override { return "trojan"; }
    awaitable<Result<std::shared_ptr<UdpSession>>> connect_udp(const TargetAddr&) override {
        co_return Error("no udp");
    }
    awaitable<Result<ProxyStream>> open_stream() override {
        // Counted before the failure check, so failed attempts show up in opened as well.
        ++opened;
        if (fail) co_return Error("unreachable");
        streams.push_back(std::make_shared<PoolTestStream::State>());
        // The stream gets its own copy of reply, so changing the member later affects only streams
        // opened after that.
        co_return ProxyStream(std::make_unique<PoolTestStream>(streams.back(), reply));
    }
    // Passes the stream through untouched; the count alone shows how often the pool asked for a
    // handshake.
    awaitable<Result<ProxyStream>> handshake(ProxyStream stream, const TargetAddr&) override {
        ++handshakes;
        co_return std::move(stream);
    }

    int opened = 0;
    int handshakes = 0;
    bool fail = false;
    Bytes reply;
    std::vector<std::shared_ptr<PoolTestStream::State>> streams;  // in the order opened
};

TEST(PoolOutbound, RefillPassesAndHandOutInTurn) {
    test::LogCapture logs;
    auto inner = std::make_shared<PoolTestInner>();
    auto pool = PoolOutbound::create(4, inner).value();
    auto target = TargetAddr::socket(asio::ip::make_address("127.0.0.1"), 80);
    // Each round runs until every task it started (the refill pass) has ended.
    auto connect = [&] { return test::run_async([&](auto) { return pool->connect(target); }); };

    ASSERT_TRUE(connect().ok());
    EXPECT_EQ(inner->opened, 1 + 4);  // a fresh stream for the caller, then a pass of four
    EXPECT_EQ(logs.count("using stream from pool"), 0u);
    EXPECT_EQ(logs.count("try filling 4 stream into pool"), 1u);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(connect().ok());
    // Four connects drained the pool without opening anything: taking a stream does not start a
    // refill, only finding the pool empty does.
    EXPECT_EQ(inner->opened, 5);
    EXPECT_EQ(logs.count("using stream from pool"), 4u);
    ASSERT_TRUE(connect().ok());  // empty again: fresh, and the next pass
    EXPECT_EQ(inner->opened, 5 + 1 + 4);
    EXPECT_EQ(logs.count("try filling 4 stream into pool"), 2u);
    // One handshake for each of the six connects so far, pooled or fresh. The eight streams opened
    // by the two passes got none while they were being put aside, since the target is not known
    // until a connect.
    EXPECT_EQ(inner->handshakes, 6);

    int before = inner->opened;
    // Four streams are waiting at this point, yet connect_origin opens its own. The count of
    // pooled uses below stays at 4, and no new pass starts.
    ASSERT_TRUE(test::run_async([&](auto) { return pool->connect_origin(target); }).ok());
    EXPECT_EQ(inner->opened, before + 1);
    EXPECT_EQ(logs.count("using stream from pool"), 4u);
}

TEST(PoolOutbound, AFailingPassSpendsItsAttemptsAndEnds) {
    auto inner = std::make_shared<PoolTestInner>();
    inner->fail = true;
    auto pool = PoolOutbound::create(2, inner).value();
    auto r = test::run_async([&](auto) { return pool->open_stream(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unreachable");
    // A failure uses up an attempt instead of being retried without end, so an unreachable server
    // costs a bounded number of tries.
    EXPECT_EQ(inner->opened, 1 + 2);  // the caller's, then two attempts a second apart
    inner->fail = false;
    ASSERT_TRUE(test::run_async([&](auto) { return pool->open_stream(); }).ok());
    // 3 attempts from the failed round, 1 stream for this caller and 2 for the pass. If the failed
    // pass had left its running mark set, the total would stop at 4.
    EXPECT_EQ(inner->opened, 3 + 1 + 2);  // the flag was cleared: a new pass ran
}

TEST(PoolOutbound, StreamsThatAreNoLongerUsableAreDroppedBeforeARequestGoesIn) {
    test::LogCapture logs;
    auto inner = std::make_shared<PoolTestInner>();
    auto pool = PoolOutbound::create(3, inner).value();
    auto target = TargetAddr::socket(asio::ip::make_address("127.0.0.1"), 80);
    auto send_request = [&] {
        return test::run_async([&](auto) -> awaitable<Result<void>> {
            KV_CO_TRY_ASSIGN(ProxyStream s, co_await pool->connect(target));
            // The bytes written mark a stream as used, which is how waiting_from tells it from the
            // pooled ones.
            KV_CO_TRY(co_await write_all(*s, asio::buffer("GET", 3)));
            co_return Result<void>{};
        });
    };
    // The streams opened from `from` on that took no request: those waiting in the pool.
    auto waiting_from = [&](size_t from) {
        std::vector<size_t> out;
        for (size_t i = from; i < inner->streams.size(); ++i)
            if (inner->streams[i]->written.empty()) out.push_back(i);
        return out;
    };
    const Bytes request{'G', 'E', 'T'};
    ASSERT_TRUE(send_request().ok());  // a fresh stream, and a pass of three
    ASSERT_EQ(inner->streams.size(), 4u);
    // Found by what was written rather than by a fixed index, so the test does not depend on
    // whether the caller's stream or the pass's streams were opened first.
    auto waiting = waiting_from(0);
    ASSERT_EQ(waiting.size(), 3u);
    // The two earliest of the waiting streams end. Taken oldest first, both are met and dropped
    // before the usable one: two drops, one pooled use and no new stream.
    inner->streams[waiting[0]]->usable = false;
    inner->streams[waiting[1]]->usable = false;
    ASSERT_TRUE(send_request().ok());
    EXPECT_EQ(logs.count("using stream from pool"), 1u);
    EXPECT_EQ(logs.count("dropping a pooled stream that its server has ended"), 2u);
    EXPECT_EQ(inner->streams[waiting[2]]->written, request);
    EXPECT_TRUE(inner->streams[waiting[0]]->written.empty());
    EXPECT_TRUE(inner->streams[waiting[1]]->written.empty());
    // The pool is empty now, but this request was served from it, so no pass has run yet.
    EXPECT_EQ(inner->opened, 4);

    // Empty again: a fresh stream and a pass, all of whose streams then die.
    ASSERT_TRUE(send_request().ok());
    // 4 from before, 1 fresh and 3 from the pass. The next search therefore starts at index 4.
    ASSERT_EQ(inner->streams.size(), 8u);
    waiting = waiting_from(4);
    ASSERT_EQ(waiting.size(), 3u);
    for (size_t i : waiting) inner->streams[i]->usable = false;
    ASSERT_TRUE(send_request().ok());  // none usable: a fresh one, and the next pass
    // Still 1, since none of the three ended streams may be handed out; their drops raise the
    // other count from 2 to 5.
    EXPECT_EQ(logs.count("using stream from pool"), 1u);
    EXPECT_EQ(logs.count("dropping a pooled stream that its server has ended"), 5u);
    EXPECT_EQ(inner->opened, 8 + 1 + 3);
    // Four streams were opened from index 8 on. Three are still unwritten, so the request went
    // into exactly one of them.
    EXPECT_EQ(waiting_from(8).size(), 3u);  // the one fresh stream took the request
    for (size_t i : waiting) EXPECT_TRUE(inner->streams[i]->written.empty()) << i;
}

TEST(PoolOutbound, APooledStreamThatEndsUnansweredEndsTheConnectionAndNothingIsSentAgain) {
    auto inner = std::make_shared<PoolTestInner>();
    auto pool = PoolOutbound::create(1, inner).value();
    auto target = TargetAddr::socket(asio::ip::make_address("127.0.0.1"), 80);
    // Both streams, the caller's and the pooled one, are opened while reply is still empty, so
    // each ends at its first read.
    ASSERT_TRUE(test::run_async([&](auto) { return pool->connect(target); }).ok());  // fills the pool
    inner->reply = Bytes{'o', 'k'};  // streams opened from now on would answer
    test::MemoryStream client(Bytes{'G', 'E', 'T'});
    auto counts = test::run_async([&](auto) -> awaitable<Result<std::pair<uint64_t, uint64_t>>> {
        KV_CO_TRY_ASSIGN(ProxyStream pooled, co_await pool->connect(target));
        // The client's three bytes go up, and the pooled stream then ends without an answer. The
        // pool is passed in as well, so the relay has the means to open another stream, and the
        // checks below show that it does not.
        auto r = co_await relay_outbound(client, *pooled, *pool);
        co_return r;
    });
    ASSERT_TRUE(counts.ok()) << counts.error().one_line();
    // Three bytes up and none down, reported as a success: an unanswered end is an ordinary end of
    // the connection. A retry on a fresh stream would have brought back "ok" and made the second
    // count 2.
    EXPECT_EQ(*counts, (std::pair<uint64_t, uint64_t>{3, 0}));
    EXPECT_TRUE(client.written.empty());
    ASSERT_EQ(inner->streams.size(), 2u);  // no fresh stream took the request again
    // The sum over both streams is checked, so it does not matter which of them was the pooled
    // one; 6 would mean the request had been sent twice.
    EXPECT_EQ(inner->streams[0]->written.size() + inner->streams[1]->written.size(), 3u);
}

}  // namespace
}  // namespace korvane::proxy
