// The SOCKS and UDP-over-TCP address forms: the buffer codecs and the stream reader from one table.

#include "proxy/codec/address_codec.hpp"
#include "proxy/socks_addr_read.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace korvane::proxy::codec {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<uint8_t>;

TargetAddr addr_codec_dom(std::string host, uint16_t port) { return TargetAddr::domain(std::move(host), port).value(); }
TargetAddr addr_codec_sock(const char* ip, uint16_t port) { return TargetAddr::socket(ip::make_address(ip), port); }

Bytes addr_codec_encode(AddrForm form, const TargetAddr& a) {
    Bytes out;
    encode_addr(form, a, out);
    return out;
}

// Runs read_socks_addr to its end over an in-memory stream and hands back its Result. The count of
// unread bytes goes to left before the outcome is looked at, so a failed read reports how far it
// got as well.
Result<TargetAddr> addr_codec_read(Bytes bytes, size_t* left = nullptr) {
    return test::run_async([&](auto) -> boost::asio::awaitable<Result<TargetAddr>> {
        test::MemoryStream s(bytes, 1);
        auto r = co_await read_socks_addr(s);
        if (left) *left = s.remaining();
        co_return r;
    });
}

TEST(AddressCodec, EncodesAndDecodesBothForms) {
    // Type 4, sixteen address bytes, then the port with its high byte first: 0x01BB is 443. For
    // the same address the two forms differ in the type byte alone, so the UoT copy just has its
    // first byte set to 1.
    Bytes v6_socks = {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB};
    Bytes v6_uot = v6_socks;
    v6_uot[0] = 1;
    struct Case {
        TargetAddr addr;
        Bytes socks;
        Bytes uot;
    } cases[] = {
        {addr_codec_dom("a.b", 443), {3, 3, 'a', '.', 'b', 0x01, 0xBB}, {2, 3, 'a', '.', 'b', 0x01, 0xBB}},
        {addr_codec_sock("10.0.0.1", 53), {1, 10, 0, 0, 1, 0, 0x35}, {0, 10, 0, 0, 1, 0, 0x35}},
        {addr_codec_sock("2001:db8::1", 443), v6_socks, v6_uot},
        {addr_codec_dom("", 80), {3, 0, 0, 80}, {2, 0, 0, 80}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addr_codec_encode(AddrForm::Socks, c.addr), c.socks) << c.addr.to_string();
        EXPECT_EQ(addr_codec_encode(AddrForm::Uot, c.addr), c.uot) << c.addr.to_string();
        // The three bytes added are no part of the address, and the decoder has to leave them out
        // of its count: "a.b" takes one type byte, one length byte, three of name and two of port,
        // so 7 of the 10 given.
        Bytes with_payload = c.socks;
        with_payload.insert(with_payload.end(), {9, 9, 9});
        auto s = decode_addr(AddrForm::Socks, with_payload);
        ASSERT_TRUE(s.ok()) << s.error().one_line();
        EXPECT_EQ(s->first, c.addr);
        EXPECT_EQ(s->second, c.socks.size());
        auto u = decode_addr(AddrForm::Uot, c.uot);
        ASSERT_TRUE(u.ok()) << u.error().one_line();
        EXPECT_EQ(u->first, c.addr);
        EXPECT_EQ(u->second, c.uot.size());
        // No case can end with 99, so the 1 expected below has to come from the reader.
        size_t left = 99;
        with_payload = c.socks;
        with_payload.push_back(7);
        auto r = addr_codec_read(with_payload, &left);
        ASSERT_TRUE(r.ok()) << r.error().one_line();
        EXPECT_EQ(*r, c.addr);
        EXPECT_EQ(left, 1u);  // the byte after the address stays in the stream
    }
}

