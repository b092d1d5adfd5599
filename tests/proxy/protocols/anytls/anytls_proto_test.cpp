// The AnyTLS byte forms and the padding scheme, from byte vectors written out by hand; a
// session's write channel (frames written in place into blocks, taken as one batch), the read
// budget's count of the payload that streams hold, and payload read straight into the buffer a
// stream's reader lent.

#include "proxy/protocols/anytls/anytls_buffers.hpp"
#include "proxy/protocols/anytls/anytls_frame_codec.hpp"
#include "proxy/protocols/anytls/anytls_frame_io.hpp"
#include "proxy/protocols/anytls/anytls_padding_codec.hpp"
#include "proxy/protocols/anytls/anytls_read_budget.hpp"
#include "proxy/protocols/anytls/anytls_stream_end.hpp"
#include "proxy/protocols/anytls/anytls_write_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "support/task_end.hpp"

namespace korvane::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using asio::awaitable;
using Bytes = std::vector<uint8_t>;

Bytes atp_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Records each write on its own, so a test sees how a run was cut.
class AtpWriteLog final : public AsyncStream {
public:
    boost::asio::awaitable<Result<size_t>> read_some(boost::asio::mutable_buffer) override { co_return size_t{0}; }
    boost::asio::awaitable<Result<size_t>> write_some(boost::asio::const_buffer buf) override {
        auto* p = static_cast<const uint8_t*>(buf.data());
        writes.emplace_back(p, p + buf.size());
        co_return buf.size();
    }
    boost::asio::awaitable<Result<void>> flush() override {
        ++flushes;
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
    std::vector<Bytes> writes;
    int flushes = 0;
};

Result<AnytlsFrame> atp_read_one(Bytes wire, size_t chunk, FramePart* part = nullptr) {
    return test::run_async([&](auto) -> boost::asio::awaitable<Result<AnytlsFrame>> {
        test::MemoryStream s(wire, chunk);
        AnytlsFrameReader reader(s);
        auto r = co_await reader.read_frame();
        if (part) *part = reader.failed_part();
        co_return r;
    });
}

TEST(AnytlsFrame, WritesAndReadsTheSevenByteHeader) {
    struct Case {
        AnytlsFrame frame;
        Bytes wire;
    } cases[] = {
        {AnytlsFrame::control(AnytlsCommand::Syn, 1), {1, 0, 0, 0, 1, 0, 0}},
        {AnytlsFrame::with(AnytlsCommand::Psh, 0x01020304, Bytes{9, 8, 7}), {2, 1, 2, 3, 4, 0, 3, 9, 8, 7}},
        {AnytlsFrame::control(AnytlsCommand::HeartResponse, 0), {9, 0, 0, 0, 0, 0, 0}},
        {AnytlsFrame::with_text(AnytlsCommand::ServerSettings, 0, "v=2\n"), {10, 0, 0, 0, 0, 0, 4, 'v', '=', '2', '\n'}},
    };
    for (const auto& c : cases) {
        test::MemoryStream out({});
        auto w = test::run_async([&](auto) { return write_frame(out, c.frame); });
        ASSERT_TRUE(w.ok());
        EXPECT_EQ(out.written, c.wire);
        // One byte per read: a header cut across records is still one frame.
        auto r = atp_read_one(c.wire, 1);
        ASSERT_TRUE(r.ok()) << r.error().one_line();
        EXPECT_EQ(r->cmd, c.frame.cmd);
        EXPECT_EQ(r->stream_id, c.frame.stream_id);
        EXPECT_EQ(Bytes(r->bytes().begin(), r->bytes().end()), Bytes(c.frame.bytes().begin(), c.frame.bytes().end()));
    }
}

TEST(AnytlsFrame, ReadFailuresNameTheirPart) {
    auto bad = atp_read_one({11, 0, 0, 0, 1, 0, 0}, 7);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "unknown anytls command: 11");
    struct Case {
        Bytes wire;
        FramePart part;
    } cases[] = {
        {{}, FramePart::Cmd},
        {{2}, FramePart::StreamId},
        {{2, 0, 0, 0, 1}, FramePart::DataLen},
        {{2, 0, 0, 0, 1, 0, 4, 1, 2}, FramePart::Data},
    };
    for (const auto& c : cases) {
        FramePart part{};
        auto r = atp_read_one(c.wire, 100, &part);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is(ErrorKind::end_of_stream));
        EXPECT_EQ(part, c.part) << c.wire.size();
    }
    EXPECT_EQ(frame_part_context(FramePart::StreamId), "read frame stream_id");
}

TEST(AnytlsFrame, LongDataIsRefusedNotCut) {
    Bytes big(kMaxFrameData + 1, 0);
    test::MemoryStream out({});
    // The frame outlives the statement: its write runs after the lambda has returned.
    const auto frame = AnytlsFrame::with(AnytlsCommand::Psh, 1, big);
    auto w = test::run_async([&](auto) { return write_frame(out, frame); });
    EXPECT_FALSE(w.ok());
    EXPECT_TRUE(out.written.empty());
}

