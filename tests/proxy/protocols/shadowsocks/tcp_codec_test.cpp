// The client's TCP formats of every method, read back by the tests' server side, and the
// client's reading of server streams fed in every split.

#include "proxy/protocols/shadowsocks/tcp_codec.hpp"

#include <gtest/gtest.h>

#include "proxy/protocols/shadowsocks/ss_test_peer.hpp"

namespace korvane::proxy::ss {
namespace ss_tcp_codec_test {

using test::ss::make_response;
using test::ss::read_request;
using test::ss::test_config;

// A constant time for both ends, so their clocks differ only where a test adds an offset.
uint64_t fixed_clock() { return 1'700'000'000; }

// Bytes run 7, 38, 69 and repeat only after 256, so a lost, doubled or swapped piece of the stream
// is very likely to show in a comparison.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

// Leaves out the stream methods where rc4_unavailable() reports that RC4 cannot be used;
// make_response takes the cipher without checking for an error.
std::vector<std::string_view> usable_methods() {
    std::vector<std::string_view> out;
    for (const Method& m : all_methods())
        if (m.kind != MethodKind::Stream || !rc4_unavailable()) out.push_back(m.name);
    return out;
}

TargetAddr tcp_codec_target() { return TargetAddr::domain("1.2.3.4", 443).value(); }

TEST(ShadowsocksTcpCodec, RequestCarriesTheTargetInFrontOfThePayloadForEveryMethod) {
    for (std::string_view name : usable_methods()) {
        ServerConfig cfg = test_config(name);
        // Zero gives a header alone, 20000 is more than one chunk of 0x3FFF (16383) bytes can
        // hold, and 70000 is more than a 2-byte length can express.
        for (size_t size : {size_t{0}, size_t{10}, size_t{20000}, size_t{70000}}) {
            SCOPED_TRACE(testing::Message() << name << " payload " << size);
            RequestEncoder enc(cfg, tcp_codec_target(), &fixed_clock);
            EXPECT_FALSE(enc.header_sent());
            auto plain = pattern(size);
            std::vector<uint8_t> wire;
            // The return value counts payload bytes taken, not bytes written, so it is `size` even
            // though the wire also holds salt, address and tags. With no payload the call still
            // sends the header.
            EXPECT_EQ(enc.encode(plain, wire, SIZE_MAX), size);
            EXPECT_TRUE(enc.header_sent());
            auto req = read_request(cfg, wire);
            ASSERT_TRUE(req.ok()) << req.error().one_line();
            EXPECT_EQ(req->target, tcp_codec_target());
            EXPECT_EQ(req->payload, plain);
            EXPECT_EQ(req->salt, std::vector<uint8_t>(enc.salt().begin(), enc.salt().end()));
            if (cfg.method->kind == MethodKind::Aead) {
                EXPECT_LE(req->first_chunk, 0x3FFFu);
            }
            if (cfg.method->kind == MethodKind::Aead2022) {
                EXPECT_EQ(req->timestamp, fixed_clock());
                // A header without payload must not show its true length.
                if (size == 0) {
                    EXPECT_GE(req->padding, 1u);
                    EXPECT_LE(req->padding, kMaxPadding);
                } else {
                    EXPECT_EQ(req->padding, 0u);
                    EXPECT_GT(req->first_chunk, 0u);
                }
            }
        }
    }
}

// All calls append to one `wire`, which read_request then reads as a single stream. That works
// only if the encoder carries its cipher state from call to call and sends salt and address once.
TEST(ShadowsocksTcpCodec, LaterWritesAreChunksAndTheBudgetBoundsWhatOneCallTakes) {
    for (std::string_view name : usable_methods()) {
        SCOPED_TRACE(name);
        ServerConfig cfg = test_config(name);
        RequestEncoder enc(cfg, tcp_codec_target(), &fixed_clock);
        auto plain = pattern(100000);
        std::vector<uint8_t> wire;
        size_t first = enc.encode(plain, wire, 100);
        EXPECT_EQ(first, 100u);
        size_t off = first;
        while (off < plain.size()) off += enc.encode(std::span(plain).subspan(off), wire, 30000);
        auto req = read_request(cfg, wire);
        ASSERT_TRUE(req.ok()) << req.error().one_line();
        EXPECT_EQ(req->payload, plain);
    }
}

// `held` plays the receive buffer: pieces are added at its end, and what the decoder reports as
// used is erased from its front. One-byte pieces put a split at every possible place, while
// wire.size() delivers everything in one call.
TEST(ShadowsocksTcpCodec, ResponseReadsTheSameInAnySplit) {
    for (std::string_view name : usable_methods()) {
        ServerConfig cfg = test_config(name);
        RequestEncoder enc(cfg, tcp_codec_target(), &fixed_clock);
        auto payload = pattern(50000);
        for (size_t chunk : {size_t{1000}, size_t{0x3FFF}}) {
            auto wire = make_response(cfg, enc.salt(), payload, chunk, fixed_clock());
            for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, wire.size()}) {
                SCOPED_TRACE(testing::Message() << name << " chunk " << chunk << " piece " << piece);
                // A fresh decoder for each split, since decoding advances its state. It gets the
                // request's salt because a 2022 response must echo it.
                ResponseDecoder dec(cfg, enc.salt(), &fixed_clock);
                std::vector<uint8_t> held, plain;
                for (size_t off = 0; off < wire.size(); off += piece) {
                    held.insert(held.end(), wire.begin() + off, wire.begin() + std::min(wire.size(), off + piece));
                    auto used = dec.decode(held, plain);
                    ASSERT_TRUE(used.ok()) << used.error().one_line();
                    held.erase(held.begin(), held.begin() + *used);
                    // What remains must be shorter than the next unit, which shows that the
                    // decoder did not leave a complete unit waiting.
                    EXPECT_LT(held.size(), dec.next_unit());
                }
                EXPECT_TRUE(held.empty());
                EXPECT_EQ(plain, payload);
            }
        }
    }
}

TEST(ShadowsocksTcpCodec, ResponsesThatAreNotOursAreRefused) {
    auto payload = pattern(300);
    struct Case {
        const char* method;
        const char* what;
        // Seconds added to the decoder's clock. The limit is inclusive: 30 is accepted, 31 refused
        // in either direction.
        int64_t clock_offset;
        bool other_salt;
        size_t flip;  // index of a byte to damage, 0: none
        // Text the error must contain; nullptr means the response is accepted.
        const char* error;
    } cases[] = {
        {"2022-blake3-aes-128-gcm", "clock 30 s ahead", 30, false, 0, nullptr},
        {"2022-blake3-aes-128-gcm", "clock 31 s ahead", 31, false, 0, "response timestamp 1700000000 is 31s away"},
        {"2022-blake3-aes-256-gcm", "clock 31 s behind", -31, false, 0, "is 31s away from ours"},
        {"2022-blake3-chacha20-ietf-poly1305", "another request's salt", 0, true, 0, "answers another request"},
        {"2022-blake3-aes-128-gcm", "damaged header", 0, false, 20, "response header authentication failed"},
        {"aes-128-gcm", "damaged length", 0, false, 17, "chunk authentication failed"},
        {"chacha20-ietf-poly1305", "damaged payload", 0, false, 60, "chunk authentication failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerConfig cfg = test_config(c.method);
        RequestEncoder enc(cfg, tcp_codec_target(), &fixed_clock);
        std::vector<uint8_t> salt(enc.salt().begin(), enc.salt().end());
        std::vector<uint8_t> echoed = salt;
        // Changes only the echoed copy. The decoder still gets the real salt, so every tag
        // verifies and only the comparison of salts can fail.
        if (c.other_salt) echoed[0] ^= 1;
        auto wire = make_response(cfg, echoed, payload, 1000, fixed_clock());
        // With a 16-byte salt, index 17 falls in the sealed length and index 20 of a 2022 stream
        // in the fixed header. With the 32-byte salt of chacha20-ietf-poly1305 the length piece
        // covers 32 to 49, so index 60 lies in the payload.
        if (c.flip) wire[c.flip] ^= 0x40;
        // Static so that the lambda can read it without a capture. It is assigned separately
        // because a static initializer would run for the first case only.
        static int64_t offset;
        offset = c.clock_offset;
        UnixClock clock = [] { return static_cast<uint64_t>(static_cast<int64_t>(fixed_clock()) + offset); };
        ResponseDecoder dec(cfg, salt, clock);
        std::vector<uint8_t> plain;
        auto used = dec.decode(wire, plain);
        if (!c.error) {
            ASSERT_TRUE(used.ok()) << used.error().one_line();
            EXPECT_EQ(plain, payload);
        } else {
            ASSERT_FALSE(used.ok());
            EXPECT_NE(used.error().one_line().find(c.error), std::string::npos) << used.error().one_line();
        }
    }
}

}  // namespace ss_tcp_codec_test
}  // namespace korvane::proxy::ss
