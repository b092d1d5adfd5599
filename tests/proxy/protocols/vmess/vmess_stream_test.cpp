// The VMess body stream and the UDP session over it: chunk sizes, limits, nonces, partial reads
// and writes, and what goes on the wire for each datagram.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proxy/protocols/vmess/chunk_codec.hpp"
#include "proxy/protocols/vmess/udp_session.hpp"
#include "proxy/protocols/vmess/stream.hpp"
#include "proxy/timeout.hpp"
#include "support/async.hpp"

namespace korvane::proxy::vmess {
namespace {
namespace vmess_stream_tests {

namespace asio = boost::asio;
using asio::awaitable;

// Drives a VmessStream, and a VmessUdpSession on top of it, against scripted transports and
// compares the bytes and results with chunks sealed or opened independently. Write tests collect
// what reaches the transport and open it with the request key and IV; read tests feed a response
// header and chunks sealed with the response key and IV. Both sides derive their keys from the
// same fixed session. A chunk cipher counts the chunks it handles, so one cipher must process a
// direction's chunks in wire order from the first one on.
SessionMaterial fixed_session() {
    std::array<uint8_t, 33> r{};
    // The largest value is 32 * 7 = 224, so no byte wraps and all 33 differ. Being constant, they
    // give the same keys on each call, which lets a test make the peer's ciphers separately.
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 7);
    return SessionMaterial::from_random(r, true);
}

// Takes at most `limit` bytes per write; the writes listed in `fail_at` (counted from 0) fail.
class ScriptedWriter final : public AsyncStream {
public:
    // By default a write takes everything and none fails.
    explicit ScriptedWriter(size_t limit = SIZE_MAX, std::vector<int> fail_at = {})
        : limit_(limit), fail_at_(std::move(fail_at)) {}
    awaitable<Result<size_t>> read_some(asio::mutable_buffer) override { co_return size_t{0}; }
    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override {
        // Failed writes are counted too, so an index in fail_at refers to the call itself, not to
        // the successful ones.
        int call = calls++;
        if (std::find(fail_at_.begin(), fail_at_.end(), call) != fail_at_.end())
            co_return Error(ErrorKind::reset, "Connection reset by peer (os error 104)");
        // A limit of 0 makes each write report 0 bytes without an error, the case of a connection
        // that takes nothing.
        size_t n = std::min(buf.size(), limit_);
        auto* p = static_cast<const uint8_t*>(buf.data());
        written.insert(written.end(), p, p + n);
        co_return n;
    }
    awaitable<Result<void>> flush() override {
        ++flushes;
        co_return Result<void>{};
    }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