TEST(AnytlsPreface, HashLengthAndZeroPadding) {
    auto hash = password_hash("secret");
    // SHA-256("secret")
    EXPECT_EQ(hash[0], 0x2b);
    EXPECT_EQ(hash[31], 0x5b);
    auto preface = build_preface(hash, preface_padding_len(PaddingScheme::default_scheme()));
    ASSERT_EQ(preface.size(), 64u);
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), preface.begin()));
    EXPECT_EQ(preface[32], 0x00);
    EXPECT_EQ(preface[33], 0x1e);
    EXPECT_TRUE(std::all_of(preface.begin() + 34, preface.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(hash, password_hash("secret"));
    EXPECT_NE(hash, password_hash("Secret"));
}

TEST(AnytlsSettings, ClientTextAndBothVersionParsers) {
    std::string text = client_settings_text(PaddingScheme::default_scheme().md5);
    EXPECT_EQ(text, "v=2\nclient=korvane/0.1.0\npadding-md5=" + PaddingScheme::default_scheme().md5 + "\n");
    struct ClientCase {
        std::string text;
        uint8_t version;
    } client_cases[] = {
        {text, 2}, {"v = 3\n", 3}, {"v=300\n", 1}, {"v=x", 1}, {"v=-1", 1}, {"client=a\n", 1},
        {"v=1\nv=2\n", 1}, {"v\nv=4\n", 4}, {"v=+5\r\n", 5}, {"", 1},
    };
    for (const auto& c : client_cases) EXPECT_EQ(parse_client_version(atp_bytes(c.text)), c.version) << c.text;
    struct ServerCase {
        std::string text;
        std::optional<uint8_t> version;
    } server_cases[] = {
        {"v=2\n", 2}, {" v = +7 \n", 7}, {"v=300\nv=2\n", std::nullopt}, {"V=2\n", std::nullopt},
        {"", std::nullopt}, {"a=1\r\nv=9\r\n", 9}, {"v\nv=3", 3},
    };
    for (const auto& c : server_cases) EXPECT_EQ(parse_settings_version(c.text), c.version) << c.text;
}

TEST(AnytlsSynTarget, ParsesEachFormAndNamesEachFault) {
    struct Case {
        Bytes data;
        std::string expect;  // the target, or the error
    } cases[] = {
        {{1, 127, 0, 0, 1, 0, 80, 9, 9}, "127.0.0.1:80"},
        {{3, 3, 'a', '.', 'b', 0x01, 0xbb}, "a.b:443"},
        {{4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, "[2001:db8::1]:53"},
        {{}, "empty SYN data"},
        {{1, 127, 0, 0, 1, 0}, "SYN IPv4 data too short"},
        {{3}, "SYN domain data too short"},
        {{3, 0}, "SYN domain data too short"},
        {{3, 2, 'a', 'b', 0}, "SYN domain data too short"},
        {{3, 1, 0xff, 0, 1}, "invalid domain: invalid utf-8 sequence of 1 bytes from index 0"},
        {{4, 1, 2}, "SYN IPv6 data too short"},
        {{5}, "unsupported ATYP in SYN: 5"},
    };
    for (const auto& c : cases) {
        auto r = parse_syn_target(c.data);
        EXPECT_EQ(r.ok() ? r->to_string() : r.error().message(), c.expect);
    }
}

TEST(AnytlsUot, RequestAndPacketForms) {
    auto magic = TargetAddr::domain(std::string(UOT_V2_MAGIC_DOMAIN), 9).value();
    EXPECT_TRUE(is_uot_magic(magic));
    EXPECT_FALSE(is_uot_magic(TargetAddr::domain("sp.v2.udp-over-tcp.arpa.", 9).value()));

    auto dst = TargetAddr::socket(ip::make_address("192.0.2.1"), 53);
    EXPECT_EQ(encode_uot_request(dst), (Bytes{0, 1, 192, 0, 2, 1, 0, 0x35}));
    Bytes req = {1, 3, 1, 'x', 0, 7, 0xaa};
    auto parsed = parse_uot_request(req);
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed->is_connect);
    EXPECT_EQ(parsed->destination.to_string(), "x:7");
    EXPECT_EQ(parsed->used, 6u);

    Bytes payload(10, 0x5a);
    auto connect = encode_uot_packet(nullptr, payload);
    ASSERT_TRUE(connect.ok());
    EXPECT_EQ(connect->size(), 12u);
    auto with_addr = encode_uot_packet(&dst, payload);
    ASSERT_TRUE(with_addr.ok());
    EXPECT_EQ(with_addr->size(), 19u);
    EXPECT_EQ(Bytes(with_addr->begin(), with_addr->begin() + 9), (Bytes{0, 192, 0, 2, 1, 0, 53, 0, 10}));
    // The whole packet must fit one frame; a part is never sent.
    EXPECT_FALSE(encode_uot_packet(nullptr, Bytes(65534, 0)).ok());
    EXPECT_TRUE(encode_uot_packet(nullptr, Bytes(65533, 0)).ok());
    EXPECT_FALSE(encode_uot_packet(&dst, Bytes(65535 - 9 + 1, 0)).ok());
}

TEST(AnytlsUot, CutsPacketsWhateverTheFrameBoundaries) {
    Bytes two = {0, 10, 0, 0, 1, 0, 53, 0, 2, 'h', 'i', 0, 10, 0, 0, 2, 0, 54, 0, 1, '!'};
    auto first = cut_uot_packet(two, false);
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ((*first)->addr->to_string(), "10.0.0.1:53");
    EXPECT_EQ((*first)->payload_len, 2u);
    EXPECT_EQ((*first)->total, 11u);
    auto second = cut_uot_packet(std::span(two).subspan(11), false);
    ASSERT_TRUE(second.ok() && second->has_value());
    EXPECT_EQ((*second)->addr->to_string(), "10.0.0.2:54");
    for (size_t n = 0; n < 11; ++n) {
        auto partial = cut_uot_packet(std::span(two).first(n), false);
        ASSERT_TRUE(partial.ok());
        EXPECT_FALSE(partial->has_value()) << n;
    }
    Bytes connect = {0, 3, 'a', 'b', 'c'};
    EXPECT_FALSE(cut_uot_packet(std::span(connect).first(1), true).value().has_value());
    EXPECT_EQ(cut_uot_packet(connect, true).value()->payload_offset, 2u);
    // No address type: wait for more, up to where an address must have been readable.
    EXPECT_FALSE(cut_uot_packet(Bytes(100, 9), false).value().has_value());
    auto bad = cut_uot_packet(Bytes(257, 9), false);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid UoT packet header");
}

TEST(AnytlsPadding, DefaultSchemeParses) {
    auto s = PaddingScheme::default_scheme();
    EXPECT_EQ(kDefaultPaddingScheme.size(), 137u);
    EXPECT_EQ(s.stop, 8u);
    EXPECT_EQ(s.sizes.size(), 8u);
    ASSERT_EQ(s.sizes.at(2).size(), 9u);
    EXPECT_EQ(std::count_if(s.sizes.at(2).begin(), s.sizes.at(2).end(),
                            [](const PaddingItem& i) { return i.kind == PaddingItem::Kind::CheckMark; }),
              4);
    EXPECT_EQ(s.sizes.at(3)[0], (PaddingItem{PaddingItem::Kind::Exact, 9, 9}));
    EXPECT_EQ(s.sizes.at(3)[1], (PaddingItem{PaddingItem::Kind::Range, 500, 1000}));
    EXPECT_EQ(s.md5.size(), 32u);
    auto crlf = std::string(kDefaultPaddingScheme);
    for (size_t i = 0; (i = crlf.find('\n', i)) != std::string::npos; i += 2) crlf.insert(i, "\r");
    auto c = PaddingScheme::parse(atp_bytes(crlf)).value();
    EXPECT_EQ(c.stop, s.stop);
    EXPECT_EQ(c.sizes, s.sizes);
    EXPECT_NE(c.md5, s.md5);
    for (int i = 0; i < 50; ++i) {
        auto drawn = s.record_sizes(1);
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_GE(*drawn[0], 100u);
        EXPECT_LE(*drawn[0], 400u);
    }
    EXPECT_TRUE(s.record_sizes(9).empty());
}

TEST(AnytlsPadding, ParserCases) {
    using K = PaddingItem::Kind;
    struct Case {
        std::string text;
        std::string error;  // empty: parses
        uint32_t stop = 0;
        std::vector<PaddingItem> items_of_1 = {};
    } cases[] = {
        {"1=10-20", "", 0, {{K::Range, 10, 20}}},
        {"stop=0\n1=10-20", "", 0, {{K::Range, 10, 20}}},
        {"stop=+3\n1=50-100,c", "", 3, {{K::Range, 50, 100}, {K::CheckMark}}},
        {"1=100-50", "", 0, {{K::Range, 50, 100}}},
        {"1=7-7", "", 0, {{K::Exact, 7, 7}}},
        {"1=0-0,0-100,5,", "", 0, {}},
        {"1= 3 - 4 , c ", "", 0, {{K::Range, 3, 4}, {K::CheckMark}}},
        {"1=1-2\n1=3-4", "", 0, {{K::Range, 3, 4}}},
        {"word=1-2\n=1-2\nnothing\n\n -1=1-2\n1=5-6", "", 0, {{K::Range, 5, 6}}},
        {"\xe3\x80\x80stop=2\xe3\x80\x80\n1=1-2", "", 2, {{K::Range, 1, 2}}},
        {"stop=", "invalid stop value"},
        {"stop=-1", "invalid stop value"},
        {"stop=x", "invalid stop value"},
        {"stop=4294967296", "invalid stop value"},
        {"1=x-2", "invalid padding min"},
        {"1=-2", "invalid padding min"},
        {"1=2-", "invalid padding max"},
        {"1=1-2-3", "invalid padding max"},
        {"1=\xff", "padding scheme is not UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = PaddingScheme::parse(atp_bytes(c.text));
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().one_line();
        EXPECT_EQ(r->stop, c.stop) << c.text;
        auto it = r->sizes.find(1);
        EXPECT_EQ(it == r->sizes.end() ? std::vector<PaddingItem>{} : it->second, c.items_of_1) << c.text;
    }
    EXPECT_EQ(PaddingScheme::parse(atp_bytes("stop=1")).value().stop, 1u);
}

TEST(AnytlsPadding, PlansEachPieceOfARun) {
    using P = PaddingPiece;
    auto waste = [](size_t n) { return P{true, 0, n}; };
    auto slice = [](size_t off, size_t n) { return P{false, off, n}; };
    struct Case {
        std::vector<DrawnSize> sizes;
        size_t run;
        std::vector<P> pieces;
    } cases[] = {
        {{450}, 100, {slice(0, 100), waste(450 - 100 - 7)}},        // padded up to exactly l
        {{100}, 93, {slice(0, 93)}},                                  // l - 7 <= r: no Waste
        {{100}, 100, {slice(0, 100)}},
        {{100}, 92, {slice(0, 92), waste(1)}},
        {{9, 600}, 1000, {slice(0, 9), slice(9, 600), slice(609, 391)}},  // list ends: rest unpadded
        {{450, std::nullopt, 600}, 50, {slice(0, 50), waste(393)}},   // check mark stops an empty remainder
        {{450, std::nullopt, 600}, 800, {slice(0, 450), slice(450, 350), waste(243)}},
        {{30}, 0, {waste(30)}},                                       // nothing to carry: l + 7 bytes
        {{}, 70, {slice(0, 70)}},
        {{200000}, 0, {waste(65535)}},                                // one Waste frame holds no more
    };
    for (const auto& c : cases) EXPECT_EQ(plan_padding(c.sizes, c.run), c.pieces) << c.run;
}

TEST(AnytlsPadding, EachPieceIsAWriteOfItsOwnAndPaddingStops) {
    auto scheme = PaddingScheme::parse(atp_bytes("stop=3\n1=9-9,100-100\n2=50-50")).value();
    PaddingState state(scheme);
    Bytes run(120, 1);
    AtpWriteLog log;
    test::run_async([&](auto) { return write_with_padding(log, state, run); }).value();
    ASSERT_EQ(log.writes.size(), 3u);  // 9, 100, the 11 left over
    EXPECT_EQ(log.writes[0].size(), 9u);
    EXPECT_EQ(log.writes[1].size(), 100u);
    EXPECT_EQ(log.writes[2].size(), 11u);
    log.writes.clear();
    // The coroutine reads its span after the lambda has returned: the bytes must outlive it.
    const Bytes second(10, 2), third(10, 3);
    test::run_async([&](auto) { return write_with_padding(log, state, second); }).value();
    ASSERT_EQ(log.writes.size(), 2u);
    EXPECT_EQ(log.writes[1], (Bytes{0, 0, 0, 0, 0, 0, 33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    log.writes.clear();
    // Packet 3 reaches stop: plain from now on, for good.
    test::run_async([&](auto) { return write_with_padding(log, state, third); }).value();
    EXPECT_EQ(log.writes.size(), 1u);
    EXPECT_FALSE(state.send_padding);
    state.packet_counter = 1;
    log.writes.clear();
    test::run_async([&](auto) { return write_with_padding(log, state, third); }).value();
    EXPECT_EQ(log.writes.size(), 1u);
    EXPECT_EQ(log.flushes, 4);
}



Bytes atw_pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
    return b;
}

// Takes `accept` bytes, each write recorded on its own, then fails.
class AtwSink final : public AsyncStream {
public:
    explicit AtwSink(size_t accept = SIZE_MAX) : left_(accept) {}
    awaitable<Result<size_t>> read_some(asio::mutable_buffer) override { co_return size_t{0}; }
    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        if (left_ == 0) co_return Error(ErrorKind::reset, "sink full");
        size_t n = std::min(buf.size(), left_);
        left_ -= n;
        auto* p = static_cast<const uint8_t*>(buf.data());
        writes.emplace_back(p, p + n);
        co_return n;
    }
    awaitable<Result<void>> flush() override {
        ++flushes;
        co_return Result<void>{};
    }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
    Bytes joined() const {
        Bytes out;
        for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
        return out;
    }
    std::vector<Bytes> writes;
    int flushes = 0;

private:
    size_t left_;
};

// Whether a wait for room ends at once. One that does not goes on until the test ends the wait
// (room, or the end of the backlog or budget), so its flag outlives this call.
template <class Waitable>
awaitable<bool> atw_room_now(Waitable& w) {
    auto done = std::make_shared<bool>(false);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&w, done]() -> awaitable<void> {
            (void)co_await w.wait_for_room();
            *done = true;
        },
        test::FailOnThrow{"room"});
    // One turn of the loop: the waiter has run up to its wait, or through it.
    co_await asio::post(ex, asio::use_awaitable);
    co_return *done;
}

struct AtwFrame {
    AnytlsCommand cmd;
    uint32_t id;
    Bytes data;
};

// Every frame on `wire`, read 1000 bytes at a time.
std::vector<AtwFrame> atw_read_frames(Bytes bytes) {
    test::MemoryStream wire(std::move(bytes), 1000);
    return test::run_async([&](auto) -> awaitable<std::vector<AtwFrame>> {
        AnytlsFrameReader reader(wire);
        std::vector<AtwFrame> got;
        for (;;) {
            auto f = co_await reader.read_frame();
            if (!f) break;
            got.push_back({f->cmd, f->stream_id, Bytes(f->data.begin(), f->data.end())});
        }
        co_return got;
    });
}

// Frames of three streams and control frames, several longer than a block, as a batch comes out
// of a busy session: every frame arrives whole and in order, and every write but the last is a
// whole block, so that a TLS writer makes whole records of it.
TEST(AnytlsWriteChannel, ABatchOfSeveralStreamsFramesRoundTrips) {
    std::vector<AtwFrame> frames = {
        {AnytlsCommand::SynAck, 1, {}},
        {AnytlsCommand::Psh, 1, atw_pattern(kMaxFrameData, 1)},
        {AnytlsCommand::Psh, 3, atw_pattern(1, 2)},
        {AnytlsCommand::Psh, 5, atw_pattern(kMaxFrameData, 3)},
        {AnytlsCommand::Psh, 1, {}},
        {AnytlsCommand::Fin, 3, {}},
        {AnytlsCommand::Psh, 5, atw_pattern(AnytlsWriteBatch::kBlockSize - 2 * kFrameHeaderLen, 4)},
        {AnytlsCommand::Psh, 1, atw_pattern(30000, 5)},
        {AnytlsCommand::HeartResponse, 0, {}},
    };
    auto [sink, marks, taken_again] = test::run_async([&](auto) -> awaitable<std::tuple<AtwSink, size_t, bool>> {
        AnytlsWriteChannel channel;
        for (const auto& f : frames) EXPECT_TRUE(channel.push(f.cmd, f.id, f.data));
        auto batch = co_await channel.take();
        AtwSink out;
        auto written = co_await write_batch(out, **batch, 0, channel.backlog);
        EXPECT_TRUE(written.ok());
        size_t n = (*batch)->frames.size();
        channel.close();
        auto after = co_await channel.take();
        co_return std::tuple{std::move(out), n, after.ok() && after->has_value()};
    });
    EXPECT_EQ(marks, frames.size());
    EXPECT_FALSE(taken_again);  // closed and drained
    EXPECT_EQ(sink.flushes, 1);
    ASSERT_GE(sink.writes.size(), 2u);
    for (size_t i = 0; i + 1 < sink.writes.size(); ++i) EXPECT_EQ(sink.writes[i].size(), AnytlsWriteBatch::kBlockSize) << i;
    auto read = atw_read_frames(sink.joined());
    ASSERT_EQ(read.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(read[i].cmd, frames[i].cmd) << i;
        EXPECT_EQ(read[i].id, frames[i].id) << i;
        EXPECT_EQ(read[i].data, frames[i].data) << i;
    }
}

// A frame's payload holds its writers back until the frame's last byte is out, however its
// frame is cut across blocks and writes; a write that fails gives back nothing more.
TEST(AnytlsWriteChannel, AFrameHoldsTheBacklogUntilItsLastByteIsWritten) {
    // 17 full frames are over the backlog by less than one frame: room once the first is out.
    static_assert(17 * kMaxFrameData > kSessionWriteBacklog && 16 * kMaxFrameData <= kSessionWriteBacklog);
    struct Case {
        size_t accepted;  // bytes the connection takes before it fails
        bool room;
    } cases[] = {
        {0, false},
        {AnytlsWriteBatch::kBlockSize, false},  // 6 bytes of the first frame are in the next block
        {2 * AnytlsWriteBatch::kBlockSize, true},
    };
    auto data = atw_pattern(kMaxFrameData, 9);
    for (const auto& c : cases) {
        AnytlsWriteChannel channel;  // outlives the waits the run leaves pending
        auto [failed, room, before] = test::run_async([&](auto) -> awaitable<std::tuple<bool, bool, bool>> {
            for (int i = 0; i < 17; ++i) channel.push(AnytlsCommand::Psh, 1, data);
            bool at_first = co_await atw_room_now(channel.backlog);
            auto batch = co_await channel.take();
            AtwSink out(c.accepted);
            auto r = co_await write_batch(out, **batch, 0, channel.backlog);
            bool after = co_await atw_room_now(channel.backlog);
            channel.backlog.close();  // ends the waits still pending
            co_return std::tuple{!r.ok(), after, at_first};
        });
        EXPECT_FALSE(before);
        EXPECT_TRUE(failed) << c.accepted;
        EXPECT_EQ(room, c.room) << c.accepted;
    }
}

// Counts what it is given, taking every write whole at once.
class AtwCountingSink final : public AsyncStream {
public:
    awaitable<Result<size_t>> read_some(asio::mutable_buffer) override { co_return size_t{0}; }
    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        bytes += buf.size();
        co_return buf.size();
    }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
    size_t bytes = 0;
};

