// The ShadowQUIC wire forms against byte vectors, and the server's readers from tables of inputs.

#include "proxy/protocols/shadowquic/shadowquic_codec.hpp"
#include "proxy/protocols/shadowquic/shadowquic_read.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace korvane::proxy::codec {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<uint8_t>;

// Spaces may stand between pairs of digits but not inside one, and an unpaired last digit is
// dropped.
Bytes sq_hex(std::string_view hex) {
    Bytes out;
    // Setting bit 0x20 folds upper case to lower, so 'B' and 'b' both give 11. Other characters
    // are not rejected, so the input has to be hex.
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        // "3d" gives 3 << 4 | 13, which is 61.
        out.push_back(static_cast<uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
        i += 2;
    }
    return out;
}

// Takes IPv4 and IPv6 text alike; make_address throws on anything else.
TargetAddr sq_sock(const char* a, uint16_t port) { return TargetAddr::socket(ip::make_address(a), port); }

TEST(ShadowQuicCodec, CredentialIsSha256OfUserColonPasswordThenZeros) {
    auto c = shadowquic_auth_hash("alice", "secret").value();
    Bytes want = sq_hex("3d11dc479c08e3b368773103d64766c2e420ce39727932fcf2d8f4d9d599be59");
    // The digest fills the first 32 bytes and the credential is 64 long, so the other half is
    // zeros.
    want.resize(64, 0);
    EXPECT_EQ(Bytes(c.begin(), c.end()), want);
    Bytes msg = encode_auth_message(c);
    // One command byte, then the 64 bytes of the credential.
    ASSERT_EQ(msg.size(), 65u);
    EXPECT_EQ(msg[0], 0x05);
    EXPECT_TRUE(std::equal(c.begin(), c.end(), msg.begin() + 1));
    // The separator is part of the hash: moving it changes the credential.
    EXPECT_NE(shadowquic_auth_hash("alic", "esecret").value(), c);
}