// Both forms get the same bytes because their type numbers overlap. {1, 1, 2, 3, 4, 0} is IPv4
// under Socks, which needs 7 bytes and has 6, while type 1 under UoT is IPv6, which needs 19.
TEST(AddressCodec, BufferDecodersReportShortAndUnknownInput) {
    struct Case {
        Bytes bytes;
        const char* socks;
        const char* uot;
    } cases[] = {
        {{}, "empty socksaddr", "empty UoT packet"},
        {{1, 1, 2, 3, 4, 0}, "socksaddr IPv4 address too short", "UoT IPv6 address too short"},
        {{4, 1, 2, 3}, "socksaddr IPv6 address too short", "unknown UoT address type: 4"},
        {{3}, "socksaddr domain address too short", "unknown UoT address type: 3"},
        {{3, 5, 'a', 'b', 0, 1}, "socksaddr domain address too short for domain length",
         "unknown UoT address type: 3"},
        {{0, 1, 2, 3, 4, 0}, "unknown socksaddr address type: 0", "UoT IPv4 address too short"},
        {{2}, "unknown socksaddr address type: 2", "UoT domain address too short"},
        {{2, 4, 'a', 0, 1}, "unknown socksaddr address type: 2", "UoT domain address too short for domain length"},
        {{5, 0, 0}, "unknown socksaddr address type: 5", "unknown UoT address type: 5"},
    };
    for (const auto& c : cases) {
        auto s = decode_addr(AddrForm::Socks, c.bytes);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), c.socks);
        auto u = decode_addr(AddrForm::Uot, c.bytes);
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error().message(), c.uot);
    }
}

TEST(AddressCodec, InvalidUtf8IsReplacedInBuffersAndRejectedOnStreams) {
    Bytes bytes = {3, 3, 'a', 0xFF, 'b', 0, 80};
    auto s = decode_addr(AddrForm::Socks, bytes);
    ASSERT_TRUE(s.ok());
    // The byte 0xFF turns into the three bytes of U+FFFD. The literal is split in two because a b
    // straight after \xBD would be read as another hex digit.
    EXPECT_EQ(s->first.as_domain()->host, "a\xEF\xBF\xBD" "b");

    auto r = addr_codec_read(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Invalid domain: invalid utf-8 sequence of 1 bytes from index 1");
    // 0xE2 opens a three-byte sequence and the name ends there, hence incomplete rather than
    // invalid.
    EXPECT_EQ(addr_codec_read({3, 2, 'a', 0xE2, 0, 80}).error().message(),
              "Invalid domain: incomplete utf-8 byte sequence from index 1");

    // 255 invalid bytes become more than 255 bytes of text; the name is cut to stay writable.
    Bytes wide = {3, 255};
    wide.insert(wide.end(), 255, 0xFF);
    wide.insert(wide.end(), {0, 1});
    auto w = decode_addr(AddrForm::Socks, wide);
    ASSERT_TRUE(w.ok());
    // Each 0xFF grows to three bytes, 765 in all, and the cut comes at 255, the most a one-byte
    // length can state.
    EXPECT_EQ(w->first.as_domain()->host.size(), 255u);
    // The count is of bytes taken from the buffer, not of the shortened name: 1 + 1 + 255 + 2.
    EXPECT_EQ(w->second, 259u);
}

TEST(AddressCodec, StreamReaderFailures) {
    auto eof = addr_codec_read({});
    ASSERT_FALSE(eof.ok());
    EXPECT_EQ(eof.error().one_line(), "faild to read_u8: unexpected end of file");

    // The stream ends between the two port bytes. This failure shows the bare cause, without the
    // text that precedes it when the type byte is missing.
    auto in_port = addr_codec_read({1, 127, 0, 0, 1, 0});
    ASSERT_FALSE(in_port.ok());
    EXPECT_EQ(in_port.error().one_line(), "unexpected end of file");

    size_t left = 0;
    auto bad = addr_codec_read({5, 1, 2, 3}, &left);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Invalid ATYP: 5");
    EXPECT_EQ(left, 3u);  // nothing read past the type byte
}

}  // namespace
}  // namespace korvane::proxy::codec