// Writes `frames` relay steps as fast as the backlog lets it; notes the thread's fresh buffers
// once `warm` have gone.
// `in_place`: each step read into a block of its own, as a relay reads into a stream's loan.
awaitable<void> atw_write_steadily(AnytlsWriteChannel& channel, int frames, int warm, bool in_place,
                                   size_t& fresh_when_warm) {
    const auto data = atw_pattern(kRelayFrameData, 3);
    for (int i = 0; i < frames; ++i) {
        if (i == warm) fresh_when_warm = fresh_frame_buffers();
        if (!co_await channel.backlog.wait_for_room()) break;
        if (in_place) {
            AnytlsWriteBatch::Block block;
            block.bytes = take_frame_buffer(AnytlsWriteBatch::kBlockSize);
            std::memcpy(block.bytes.get() + kFrameHeaderLen, data.data(), data.size());
            channel.push_in_place(1, std::move(block), data.size());
        } else {
            channel.push(AnytlsCommand::Psh, 1, data);
        }
    }
    channel.close();
}

// A stream writing on at its full backlog, each batch written whole before the writer fills the
// next (a connection that takes every write at once): once warm, every block comes from the
// thread's spares, none from the allocator, which would trim the heap as the block goes back
// and fault its pages in again for the next.
TEST(AnytlsWriteChannel, ASteadyTransferTakesEveryBlockFromTheSpares) {
    constexpr int kFrames = 512;
    for (bool in_place : {false, true}) {
        auto [fresh_after_warm, bytes] = test::run_async([&](auto ex) -> awaitable<std::pair<size_t, size_t>> {
            AnytlsWriteChannel channel;
            AtwCountingSink out;
            size_t fresh_when_warm = 0;
            asio::co_spawn(ex, atw_write_steadily(channel, kFrames, 64, in_place, fresh_when_warm),
                           test::FailOnThrow{"writer"});
            for (;;) {
                auto batch = co_await channel.take();
                if (!batch || !*batch) break;
                auto written = co_await write_batch(out, **batch, 0, channel.backlog);
                EXPECT_TRUE(written.ok());
            }
            co_return std::pair{fresh_frame_buffers() - fresh_when_warm, out.bytes};
        });
        EXPECT_EQ(bytes, kFrames * (kFrameHeaderLen + kRelayFrameData)) << in_place;
        EXPECT_EQ(fresh_after_warm, 0u) << in_place;
    }
}