// Multi-byte numbers go high byte first: port 80 is 0050, context id 258 is 0102. A request starts
// with its command byte, while a registration starts at the address and ends with the id.
TEST(ShadowQuicCodec, RequestsAndRecordsMatchTheirByteForms) {
    // On the wire the name is a length byte and its text, 03 612e62, and port 443 is 01bb.
    auto dom = TargetAddr::domain("a.b", 443).value();
    struct Case {
        const char* what;
        Bytes got;
        Bytes want;
    } cases[] = {
        {"connect ipv4", encode_connect_request(sq_sock("10.0.0.1", 80)), sq_hex("01 01 0a000001 0050")},
        {"connect domain", encode_connect_request(dom), sq_hex("01 03 03 612e62 01bb")},
        {"connect ipv6", encode_connect_request(sq_sock("::1", 53)), sq_hex("01 04 00000000000000000000000000000001 0035")},
        {"udp open datagram", encode_udp_open(UdpMode::OverDatagram), sq_hex("03 01 00000000 0000")},
        {"udp open stream", encode_udp_open(UdpMode::OverStream), sq_hex("04 01 00000000 0000")},
        {"registration", encode_registration(sq_sock("1.2.3.4", 53), 1), sq_hex("01 01020304 0035 0001")},
        {"registration domain", encode_registration(dom, 0xABCD), sq_hex("03 03 612e62 01bb abcd")},
        {"datagram", encode_datagram(258, sq_hex("6162")), sq_hex("0102 6162")},
        {"empty datagram", encode_datagram(7, {}), sq_hex("0007")},
        {"stream record", encode_stream_record(sq_hex("6162")).value(), sq_hex("0002 6162")},
        {"empty stream record", encode_stream_record({}).value(), sq_hex("0000")},
        {"stats request", Bytes(kConnStatsRequest.begin(), kConnStatsRequest.end()), sq_hex("ff 0000000000000001 00")},
        {"extension error", Bytes(kExtensionErrorReply.begin(), kExtensionErrorReply.end()), sq_hex("0100")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The length prefix has two bytes, so 65535 is the largest payload and makes a record of 65537
// bytes. One byte more would need a third length byte and has to be refused, not wrapped to 0.
TEST(ShadowQuicCodec, StreamRecordRefusesPayloadsItsLengthCannotHold) {
    Bytes max(65535, 0x5A);
    auto ok = encode_stream_record(max);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 65537u);
    EXPECT_EQ((*ok)[0], 0xFF);
    EXPECT_EQ((*ok)[1], 0xFF);
    Bytes over(65536, 0x5A);
    auto refused = encode_stream_record(over);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "UDP payload of 65536 bytes exceeds the stream record limit of 65535 bytes");
}

// Two bytes would hold an id but no payload, and they give no id. A third byte makes the
// difference: 00 01 7f yields 1.
TEST(ShadowQuicCodec, DatagramIdNeedsMoreThanTwoBytes) {
    EXPECT_EQ(datagram_context_id(sq_hex("")), std::nullopt);
    EXPECT_EQ(datagram_context_id(sq_hex("00")), std::nullopt);
    EXPECT_EQ(datagram_context_id(sq_hex("0001")), std::nullopt);
    EXPECT_EQ(datagram_context_id(sq_hex("00017f")), 1);
    EXPECT_EQ(datagram_context_id(sq_hex("ffff00")), 65535);
}

// The length 0000001a is 26: two counters and the round trip at 8 bytes each, plus 2 for the MTU.
// 1500 microseconds travel as the double 1.5, whose bytes are 3ff8000000000000, and 1452 is 05ac.
TEST(ShadowQuicCodec, StatsReplyRoundTripsAndCarriesRttInMilliseconds) {
    QuicPathFigures f{.lost_packets = 3, .sent_packets = 0x0102030405060708, .mtu = 1452,
                      .rtt = std::chrono::microseconds(1500)};
    auto reply = encode_stats_reply(f);
    EXPECT_EQ(Bytes(reply.begin(), reply.end()),
              sq_hex("00 0000001a 0000000000000003 0102030405060708 3ff8000000000000 05ac"));
    // Skips the leading 00; the 30 bytes handed over are the 4 of the length and the 26 it counts.
    auto s = decode_stats_body(std::span<const uint8_t, 30>(reply.data() + 1, 30));
    EXPECT_EQ(s.lost_packets, 3u);
    EXPECT_EQ(s.sent_packets, 0x0102030405060708u);
    EXPECT_EQ(s.rtt_ms, 1.5);
    EXPECT_EQ(s.mtu, 1452);
    EXPECT_DOUBLE_EQ(rtt_millis(std::chrono::seconds(2) + std::chrono::nanoseconds(250'000'000)), 2250.0);
}

struct ReadOutcome {
    std::string error;  // empty on success
    // Input the reader did not consume, which shows whether it stopped where the next reader has
    // to start.
    size_t left = 0;
    std::optional<BistreamHeader> header;
    std::optional<ExtensionRequest> ext;
};

template <class Read>
ReadOutcome sq_read(const Bytes& in, Read read) {
    return test::run_async([&](auto) -> boost::asio::awaitable<ReadOutcome> {
        // One byte per read, so each field longer than a byte has to be put together from several
        // reads.
        test::MemoryStream s(in, 1);
        ReadOutcome out;
        // `read` fills `out` by reference; it is awaited here, so `out` outlives it.
        co_await read(s, out);
        out.left = s.remaining();
        co_return out;
    });
}

TEST(ShadowQuicCodec, AuthReaderChecksCommandThenWholeCredential) {
    auto cred = shadowquic_auth_hash("alice", "secret").value();
    Bytes good = encode_auth_message(cred);
    Bytes last_differs = good;
    // The last byte lies in the zero padding, so a comparison that stopped after the digest would
    // accept it.
    last_differs.back() ^= 1;
    Bytes tail_not_zero = good;
    // Byte 0 is the command and 1 to 32 the digest, so 40 is inside the padding.
    tail_not_zero[40] = 1;
    Bytes short_one(good.begin(), good.end() - 1);
    // Starts with 01 instead of 05 and must be refused on that byte alone, with the rest left
    // unread.
    Bytes connect_first = encode_connect_request(sq_sock("1.2.3.4", 80));
    struct Case {
        const char* what;
        Bytes in;
        std::string error;
        size_t left;
    } cases[] = {
        {"good", good, "", 0},
        {"last byte differs", last_differs, "Invalid auth hash", 0},
        {"padding not zero", tail_not_zero, "Invalid auth hash", 0},
        {"ends early", short_one, std::string(kUnexpectedEof), 0},
        {"connect first", connect_first, "auth requires cmd == 0x05", connect_first.size() - 1},
    };
    for (const auto& c : cases) {
        auto out = sq_read(c.in, [&](AsyncStream& s, ReadOutcome& o) -> boost::asio::awaitable<void> {
            auto r = co_await read_shadowquic_auth(s, cred);
            if (!r) o.error = r.error().one_line();
        });
        EXPECT_EQ(out.error, c.error) << c.what;
        EXPECT_EQ(out.left, c.left) << c.what;
    }
}

TEST(ShadowQuicCodec, BistreamHeaderReadsOneAddressOrTheRegistrationAfterTheBindAddress) {
    // The bind address is 01 01020304 1234; the address reported is the second one, with port
    // 0035, which is 53. The final 0001 is the id and accounts for the 2 bytes left.
    Bytes open_then_reg = sq_hex("03 01 01020304 1234  01 01020304 0035 0001");
    Bytes unknown_then_more = sq_hex("02 01 01020304 0035 ffff");
    struct Case {
        const char* what;
        Bytes in;
        std::string error;
        size_t left;
        // Compared only when the read succeeds, so the failing rows just put 0 here.
        uint8_t command;
        std::optional<TargetAddr> addr;
    } cases[] = {
        {"connect", sq_hex("01 03 03 612e62 01bb 68"), "", 1, 1, TargetAddr::domain("a.b", 443).value()},
        // Any bind address is taken and dropped; the registration's id stays for the association.
        {"udp open", open_then_reg, "", 2, 3, sq_sock("1.2.3.4", 53)},
        {"extension reads no address", sq_hex("ff 0000000000000001 00"), "", 9, 0xFF, std::nullopt},
        {"unknown command after one address", unknown_then_more, "", 2, 2, sq_sock("1.2.3.4", 53)},
        {"unknown command, bad address", sq_hex("02 07"), "Invalid ATYP: 7", 0, 0, std::nullopt},
        {"credential read as address", sq_hex("05 3d11"), "Invalid ATYP: 61", 1, 0, std::nullopt},
        {"empty", {}, std::string(kUnexpectedEof), 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto out = sq_read(c.in, [&](AsyncStream& s, ReadOutcome& o) -> boost::asio::awaitable<void> {
            auto r = co_await read_bistream_header(s);
            if (r)
                o.header = *r;
            else
                o.error = r.error().one_line();
        });
        if (c.error.empty()) {
            // Stops the test before the header is dereferenced, and prints the reader's error.
            ASSERT_TRUE(out.header) << c.what << ": " << out.error;
            EXPECT_EQ(out.header->command, c.command) << c.what;
            EXPECT_EQ(out.header->address, c.addr) << c.what;
        } else {
            // Only the beginning has to match, so the message may carry more text after it.
            EXPECT_EQ(out.error.substr(0, c.error.size()), c.error) << c.what;
        }
        EXPECT_EQ(out.left, c.left) << c.what;
    }
}

// The kind takes 8 bytes. Kind 1 is followed by a selector byte, where 00 asks for the stats and
// 01 is unsupported. Kind 2 is unsupported by itself, so its next byte must stay unread.
TEST(ShadowQuicCodec, ExtensionRequestReadsTheSelectorOnlyForKindOne) {
    struct Case {
        const char* what;
        Bytes in;
        // Empty when the input ends too early; an unsupported request is a successful read, not an
        // error.
        std::optional<ExtensionRequest> want;
        size_t left;
    } cases[] = {
        {"stats", sq_hex("0000000000000001 00"), ExtensionRequest::ConnStats, 0},
        {"selector 1", sq_hex("0000000000000001 01"), ExtensionRequest::Unsupported, 0},
        {"kind 2 reads no selector", sq_hex("0000000000000002 00"), ExtensionRequest::Unsupported, 1},
        {"short kind", sq_hex("00000000000001"), std::nullopt, 0},
        {"missing selector", sq_hex("0000000000000001"), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto out = sq_read(c.in, [&](AsyncStream& s, ReadOutcome& o) -> boost::asio::awaitable<void> {
            auto r = co_await read_extension_request(s);
            if (r)
                o.ext = *r;
            else
                o.error = r.error().one_line();
        });
        EXPECT_EQ(out.ext, c.want) << c.what;
        if (!c.want) {
            EXPECT_EQ(out.error, kUnexpectedEof) << c.what;
        }
        // Checked for failing rows too: a short input is used up before the end is reported.
        EXPECT_EQ(out.left, c.left) << c.what;
    }
}

}  // namespace
}  // namespace korvane::proxy::codec