    std::vector<uint8_t> written;
    int calls = 0;
    int flushes = 0;

private:
    size_t limit_;
    std::vector<int> fail_at_;
};

// The chunks in `wire`, opened with the direction's cipher; the length fields in `lengths`.
std::vector<std::vector<uint8_t>> open_chunks(std::span<const uint8_t> wire, VmessSecurity sec,
                                              const SessionMaterial& s, std::vector<size_t>* lengths = nullptr) {
    // A new cipher starts at chunk 0, so the wire must begin with the first chunk of the
    // direction. A chunk sealed twice or sent out of order would fail to open.
    VmessChunkCipher c(sec, s.request_key, s.request_iv);
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    // A single leftover byte cannot hold a length field; it ends the loop and is caught by the
    // final size check.
    while (at + 2 <= wire.size()) {
        // The field is big-endian and counts the body including its tag: 0x0E40 is 3648, which is
        // 3632 bytes of plaintext and 16 of tag.
        size_t len = size_t{wire[at]} << 8 | wire[at + 1];
        if (lengths) lengths->push_back(len);
        EXPECT_LE(at + 2 + len, wire.size());
        std::vector<uint8_t> body(wire.begin() + at + 2, wire.begin() + at + 2 + len);
        size_t plain = len - c.overhead();
        // Without encryption the overhead is 0: the body is the plaintext and there is no tag to
        // check.
        if (c.overhead()) {
            // Decryption happens in place, with the tag lying directly behind the ciphertext in
            // the same buffer.
            bool ok = c.open(std::span<uint8_t>(body.data(), plain),
                             std::span<const uint8_t, kTagLen>(body.data() + plain, kTagLen));
            EXPECT_TRUE(ok) << "chunk " << out.size();
        }
        body.resize(plain);
        out.push_back(std::move(body));
        at += 2 + len;
    }
    EXPECT_EQ(at, wire.size());
    return out;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    // Equal positions under different seeds, such as 1 and 2, always differ, so mixed-up data
    // cannot compare equal by chance. 31 is odd, so the bytes repeat only after 256 positions.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
    return v;
}

TEST(VmessStreamWrite, AWriteSealsUpTo64KiBAsChunksSentTogether) {
    struct Case {
        VmessSecurity sec;
        size_t size;
        std::vector<size_t> counts;   // what each write reports until all is written
        std::vector<size_t> lengths;  // the chunks' length fields
    };
    // A full chunk has a length field of 0x4000, tag included, so a sealed one carries 16384 - 16
    // = 16368 bytes. For 20000 bytes that leaves 3632, or 0x0E40 with the tag. In a 64 KiB write,
    // four sealed chunks carry 65472 bytes and a fifth the last 64; unencrypted, four chunks of
    // 16384 fit exactly and there is no fifth.
    const Case cases[] = {
        {VmessSecurity::Aes128Gcm, 20000, {20000}, {0x4000, 0x0E40}},
        {VmessSecurity::ChaCha20Poly1305, 20000, {20000}, {0x4000, 0x0E40}},
        {VmessSecurity::None, 20000, {20000}, {0x4000, 20000 - 16384}},
        {VmessSecurity::Aes128Gcm, 100, {100}, {116}},
        // 64 KiB a write: four full chunks and the rest of it, then the next write.
        {VmessSecurity::Aes128Gcm, 70000, {65536, 4464}, {0x4000, 0x4000, 0x4000, 0x4000, 64 + 16, 4464 + 16}},
        {VmessSecurity::None, 70000, {65536, 4464}, {0x4000, 0x4000, 0x4000, 0x4000, 4464}},
    };
    for (const Case& c : cases) {
        auto s = fixed_session();
        auto inner = std::make_unique<ScriptedWriter>();
        auto* w = inner.get();
        VmessStream stream(std::move(inner), s, c.sec, true);
        auto data = pattern(c.size);
        auto counts = test::run_async([&](auto) -> awaitable<std::vector<size_t>> {
            std::vector<size_t> got;
            // The offset moves by what each write reports, so a short count makes the next write
            // offer the rest: 70000 bytes report 65536 and then 4464.
            for (size_t off = 0; off < data.size();) {
                auto n = co_await stream.write_some(asio::buffer(data.data() + off, data.size() - off));
                got.push_back(n.value());
                off += *n;
            }
            co_return got;
        });
        EXPECT_EQ(counts, c.counts) << c.size;
        // One write of the connection per write of the stream.
        EXPECT_EQ(w->calls, static_cast<int>(c.counts.size())) << c.size;
        std::vector<size_t> lengths;
        // One cipher opens the chunks of all writes, which shows that the nonce counter runs on
        // from one write to the next.
        auto chunks = open_chunks(w->written, c.sec, s, &lengths);
        EXPECT_EQ(lengths, c.lengths) << c.size;
        std::vector<uint8_t> joined;
        for (auto& ch : chunks) joined.insert(joined.end(), ch.begin(), ch.end());
        EXPECT_EQ(joined, data) << c.size;
    }
}

// An empty chunk marks the end of the body, so a write of no bytes must not turn into one.
TEST(VmessStreamWrite, AnEmptyWriteSendsNothing) {
    for (auto sec : {VmessSecurity::Aes128Gcm, VmessSecurity::None}) {
        auto inner = std::make_unique<ScriptedWriter>();
        auto* w = inner.get();
        VmessStream stream(std::move(inner), fixed_session(), sec, true);
        auto n = test::run_async([&](auto) -> awaitable<Result<size_t>> {
            auto r = co_await stream.write_some(asio::const_buffer());
            co_return r;
        });
        EXPECT_EQ(n.value(), 0u);
        EXPECT_TRUE(w->written.empty());
        EXPECT_EQ(w->calls, 0);
    }
}

TEST(VmessStreamWrite, APartlyWrittenChunkIsResumedNotSealedAgain) {
    struct Case {
        size_t size;
        size_t limit;  // bytes the connection takes per write; its third write fails
        size_t chunks;
    };
    // 40 bytes become 58 on the wire (2 of length, 40 sealed, 16 of tag); two writes of 7 take 14
    // and the third fails with 44 left. 40000 bytes make three chunks, and the failure after 14000
    // bytes falls inside the first of them.
    for (const Case& c : {Case{40, 7, 1}, Case{40000, 7000, 3}}) {
        auto s = fixed_session();
        auto inner = std::make_unique<ScriptedWriter>(c.limit, std::vector<int>{2});
        auto* w = inner.get();
        VmessStream stream(std::move(inner), s, VmessSecurity::Aes128Gcm, true);
        auto first = pattern(c.size, 1);
        auto other = pattern(c.size, 2);
        const bool finished = test::run_async([&](auto) -> awaitable<bool> {
            // The error reports no count although 14 or 14000 bytes have gone out; the stream has
            // to keep the unsent rest itself.
            auto failed = co_await stream.write_some(asio::buffer(first));
            EXPECT_FALSE(failed);
            EXPECT_TRUE(stream.write_pending());
            // Whatever is offered now, the pending chunks' bytes go out first and their count comes back.
            auto resumed = co_await stream.write_some(asio::buffer(other.data(), 10));
            // The 10 bytes offered are not consumed: the count belongs to the earlier data, and a
            // caller must offer the new data again.
            EXPECT_EQ(resumed.value(), first.size());
            EXPECT_FALSE(stream.write_pending());
            auto next = co_await stream.write_some(asio::buffer(other));
            EXPECT_EQ(next.value(), other.size());
            co_return true;
        });
        EXPECT_TRUE(finished);
        // Sealing the first data again would use new nonces and leave half a chunk in the wire;
        // either would make the chunks fail to open here.
        auto chunks = open_chunks(w->written, VmessSecurity::Aes128Gcm, s);
        // The loop below indexes both halves, so a wrong number of chunks must stop the test
        // first.
        ASSERT_EQ(chunks.size(), 2 * c.chunks);
        std::vector<uint8_t> a, b;
        for (size_t i = 0; i < c.chunks; ++i) {
            a.insert(a.end(), chunks[i].begin(), chunks[i].end());
            b.insert(b.end(), chunks[c.chunks + i].begin(), chunks[c.chunks + i].end());
        }
        EXPECT_EQ(a, first);
        EXPECT_EQ(b, other);
    }
}

TEST(VmessStreamWrite, ShutdownSendsTheEndChunkOnce) {
    // The end chunk is an empty plaintext: sealed it is just the 16-byte tag, unencrypted just a
    // length field of 0.
    for (auto [sec, len] : {std::pair{VmessSecurity::Aes128Gcm, size_t{16}}, std::pair{VmessSecurity::None, size_t{0}}}) {
        auto s = fixed_session();
        auto inner = std::make_unique<test::MemoryStream>(std::vector<uint8_t>{});
        auto* mem = inner.get();
        VmessStream stream(std::move(inner), s, sec, true);
        const bool finished = test::run_async([&](auto) -> awaitable<bool> {
            // The count of 4 leaves out the terminating zero of the literal.
            auto n = co_await stream.write_some(asio::buffer("data", 4));
            EXPECT_EQ(n.value(), 4u);
            auto first = co_await stream.shutdown();
            EXPECT_TRUE(first.ok());
            // The second call succeeds but adds nothing: the lengths below are 20 and 16 when
            // sealed, 4 and 0 when not, with no third chunk.
            auto again = co_await stream.shutdown();
            EXPECT_TRUE(again.ok());
            co_return true;
        });
        EXPECT_TRUE(finished);
        EXPECT_TRUE(mem->shut_down);
        std::vector<size_t> lengths;
        auto chunks = open_chunks(mem->written, sec, s, &lengths);
        EXPECT_EQ(lengths, (std::vector<size_t>{4 + len, len}));
    }
}

TEST(VmessStreamWrite, AConnectionThatTakesNothingIsWriteZero) {
    // A write that reports 0 bytes makes no progress, so the stream must turn it into an error;
    // retrying it would never finish.
    auto inner = std::make_unique<ScriptedWriter>(0);
    VmessStream stream(std::move(inner), fixed_session(), VmessSecurity::None, true);
    auto r = test::run_async([&](auto) -> awaitable<Result<size_t>> {
        auto n = co_await stream.write_some(asio::buffer("abc", 3));
        co_return n;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write zero");
}

TEST(VmessChunkCipher, NonceCounterWrapsAt16Bits) {
    auto s = fixed_session();
    VmessChunkCipher c(VmessSecurity::Aes128Gcm, s.request_key, s.request_iv);
    // The plaintext is the same on each call, so two results can differ just by the nonce, and
    // equal results mean an equal nonce.
    auto seal_one = [&] {
        std::array<uint8_t, 4 + kTagLen> b{1, 2, 3, 4};
        c.seal(std::span<uint8_t>(b.data(), 4), std::span<uint8_t, kTagLen>(b.data() + 4, kTagLen));
        return b;
    };
    auto first = seal_one();
    auto second = seal_one();
    EXPECT_NE(first, second);
    // Two chunks are sealed already, so the loop starts at 2 and brings the total to 65536, where
    // a 16-bit counter is back at 0.
    for (int i = 2; i < 65536; ++i) seal_one();
    EXPECT_EQ(c.count(), 0);
    EXPECT_EQ(seal_one(), first);  // the 65537th chunk
    EXPECT_EQ(seal_one(), second);
}

// A server's body after an AEAD response header for `s`, built with our own sealing.
std::vector<uint8_t> response_header(const SessionMaterial& s, size_t extra = 0) {
    // The server side seals with the response key and IV; a VmessChunkCipher does the chunks and
    // the header fields are sealed here through the derivation, as a server does.
    auto seal_field = [&](std::string_view kl, std::string_view nl, std::vector<uint8_t> plain) {
        // Each field gets its own key and nonce from its own pair of labels. The derivation gives
        // more bytes than needed: the first 16 serve as the AES-128 key and the first kNonceLen as
        // the nonce.
        auto k = vmess_kdf(s.response_key, {as_bytes(kl)});
        auto n = vmess_kdf(s.response_iv, {as_bytes(nl)});
        Aead a(AeadKind::Aes128Gcm, ByteView(k.data(), 16));
        // The plaintext length is kept before the buffer grows by the tag, since both spans below
        // are cut at it.
        size_t len = plain.size();
        plain.resize(len + kTagLen);
        a.seal(std::span<const uint8_t, kNonceLen>(n.data(), kNonceLen), {}, std::span<uint8_t>(plain.data(), len),
               std::span<uint8_t, kTagLen>(plain.data() + len, kTagLen));
        return plain;
    };
    // The length covers the header fields without their tag. With no extra it is 4, so the sealed
    // length takes 2 + 16 bytes and the sealed header 4 + 16, together 38 on the wire.
    size_t len = 4 + extra;
    auto out = seal_field("AEAD Resp Header Len Key", "AEAD Resp Header Len IV",
                          {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    std::vector<uint8_t> fields{s.response_auth, 0, 0, 0};
    fields.resize(4 + extra);  // what follows the four bytes is not read
    auto head = seal_field("AEAD Resp Header Key", "AEAD Resp Header IV", fields);
    out.insert(out.end(), head.begin(), head.end());
    return out;
}

// The plaintext comes by value because it is sealed in place and grown by the tag. The cipher
// comes by reference because its chunk counter must advance for the next call.
void append_chunk(std::vector<uint8_t>& out, VmessChunkCipher& c, std::vector<uint8_t> plain, size_t announce = 0) {
    size_t len = plain.size() + c.overhead();
    plain.resize(len);
    if (c.overhead())
        c.seal(std::span<uint8_t>(plain.data(), len - kTagLen),
               std::span<uint8_t, kTagLen>(plain.data() + len - kTagLen, kTagLen));
    // Zero stands for the true length, so a false length of 0 cannot be asked for. A false value
    // changes the field alone; the body keeps its real size.
    size_t field = announce ? announce : len;
    out.push_back(static_cast<uint8_t>(field >> 8));
    out.push_back(static_cast<uint8_t>(field));
    out.insert(out.end(), plain.begin(), plain.end());
}

// A server's whole answer: the response header, then a chunk of each plaintext.
std::vector<uint8_t> server_answer(const SessionMaterial& s, VmessSecurity sec, std::vector<std::vector<uint8_t>> plains) {
    // One cipher for all the chunks, so that the nonces follow the order in which the client opens
    // them. An empty plaintext yields the end chunk.
    VmessChunkCipher server(sec, s.response_key, s.response_iv);
    auto wire = response_header(s);
    for (auto& p : plains) append_chunk(wire, server, std::move(p));
    return wire;
}

TEST(VmessStreamRead, ChunkLimitsAndEnds) {
    auto s = fixed_session();
    struct Case {
        const char* name;
        size_t plain;     // plaintext bytes of the one chunk
        size_t announce;  // its length field if not the true one
        size_t cut;       // bytes taken off the end of the wire
        std::string error;
        size_t delivered;
        bool end_chunk = false;
    };
    // The limit is 0x4400, or 17408, in the length field with the tag included, so the largest
    // plaintext is 17392 bytes and one more makes 0x4401. In the last case an empty chunk is just
    // its 16-byte tag; announcing 15 and cutting one byte makes body and field agree, so the
    // length itself is what gets refused.
    const Case cases[] = {
        {"largest chunk a server may send", 0x4400 - 16, 0, 0, "", 0x4400 - 16, true},
        // Only the empty chunk ends a body: a connection cut between chunks is no clean end.
        {"no end chunk", 100, 0, 0, "unexpected EOF", 100},
        {"one byte over", 0x4400 - 15, 0, 0, "invalid response - chunk size too large", 0},
        {"server ends mid-chunk", 100, 0, 30, "unexpected EOF", 0},
        {"announced length under the tag", 0, 15, 1, "invalid chunk - shorter than its tag", 0},
    };
    for (const Case& c : cases) {
        VmessChunkCipher server(VmessSecurity::Aes128Gcm, s.response_key, s.response_iv);
        auto wire = response_header(s);
        append_chunk(wire, server, pattern(c.plain), c.announce);
        // The cut comes before the end chunk is added, so it shortens the data chunk. The same
        // cipher then seals the end chunk with the next nonce.
        wire.resize(wire.size() - c.cut);
        if (c.end_chunk) append_chunk(wire, server, {});
        // The result must not depend on how the bytes arrive: once in one piece, once three at a
        // time, which splits length fields and tags across reads.
        for (size_t segment : {size_t{SIZE_MAX}, size_t{3}}) {
            VmessStream stream(std::make_unique<test::MemoryStream>(wire, segment), s, VmessSecurity::Aes128Gcm, true);
            auto [got, error] = test::run_async([&](auto) -> awaitable<std::pair<size_t, std::string>> {
                // The buffer is larger than the largest chunk, so one read can return a whole
                // chunk.
                std::vector<uint8_t> buf(70000);
                size_t total = 0;
                for (int i = 0; i < 4; ++i) {
                    auto n = co_await stream.read_some(asio::buffer(buf));
                    // The bytes read before the error are reported with it: the case without an
                    // end chunk delivers its 100 bytes first and fails on the following read.
                    if (!n) co_return std::pair{total, n.error().message()};
                    if (*n == 0) break;
                    // Each case's body holds one chunk of data.
                    EXPECT_EQ(*n, c.plain) << c.name;
                    total += *n;
                }
                co_return std::pair{total, std::string()};
            });
            EXPECT_EQ(error, c.error) << c.name;
            EXPECT_EQ(got, c.delivered) << c.name;
        }
    }
}

TEST(VmessStreamRead, SmallReadsHandOutOneChunkInPiecesAndAnEmptyChunkEnds) {
    auto s = fixed_session();
    // The chunk behind the empty one must never be delivered, although its bytes are in the wire.
    auto wire = server_answer(s, VmessSecurity::ChaCha20Poly1305, {pattern(1000, 5), pattern(10, 6), {}, pattern(10, 7)});
    VmessStream stream(std::make_unique<test::MemoryStream>(wire), s, VmessSecurity::ChaCha20Poly1305, true);
    auto reads = test::run_async([&](auto) -> awaitable<std::vector<size_t>> {
        std::vector<size_t> sizes;
        std::array<uint8_t, 300> buf{};
        for (int i = 0; i < 10; ++i) {
            auto n = co_await stream.read_some(asio::buffer(buf));
            EXPECT_TRUE(n);
            if (!n) break;
            // What is left of the chunk is handed out without touching the connection.
            if (sizes.empty()) {
                // 1000 - 300 leaves 700. The 10-byte chunk that follows is not counted; with it
                // the value would be 710.
                EXPECT_EQ(stream.buffered(), 700u);
            }
            sizes.push_back(*n);
            if (*n == 0) break;
        }
        co_return sizes;
    });
    // The last of the first chunk and the whole second one fit the fourth read.
    EXPECT_EQ(reads, (std::vector<size_t>{300, 300, 300, 110, 0}));
}

// The server's bytes in pieces of `segment`: a read gives one piece (waiting, as it were), and
// a read without waiting gives the next while `waiting` pieces are left, then nothing, or the end
// once all is taken when `end_waits` says so.
class TrickleStream final : public HintedStream {
public:
    // The defaults let each read without waiting succeed while data is left, and report nothing
    // waiting at the end.
    TrickleStream(std::vector<uint8_t> data, size_t segment, size_t waiting = SIZE_MAX, bool end_waits = false)
        : data_(std::move(data)), segment_(segment), waiting_(waiting), end_waits_(end_waits) {}
    awaitable<Result<size_t>> read_some(asio::mutable_buffer buf) override {
        ++reads;
        co_return take(buf);
    }
    std::optional<Result<size_t>> read_waiting(asio::mutable_buffer buf) override {
        ++waits;
        // The end is tested before the piece count, so it is reported even when no pieces are left
        // to give. A result of 0 means the end of the connection, while nullopt means that nothing
        // is there yet.
        if (pos_ == data_.size() && end_waits_) return Result<size_t>(size_t{0});
        if (pos_ == data_.size() || waiting_ == 0) return std::nullopt;
        --waiting_;
        return Result<size_t>(take(buf));
    }
    awaitable<Result<size_t>> write_some(asio::const_buffer buf) override { co_return buf.size(); }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

    int reads = 0;
    int waits = 0;

private:
    size_t take(asio::mutable_buffer buf) {
        // The smallest of the caller's room, the data left and one piece; once the data is used up
        // this is 0, which an ordinary read reports as the end.
        size_t n = std::min({buf.size(), data_.size() - pos_, segment_});
        // With nothing to copy the pointers may be null, which memcpy does not accept even for a
        // size of 0.
        if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
    size_t segment_;
    size_t waiting_;
    bool end_waits_;
};

// Reads with a buffer of `room` until the end, an error or `limit` reads: the size of each read.
awaitable<std::pair<std::vector<size_t>, std::string>> read_sizes(VmessStream& stream, size_t room,
                                                                 std::vector<uint8_t>* joined = nullptr,
                                                                 int limit = 10) {
    std::vector<size_t> sizes;
    std::vector<uint8_t> buf(room);
    for (int i = 0; i < limit; ++i) {
        auto n = co_await stream.read_some(asio::buffer(buf));
        // The sizes collected so far go back with the error, so a test can see what was delivered
        // before it.
        if (!n) co_return std::pair{sizes, n.error().message()};
        // The 0 of a clean end is recorded too, which distinguishes a body that ended from one
        // that ran into the read limit.
        sizes.push_back(*n);
        if (joined) joined->insert(joined->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        if (*n == 0) break;
    }
    co_return std::pair{sizes, std::string()};
}

TEST(VmessStreamRead, OneReadHandsOutEveryCompleteChunkThatFits) {
    auto s = fixed_session();
    struct Case {
        VmessSecurity sec;
        size_t room;
        std::vector<size_t> reads;
        size_t buffered_after_first;
    };
    // The four chunks add up to 100 + 2000 + 3000 + 50 = 5150. With room for 4000, the first two
    // take 2100 and 1900 bytes of the third fit, leaving 1100 buffered; the next read returns
    // these and the last 50, so 1150.
    const Case cases[] = {
        {VmessSecurity::Aes128Gcm, 65536, {5150, 0}, 0},
        {VmessSecurity::ChaCha20Poly1305, 65536, {5150, 0}, 0},
        {VmessSecurity::None, 65536, {5150, 0}, 0},
        // The chunk that does not fit is handed out as far as it does, the rest by the next read.
        {VmessSecurity::Aes128Gcm, 4000, {4000, 1150, 0}, 1100},
        {VmessSecurity::None, 4000, {4000, 1150, 0}, 1100},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<uint8_t>> plains{pattern(100, 1), pattern(2000, 2), pattern(3000, 3), pattern(50, 4)};
        std::vector<uint8_t> expected;
        for (auto& p : plains) expected.insert(expected.end(), p.begin(), p.end());
        plains.push_back({});               // the end
        plains.push_back(pattern(10, 5));  // never read
        auto wire = server_answer(s, c.sec, plains);
        auto inner = std::make_unique<test::MemoryStream>(wire);
        auto* mem = inner.get();
        VmessStream stream(std::move(inner), s, c.sec, true);
        std::vector<uint8_t> joined;
        // A value no stream can report, so the check fails if the coroutine never sets it.
        size_t buffered = SIZE_MAX;
        auto [sizes, error] = test::run_async([&](auto) -> awaitable<std::pair<std::vector<size_t>, std::string>> {
            std::vector<uint8_t> first(c.room);
            // The first read is made apart from read_sizes() so that buffered() can be taken
            // before a second read changes it. Its size and bytes are then put in front of the
            // rest.
            auto n = co_await stream.read_some(asio::buffer(first));
            buffered = stream.buffered();
            joined.insert(joined.end(), first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n.value()));
            auto rest = co_await read_sizes(stream, c.room, &joined);
            rest.first.insert(rest.first.begin(), *n);
            co_return rest;
        });
        EXPECT_EQ(error, "") << c.room;
        EXPECT_EQ(sizes, c.reads) << c.room;
        EXPECT_EQ(buffered, c.buffered_after_first) << c.room;
        EXPECT_EQ(joined, expected) << c.room;
        // All the chunks, the end included, came with one read of the connection, so the later
        // reads had to be served from memory.
        EXPECT_EQ(mem->reads, 1) << c.room;
    }
}

TEST(VmessStreamRead, AChunkNotYetCompleteWaitsForTheNextRead) {
    auto s = fixed_session();
    // The same session and first chunk give the same bytes, so head is an exact prefix of wire and
    // its size tells where the first chunk ends.
    auto head = server_answer(s, VmessSecurity::Aes128Gcm, {pattern(1000, 1)});
    auto wire = server_answer(s, VmessSecurity::Aes128Gcm, {pattern(1000, 1), pattern(2000, 2), {}});
    // The first read of the connection brings the first chunk and half of the second.
    auto inner = std::make_unique<test::MemoryStream>(wire, head.size() + 1000);
    auto* mem = inner.get();
    VmessStream stream(std::move(inner), s, VmessSecurity::Aes128Gcm, true);
    std::vector<uint8_t> joined;
    auto [sizes, error] = test::run_async([&](auto) -> awaitable<std::pair<std::vector<size_t>, std::string>> {
        std::vector<uint8_t> buf(65536);
        auto first = co_await stream.read_some(asio::buffer(buf));
        // Handed out without waiting for the rest of the second chunk.
        EXPECT_EQ(mem->reads, 1);
        // The first read's bytes are not added to joined, so joined holds the second chunk alone.
        auto rest = co_await read_sizes(stream, 65536, &joined);
        rest.first.insert(rest.first.begin(), first.value());
        co_return rest;
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 2000, 0}));
    EXPECT_EQ(joined, pattern(2000, 2));
}

TEST(VmessStreamRead, BytesWaitingOnTheConnectionAreTakenWithoutWaiting) {
    auto s = fixed_session();
    std::vector<std::vector<uint8_t>> plains;
    std::vector<uint8_t> expected;
    // The index is the seed, so swapped or repeated chunks would show in the comparison.
    for (uint8_t i = 0; i < 20; ++i) {
        plains.push_back(pattern(2014, i));
        expected.insert(expected.end(), plains.back().begin(), plains.back().end());
    }
    struct Case {
        const char* name;
        size_t waiting;  // pieces a read without waiting gives before nothing waits
        bool end_chunk;
        bool end_waits;
        std::vector<size_t> reads;
        std::string error;
        int inner_reads;
    };
    // A chunk is 2 + 2014 + 16 = 2032 bytes and the header 38, so the first chunk ends at byte
    // 2070 and needs three pieces of 1000. All 20 chunks hold 40280 bytes, which fit the 65536 of
    // room. The count stays at 3 even for the read that reports the end or the error. An empty
    // list of reads stands for twenty of 2014 and the end, and -1 leaves the reads of the
    // connection unchecked.
    const Case cases[] = {
        // 20 chunks of 2032 bytes on the wire come in pieces of 1000; the first read waits for
        // the three that complete the first chunk and takes the rest without waiting.
        {"all waiting", SIZE_MAX, true, false, {40280, 0}, "", 3},
        // Nothing waits: each read hands out the one chunk it waited for.
        {"nothing waiting", 0, true, false, {}, "", -1},
        // The end of the connection found without waiting is the next read's error: no end chunk.
        {"the end waiting", SIZE_MAX, false, true, {40280}, "unexpected EOF", 3},
    };
    for (const Case& c : cases) {
        auto ps = plains;
        if (c.end_chunk) ps.push_back({});
        auto wire = server_answer(s, VmessSecurity::Aes128Gcm, ps);
        auto inner = std::make_unique<TrickleStream>(wire, 1000, c.waiting, c.end_waits);
        auto* t = inner.get();
        VmessStream stream(std::move(inner), s, VmessSecurity::Aes128Gcm, true);
        std::vector<uint8_t> joined;
        auto [sizes, error] = test::run_async([&](auto) -> awaitable<std::pair<std::vector<size_t>, std::string>> {
            // With nothing waiting there are 21 reads, more than the default limit of 10.
            auto r = co_await read_sizes(stream, 65536, &joined, 100);
            co_return r;
        });
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(joined, expected) << c.name;
        auto reads = c.reads;
        if (reads.empty()) {
            reads.assign(20, 2014);
            reads.push_back(0);
        }
        EXPECT_EQ(sizes, reads) << c.name;
        if (c.inner_reads >= 0) {
            EXPECT_EQ(t->reads, c.inner_reads) << c.name;
        }
    }
}

TEST(VmessStreamRead, AFaultyChunkAfterGoodOnesFailsTheNextRead) {
    auto s = fixed_session();
    struct Case {
        const char* name;
        size_t announce;  // the second chunk's length field if not the true one
        bool corrupt;
        std::string error;
    };
    const Case cases[] = {
        {"forged chunk", 0, true, "invalid chunk - authentication failed"},
        {"too large", 0x4401, false, "invalid response - chunk size too large"},
        {"shorter than its tag", 15, false, "invalid chunk - shorter than its tag"},
    };
    for (const Case& c : cases) {
        VmessChunkCipher server(VmessSecurity::Aes128Gcm, s.response_key, s.response_iv);
        auto wire = response_header(s);
        append_chunk(wire, server, pattern(100, 1));
        // The offset of the second chunk's length field, kept so that a byte can be changed
        // relative to it.
        size_t second = wire.size();
        append_chunk(wire, server, pattern(300, 2), c.announce);
        // Ten bytes on is past the two length bytes and inside the ciphertext, so the length stays
        // right and only the tag check can fail.
        if (c.corrupt) wire[second + 10] ^= 1;
        VmessStream stream(std::make_unique<test::MemoryStream>(wire), s, VmessSecurity::Aes128Gcm, true);
        auto [sizes, error] = test::run_async([&](auto) -> awaitable<std::pair<std::vector<size_t>, std::string>> {
            auto r = co_await read_sizes(stream, 65536);
            co_return r;
        });
        // The good chunk is delivered by itself. Had its read reported the fault that follows it,
        // these 100 bytes would be lost to the caller.
        EXPECT_EQ(sizes, (std::vector<size_t>{100})) << c.name;
        // For the two wrong lengths the field alone decides: 0x4401 announces more than the 316
        // bytes that follow, yet the error is the size and not an early end.
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(VmessStreamRead, AResponseHeaderLongerThanTheReadBufferIsRead) {
    auto s = fixed_session();
    // The length field has two bytes, so 65535 is the longest header it can announce; the four
    // fixed bytes are part of that.
    auto wire = response_header(s, 65535 - 4);
    VmessChunkCipher server(VmessSecurity::Aes128Gcm, s.response_key, s.response_iv);
    append_chunk(wire, server, pattern(20, 3));
    // Pieces of 4096 make the header arrive over many reads of the connection before the chunk can
    // be opened.
    VmessStream stream(std::make_unique<test::MemoryStream>(wire, 4096), s, VmessSecurity::Aes128Gcm, true);
    auto n = test::run_async([&](auto) -> awaitable<Result<size_t>> {
        std::array<uint8_t, 64> buf{};
        auto r = co_await stream.read_some(asio::buffer(buf));
        co_return r;
    });
    EXPECT_EQ(n.value(), 20u);
}

TEST(VmessStreamRead, AnAbandonedReadResumesWhereItStopped) {
    auto s = fixed_session();
    auto wire = server_answer(s, VmessSecurity::Aes128Gcm, {pattern(5000, 9)});
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        // A real socket pair is used because the read has to be left waiting for bytes that have
        // not come, and continued once they do.
        auto [client, peer] = co_await test::tcp_pair();
        VmessStream stream(TcpStream::make(std::move(client)), s, VmessSecurity::Aes128Gcm, true);
        std::vector<uint8_t> buf(8000);
        // Half of the chunk, then a read that gives up waiting for the rest.
        size_t half = wire.size() - 2500;
        co_await asio::async_write(peer, asio::buffer(wire.data(), half), asio::use_awaitable);
        // By the time it gives up, the read has taken the header and part of the chunk off the
        // socket. These bytes cannot be read again, so they must be kept in the stream and not in
        // the abandoned coroutine.
        auto gave_up = co_await with_timeout(stream.read_some(asio::buffer(buf)), std::chrono::milliseconds(100));
        // No value means that the time ran out; a result of the read, even an error, would be a
        // value.
        EXPECT_FALSE(gave_up.has_value());
        co_await asio::async_write(peer, asio::buffer(wire.data() + half, wire.size() - half), asio::use_awaitable);
        // Nothing is sent twice: the 5000 bytes come out whole only if the earlier part was kept.
        auto n = co_await stream.read_some(asio::buffer(buf));
        EXPECT_EQ(n.value(), 5000u);
        buf.resize(5000);
        EXPECT_EQ(buf, pattern(5000, 9));
        co_return true;
    });
    EXPECT_TRUE(finished);
}

TEST(VmessUdpSession, ADatagramIsOneChunk) {
    auto s = fixed_session();
    auto target = TargetAddr::parse("127.0.0.1:5353").value();
    struct Case {
        VmessSecurity sec;
        size_t largest;
    };
    // A datagram must fit one chunk of 0x4000, so the tag lowers the limit to 16384 - 16 = 16368;
    // without encryption all 16384 are usable.
    for (const Case& c : {Case{VmessSecurity::Aes128Gcm, 16368}, Case{VmessSecurity::None, 16384}}) {
        auto inner = std::make_unique<ScriptedWriter>();
        auto* w = inner.get();
        VmessUdpSession session(std::make_unique<VmessStream>(std::move(inner), s, c.sec, true), target);
        auto other = TargetAddr::parse("10.9.9.9:1").value();
        const bool finished = test::run_async([&](auto) -> awaitable<bool> {
            for (size_t n : {size_t{100}, size_t{200}, c.largest}) {
                // The addresses passed here differ from the session's target. The chunks checked
                // below hold the payload and nothing else, so no address travels with a datagram.
                auto sent = co_await session.send_to(make_payload(pattern(n)), other, other);
                EXPECT_EQ(sent.value(), n);
            }
            // Nothing goes out for an empty datagram: an empty chunk would end the flow.
            auto empty = co_await session.send_to(make_payload({}), other, other);
            EXPECT_EQ(empty.value(), 0u);
            // One byte more would need a second chunk, and the receiver would take that for a
            // second datagram. It is refused before anything is sent, as the written count of 0
            // and the three chunks below show.
            auto large = co_await session.send_to(make_payload(pattern(c.largest + 1)), other, other);
            EXPECT_FALSE(large);
            if (!large) {
                EXPECT_EQ(large.error().message(), "vmess udp send: failed to write entire datagram, written: 0");
            }
            co_return true;
        });
        EXPECT_TRUE(finished);
        std::vector<size_t> lengths;
        auto chunks = open_chunks(w->written, c.sec, s, &lengths);
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[0], pattern(100));
        EXPECT_EQ(chunks[1], pattern(200));
        EXPECT_EQ(chunks[2].size(), c.largest);
        // The largest datagram fills the chunk in both modes: 16368 + 16 sealed, 16384 + 0
        // unencrypted.
        EXPECT_EQ(lengths[2], 0x4000u);
        // One flush for each datagram sent; the empty and the refused one cause none.
        EXPECT_EQ(w->flushes, 3);
    }
}

TEST(VmessUdpSession, AFailedSendIsFinishedByTheNextOne) {
    auto s = fixed_session();
    // The datagram of 120 bytes takes 138 on the wire. The first write carries 50 and the second
    // fails, so 88 bytes of a sealed chunk are still owed.
    auto inner = std::make_unique<ScriptedWriter>(50, std::vector<int>{1});
    auto* w = inner.get();
    auto target = TargetAddr::parse("127.0.0.1:5353").value();
    VmessUdpSession session(std::make_unique<VmessStream>(std::move(inner), s, VmessSecurity::Aes128Gcm, true), target);
    const bool finished = test::run_async([&](auto) -> awaitable<bool> {
        auto failed = co_await session.send_to(make_payload(pattern(120, 1)), target, target);
        EXPECT_FALSE(failed);
        if (!failed) {
            EXPECT_EQ(failed.error().message(), "vmess udp send: Connection reset by peer (os error 104)");
        }
        auto next = co_await session.send_to(make_payload(pattern(80, 2)), target, target);
        // The 88 owed bytes go out first, yet the count is this datagram's own 80, unlike the
        // stream's write_some, which reports the resumed data.
        EXPECT_EQ(next.value(), 80u);
        co_return true;
    });
    EXPECT_TRUE(finished);
    auto chunks = open_chunks(w->written, VmessSecurity::Aes128Gcm, s);
    // The failed datagram arrives after all, so a caller that sends it again after the error would
    // deliver it twice.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], pattern(120, 1));
    EXPECT_EQ(chunks[1], pattern(80, 2));
}

TEST(VmessUdpSession, ReceivedDatagramsComeFromTheTargetUntilTheEnd) {
    auto s = fixed_session();
    // There is no end chunk, so the fourth receive meets the plain end of the connection. The
    // first datagram has the full 16368 bytes and spans many pieces of 1000.
    auto wire = server_answer(s, VmessSecurity::Aes128Gcm, {pattern(16368, 1), pattern(3, 2), pattern(200, 3)});
    auto target = TargetAddr::parse("example.org:53").value();
    // All of them in one piece too: every chunk stays a datagram of its own.
    for (size_t segment : {size_t{1000}, size_t{SIZE_MAX}}) {
        VmessUdpSession session(
            std::make_unique<VmessStream>(std::make_unique<test::MemoryStream>(wire, segment), s, VmessSecurity::Aes128Gcm, true),
            target);
        const bool finished = test::run_async([&](auto) -> awaitable<bool> {
            for (auto [n, seed] : {std::pair{size_t{16368}, 1}, std::pair{size_t{3}, 2}, std::pair{size_t{200}, 3}}) {
                auto p = co_await session.recv_from();
                EXPECT_TRUE(p);
                if (!p) co_return 0;
                // The chunks carry no address, so the source is the target the session was made
                // with and the destination stays a default one.
                EXPECT_EQ(p->src, target);
                EXPECT_EQ(p->dst, TargetAddr());
                EXPECT_EQ(*p->payload, pattern(n, static_cast<uint8_t>(seed)));
            }
            auto end = co_await session.recv_from();
            EXPECT_FALSE(end);
            if (!end) {
                // The session gives its own text for the end, not the "unexpected EOF" that the
                // stream reports for a body without an end chunk.
                EXPECT_EQ(end.error().message(), "vmess udp stream closed");
            }
            co_return true;
        });
        EXPECT_TRUE(finished);
    }
}

}  // namespace vmess_stream_tests
}  // namespace
}  // namespace korvane::proxy::vmess