// A relay's steps read into a stream's loans, among writes: a large step leaves from the very
// block it was read into, a small one is copied so that no block is held for a few bytes; every
// frame arrives whole and in order, in-place payload holds the backlog until it is written as a
// copied one does, and once the session's channel has closed a commit fails as a write would.
TEST(AnytlsWriteChannel, AStreamsLoanLeavesInItsOwnBlockUnlessSmall) {
    struct Step {
        bool lent;
        size_t n;
    };
    const Step steps[] = {{false, 10},   {true, kRelayFrameData}, {true, 100}, {false, 5},
                          {true, 40000}, {true, kRelayFrameData}};
    auto tx = std::make_shared<AnytlsWriteChannel>();
    auto [sink, in_own_block, closed_commit] =
        test::run_async([&](auto) -> awaitable<std::tuple<AtwSink, size_t, std::string>> {
            AnytlsStream stream(tx, std::make_shared<StreamQueue>(), 7);
            std::vector<const uint8_t*> large_blocks;
            for (size_t i = 0; i < std::size(steps); ++i) {
                auto data = atw_pattern(steps[i].n, static_cast<uint8_t>(i));
                if (!steps[i].lent) {
                    auto wrote = co_await stream.write_some(asio::buffer(data));
                    EXPECT_EQ(wrote.value(), data.size());
                    continue;
                }
                auto lent = co_await stream.lend_write();
                auto loan = std::move(lent).value();
                auto room = loan->room();
                EXPECT_EQ(room.size(), kRelayFrameData);
                std::memcpy(room.data(), data.data(), data.size());
                if (data.size() >= AnytlsWriteBatch::kBlockSize / 2)
                    large_blocks.push_back(static_cast<const uint8_t*>(room.data()) - kFrameHeaderLen);
                EXPECT_TRUE(loan->commit(data.size()).ok());
            }
            // 2 x 65529 + 40000 + 115 queued: room, whatever is written.
            const bool room_before = co_await atw_room_now(tx->backlog);
            EXPECT_TRUE(room_before);
            for (int i = 0; i < 14; ++i) {
                auto lent = co_await stream.lend_write();
                auto loan = std::move(lent).value();
                EXPECT_TRUE(loan->commit(kRelayFrameData).ok());
            }
            const bool room_full = co_await atw_room_now(tx->backlog);
            EXPECT_FALSE(room_full);
            auto batch = co_await tx->take();
            size_t own = 0;
            for (const auto& b : (*batch)->blocks)
                own += std::count(large_blocks.begin(), large_blocks.end(), b.bytes.get());
            AtwSink out;
            auto written = co_await write_batch(out, **batch, 0, tx->backlog);
            EXPECT_TRUE(written.ok());
            const bool room_after = co_await atw_room_now(tx->backlog);
            EXPECT_TRUE(room_after);
            tx->close();
            auto late_lent = co_await stream.lend_write();
            auto late = std::move(late_lent).value();
            auto refused = late->commit(10);
            tx->backlog.close();  // ends the room waits still pending
            co_return std::tuple{std::move(out), own, refused.ok() ? std::string() : refused.error().message()};
        });
    EXPECT_EQ(in_own_block, 3u);
    EXPECT_EQ(closed_commit, "session closed");
    auto read = atw_read_frames(sink.joined());
    ASSERT_EQ(read.size(), std::size(steps) + 14);
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].cmd, AnytlsCommand::Psh) << i;
        EXPECT_EQ(read[i].id, 7u) << i;
        if (i < std::size(steps)) {
            EXPECT_EQ(read[i].data, atw_pattern(steps[i].n, static_cast<uint8_t>(i))) << i;
        } else {
            EXPECT_EQ(read[i].data.size(), kRelayFrameData) << i;
        }
    }
}

TEST(AnytlsWriteChannel, AClosedChannelTakesNothingAndAClearedOneDropsItsFrames) {
    auto [refused, cleared_empty] = test::run_async([&](auto) -> awaitable<std::pair<bool, bool>> {
        AnytlsWriteChannel closed;
        closed.close();
        bool no_push = !closed.push(AnytlsCommand::Psh, 1, atw_pattern(100, 1));
        AnytlsWriteChannel cleared;
        cleared.push(AnytlsCommand::Psh, 1, atw_pattern(100, 1));
        cleared.close_and_clear();
        auto next = co_await cleared.take();
        co_return std::pair{no_push, next.ok() && !next->has_value()};
    });
    EXPECT_TRUE(refused);
    EXPECT_TRUE(cleared_empty);
}

// The budget counts a payload until its last holder lets go, a part of a frame's data (the
// packet bytes after a UDP-over-TCP request) as much as a whole one.
TEST(AnytlsReadBudget, CountsAPayloadUntilItsLastHolderGoes) {
    // Outlives the run: the waits it leaves pending end with it.
    AnytlsReadBudget budget(100);
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        FrameData frame = FrameData::copy_of(atw_pattern(150, 1));
        FrameData part = budget.charge(frame.from(40));
        EXPECT_EQ(part.size(), 110u);
        EXPECT_EQ(part.data(), frame.data() + 40);  // the same bytes, not a copy
        frame = FrameData();                        // the reader's own handle is not counted
        FrameData second = part;
        bool spent = !co_await atw_room_now(budget);
        part = FrameData();
        bool still_spent = !co_await atw_room_now(budget);
        EXPECT_EQ(second.bytes()[0], atw_pattern(150, 1)[40]);  // still alive
        second = FrameData();
        bool room = co_await atw_room_now(budget);
        EXPECT_TRUE(spent);
        EXPECT_TRUE(still_spent);
        EXPECT_TRUE(room);
        budget.close();
        EXPECT_TRUE(budget.charge(FrameData()).empty());
        co_return true;
    });
    EXPECT_TRUE(finished);
}

// A stream's read takes every payload already queued that fits, as one byte stream, and stops
// at a Fin or an error, which the next read then meets; empty payloads are no end.
// `held`: the queued payloads are taken where they lie (held_bytes, 7 bytes at a time), as a relay
// takes them, before any read; an empty payload is none, and a Fin or an error behind them is the
// next read's as it is when a read takes them.
TEST(AnytlsStreamRead, FillsTheBufferFromQueuedPayloadsUpToAFinOrAnError) {
    struct Case {
        bool error;
        bool held;
        std::vector<size_t> reads;  // bytes each read (or take) returns; the end or the error follows
    } cases[] = {{false, false, {25, 5}}, {true, false, {25, 5}}, {false, true, {7, 3, 7, 3, 7, 3}},
                 {true, true, {7, 3, 7, 3, 7, 3}}};
    for (const auto& c : cases) {
        auto [reads, failed] = test::run_async([&](auto) -> awaitable<std::pair<std::vector<size_t>, bool>> {
            auto rx = std::make_shared<StreamQueue>();
            AnytlsStream stream(std::make_shared<AnytlsWriteChannel>(), rx, 1);
            Bytes all;
            for (uint8_t i = 0; i < 3; ++i) {
                auto part = atw_pattern(10, i);
                all.insert(all.end(), part.begin(), part.end());
                rx->push(StreamMessage::payload(FrameData::copy_of(part)));
                rx->push(StreamMessage::payload(FrameData()));
            }
            rx->push(c.error ? StreamMessage::failure(std::make_shared<const Error>(ErrorKind::reset, "cut"))
                             : StreamMessage::fin());
            rx->push(StreamMessage::payload(FrameData::copy_of(atw_pattern(10, 9))));  // never read
            std::vector<size_t> sizes;
            Bytes got;
            DirectPath taps;
            for (auto held = stream.held_bytes(taps); c.held && held.size() > 0; held = stream.held_bytes(taps)) {
                size_t n = std::min<size_t>(held.size(), 7);
                auto* p = static_cast<const uint8_t*>(held.data());
                got.insert(got.end(), p, p + n);
                sizes.push_back(n);
                stream.consume_held(n);
            }
            if (c.held) {
                // Nothing past the Fin or the error was taken: the payload behind it is still queued.
                auto behind = rx->try_pop();
                if (!behind || behind->kind != StreamMessage::Kind::Data) co_return std::pair{sizes, !c.error};
                rx->push(std::move(*behind));
            }
            std::array<uint8_t, 25> buf;
            for (;;) {
                auto r = co_await stream.read_some(asio::buffer(buf));
                if (!r) co_return std::pair{sizes, got == all};
                if (*r == 0) break;
                sizes.push_back(*r);
                got.insert(got.end(), buf.begin(), buf.begin() + *r);
            }
            EXPECT_EQ(got, all);
            co_return std::pair{sizes, false};
        });
        EXPECT_EQ(reads, c.reads) << c.error << c.held;
        EXPECT_EQ(failed, c.error) << c.held;
    }
}

// What a TLS stream does on a small scale: each chunk is what one record (or one arrival) makes
// readable at once. A read waits for the next chunk only when the current one is gone;
// read_waiting never passes the end of a chunk; wait_readable moves on to the next.
class AtdChunks final : public HintedStream {
public:
    AtdChunks(std::vector<Bytes> chunks, bool can_wait) : chunks_(std::move(chunks)), can_wait_(can_wait) {}
    awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        if (i_ < chunks_.size() && pos_ == chunks_[i_].size()) next_chunk();
        co_return take(buf);
    }
    std::optional<Result<size_t>> read_waiting(asio::mutable_buffer buf) override {
        if (i_ >= chunks_.size()) return Result<size_t>(size_t{0});
        if (pos_ == chunks_[i_].size()) return std::nullopt;
        return Result<size_t>(take(buf));
    }
    awaitable<Result<bool>> wait_readable() override {
        if (!can_wait_) co_return false;
        ++waits;
        if (i_ < chunks_.size() && pos_ == chunks_[i_].size()) next_chunk();
        co_return true;
    }
    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override { co_return buf.size(); }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
    int waits = 0;

private:
    void next_chunk() {
        ++i_;
        pos_ = 0;
    }
    size_t take(asio::mutable_buffer buf) {
        if (i_ >= chunks_.size()) return 0;
        size_t n = std::min(buf.size(), chunks_[i_].size() - pos_);
        std::memcpy(buf.data(), chunks_[i_].data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::vector<Bytes> chunks_;
    bool can_wait_;
    size_t i_ = 0;
    size_t pos_ = 0;
};

Bytes atd_frame(uint32_t id, const Bytes& data) {
    Bytes out;
    append_frame(out, AnytlsFrame::with(AnytlsCommand::Psh, id, data));
    return out;
}

Bytes atd_join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The read loop's side of a stream: a frame's payload goes straight into the buffer the stream's
// reader lent, frames of the stream at hand behind it too, and only what does not fit (or comes
// with no buffer lent) is queued, as a payload the read budget counts.
TEST(AnytlsDeliver, PayloadGoesIntoTheLentBufferAndOnlyTheRestIsQueued) {
    const Bytes a = atw_pattern(100, 1), b = atw_pattern(50, 2), other = atw_pattern(10, 3);
    const Bytes first = atd_frame(1, a);
    const Bytes head(first.begin(), first.begin() + kFrameHeaderLen + 40), tail(first.begin() + kFrameHeaderLen + 40, first.end());
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        bool can_wait;
        size_t lent;      // 0: no reader waits
        size_t in_place;  // bytes the loop put into the lent buffer
        size_t queued;    // bytes queued as a payload behind them
        size_t frames;    // frames the call read
        int waits;
        uint32_t next;    // the stream of the frame the loop reads next; 0: the end
    } cases[] = {
        // Three frames in one record: the stream's two go into one buffer; the third is another
        // stream's, left for the loop.
        {"several frames in one record", {atd_join({first, atd_frame(1, b), atd_frame(3, other)})}, true, 1000, 150, 0, 2, 0, 3},
        // The payload split across two arrivals: the loop waits for the second holding no buffer,
        // and both parts land in the lent one.
        {"payload split across reads", {head, tail}, true, 1000, 100, 0, 1, 1, 0},
        {"a short reader buffer", {first}, true, 30, 30, 70, 1, 0, 0},
        {"no reader waiting", {first}, true, 0, 0, 100, 1, 0, 0},
        // A stream that can not wait so: what was at hand is handed over, the rest read whole.
        {"a stream that can not wait", {head, tail}, false, 1000, 40, 60, 1, 0, 0},
        // Nothing of the payload at hand and no way to wait: it is queued, and the buffer, still
        // lent, takes nothing more, so that the stream's next frame can not overtake it.
        {"a queued payload ends the loan", {Bytes(first.begin(), first.begin() + kFrameHeaderLen),
                                            atd_join({Bytes(first.begin() + kFrameHeaderLen, first.end()), atd_frame(1, b)})},
         false, 1000, 0, 100, 1, 0, 1},
    };
    for (const auto& c : cases) {
        AtdChunks wire(c.chunks, c.can_wait);
        AnytlsReadBudget budget(1000);
        auto rx = std::make_shared<StreamQueue>();
        Bytes lent(c.lent, 0xee);
        if (c.lent > 0) {
            EXPECT_FALSE(rx->lend(lent).has_value());
        }
        auto [frames, next_id] = test::run_async([&](auto) -> awaitable<std::pair<size_t, uint32_t>> {
            AnytlsFrameReader reader(wire);
            auto header = co_await reader.read_header();
            EXPECT_TRUE(header.ok());
            auto read = co_await deliver_payload(reader, 1, rx, budget);
            EXPECT_TRUE(read.ok()) << c.name;
            auto next = co_await reader.read_header();
            co_return std::pair{read.ok() ? *read : 0, next.ok() ? next->stream_id : 0};
        });
        EXPECT_EQ(frames, c.frames) << c.name;
        EXPECT_EQ(next_id, c.next) << c.name;
        EXPECT_EQ(wire.waits, c.waits) << c.name;
        const size_t in_place = rx->take_back();
        EXPECT_EQ(in_place, c.in_place) << c.name;
        Bytes all = atd_join({a, b});
        EXPECT_EQ(Bytes(lent.begin(), lent.begin() + in_place), Bytes(all.begin(), all.begin() + in_place)) << c.name;
        // A wake-up for the reader when the loop put bytes there, then the payload it queued.
        auto msg = rx->try_pop();
        if (in_place > 0) {
            ASSERT_TRUE(msg.has_value()) << c.name;
            EXPECT_EQ(msg->kind, StreamMessage::Kind::Filled) << c.name;
            msg = rx->try_pop();
        }
        if (c.queued > 0) {
            ASSERT_TRUE(msg.has_value()) << c.name;
            EXPECT_EQ(msg->kind, StreamMessage::Kind::Data) << c.name;
            EXPECT_EQ(Bytes(msg->data.begin(), msg->data.end()), Bytes(a.begin() + in_place, a.end())) << c.name;
            msg = rx->try_pop();
        }
        EXPECT_FALSE(msg.has_value()) << c.name;
    }
}

// One stream and its reader as a relay has it: reads of up to 120 bytes to the end, each noted.
struct AtdReaderScene {
    std::shared_ptr<StreamQueue> rx = std::make_shared<StreamQueue>();
    AnytlsStream stream{std::make_shared<AnytlsWriteChannel>(), rx, 1};
    std::vector<size_t> sizes;
    Bytes got;

    // The reader starts, and waits with its buffer lent.
    awaitable<void> start() {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [this]() -> awaitable<void> {
                std::array<uint8_t, 120> buf;
                for (;;) {
                    auto r = co_await stream.read_some(asio::buffer(buf));
                    if (!r || *r == 0) break;
                    sizes.push_back(*r);
                    got.insert(got.end(), buf.begin(), buf.begin() + *r);
                }
            },
            test::FailOnThrow{"reader"});
        co_await asio::post(ex, asio::use_awaitable);
    }
    // The next `frames` frames of stream 1 read off `reader` and delivered; the reads the reader
    // had made when the last delivery returned.
    awaitable<std::vector<size_t>> deliver(AnytlsFrameReader& reader, const AnytlsReadBudget& budget, int frames) {
        for (int i = 0; i < frames; ++i) {
            (void)co_await reader.read_header();
            auto read = co_await deliver_payload(reader, 1, rx, budget);
            EXPECT_TRUE(read.ok());
        }
        std::vector<size_t> seen = sizes;
        co_return seen;
    }
    // A Fin behind what was delivered, and turns until the reader has `total` bytes and its end.
    awaitable<void> finish(size_t total) {
        auto ex = co_await asio::this_coro::executor;
        rx->push(StreamMessage::fin());
        for (int i = 0; i < 10 && got.size() < total; ++i) co_await asio::post(ex, asio::use_awaitable);
        co_await test::turn_through_scheduler(3);
    }
};

// A reader's reads when `frames` frames of `wire` had been delivered, all its reads once their
// `total` bytes and a Fin were, and the bytes it read.
std::tuple<std::vector<size_t>, std::vector<size_t>, Bytes> atd_read_delivered(AtdChunks& wire, int frames, size_t total) {
    AnytlsReadBudget budget;
    return test::run_async([&](auto) -> awaitable<std::tuple<std::vector<size_t>, std::vector<size_t>, Bytes>> {
        AtdReaderScene scene;
        co_await scene.start();
        AnytlsFrameReader reader(wire);
        std::vector<size_t> seen = co_await scene.deliver(reader, budget, frames);
        co_await scene.finish(total);
        co_return std::tuple{seen, scene.sizes, scene.got};
    });
}

// A stream's read that finds nothing queued lends its buffer: the loop's bytes come back as the
// read's own, a Fin behind them as the next read's end. A reader on the loop's executor runs when
// its buffer is handed over, before the loop reads on, so each read has its bytes by the time the
// delivery returns, not a turn of the scheduler later.
TEST(AnytlsDeliver, AStreamsReadGivesWhatTheLoopPutIntoItsBuffer) {
    const Bytes a = atw_pattern(100, 1), b = atw_pattern(70, 2);
    AtdChunks wire({atd_join({atd_frame(1, a), atd_frame(1, b)})}, true);
    auto [delivered, reads, bytes] = atd_read_delivered(wire, 2, a.size() + b.size());
    // 120 bytes into the lent buffer (the first frame and 20 of the second), then the rest into
    // the buffer the reader lent next.
    EXPECT_EQ(delivered, (std::vector<size_t>{120, 50}));
    EXPECT_EQ(reads, (std::vector<size_t>{120, 50}));
    EXPECT_EQ(bytes, atd_join({a, b}));
}

// A payload queued while the reader's buffer was lent closes the loan and wakes the reader; the
// loop gives it its turn before it reads the stream's next frame, which then goes into the buffer
// the reader lends again instead of being queued too, and is the reader's (on the loop's executor)
// by the time the loop has delivered it.
TEST(AnytlsDeliver, AReaderWokenForAQueuedPayloadHasItsTurnBeforeTheNextFrameIsRead) {
    const Bytes a = atw_pattern(100, 1), b = atw_pattern(70, 2);
    const Bytes first = atd_frame(1, a);
    // The first frame's data is not at hand after its header, and the wire can not wait for it.
    AtdChunks wire({Bytes(first.begin(), first.begin() + kFrameHeaderLen),
                    atd_join({Bytes(first.begin() + kFrameHeaderLen, first.end()), atd_frame(1, b)})},
                   false);
    auto [after_second, reads, bytes] = atd_read_delivered(wire, 2, a.size() + b.size());
    EXPECT_EQ(after_second, (std::vector<size_t>{100, 70}));
    EXPECT_EQ(reads, (std::vector<size_t>{100, 70}));
    EXPECT_EQ(bytes, atd_join({a, b}));
}

}  // namespace
}  // namespace korvane::proxy
