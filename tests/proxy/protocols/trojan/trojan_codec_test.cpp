// The Trojan wire format: the request reader's steps in their order with their texts, the
// header's bytes, and the UDP records both ways.

#include "proxy/protocols/trojan/trojan_codec.hpp"
#include "proxy/protocols/trojan/trojan_stream_io.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace korvane::proxy::codec {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<uint8_t>;

// SHA-224 of "password".
constexpr std::string_view kTrojanTestHash = "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01";

Bytes trojan_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes trojan_cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Takes IPv6 literals as well, since make_address parses both families; the tests below pass "::1"
// and "2001:db8::2".
TargetAddr trojan_v4(const char* a, uint16_t port) { return TargetAddr::socket(ip::make_address(a), port); }

struct TrojanRead {
    Result<TrojanRequest> result;
    size_t left;  // bytes the reader left in the stream
};

// The result is awaited before remaining() is asked, so left counts what the reader did not
// consume, on failure as well as on success.
TrojanRead trojan_read_request(const Bytes& input) {
    return test::run_async([&](auto) -> boost::asio::awaitable<TrojanRead> {
        test::MemoryStream s(input, 3);  // the header arrives in pieces
        auto r = co_await read_trojan_request(s, kTrojanTestHash);
        co_return TrojanRead{std::move(r), s.remaining()};
    });
}

TEST(TrojanCodec, PasswordHashIsLowerCaseSha224Hex) {
    EXPECT_EQ(trojan_password_hash("password"), kTrojanTestHash);
    // SHA-224 gives 28 bytes, so 56 hex digits, for an empty password too.
    EXPECT_EQ(trojan_password_hash("").size(), kTrojanHashLength);
}

TEST(TrojanCodec, HashComparisonIgnoresAsciiCaseOnly) {
    std::string upper(kTrojanTestHash);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(trojan_hash_matches(upper, kTrojanTestHash));
    EXPECT_TRUE(trojan_hash_matches(kTrojanTestHash, kTrojanTestHash));
    std::string other(kTrojanTestHash);
    // The hash ends in '1', so only the last character differs and a comparison that stopped early
    // would miss it.
    other.back() = '0';
    EXPECT_FALSE(trojan_hash_matches(other, kTrojanTestHash));
    EXPECT_FALSE(trojan_hash_matches(kTrojanTestHash.substr(1), kTrojanTestHash));
    // Folding must not make different non-letters equal: '@' | 0x20 is '`'.
    EXPECT_FALSE(trojan_hash_matches("@", "`"));
    // The same trap at the other end of the alphabet: '[' is 0x5B, and 0x5B | 0x20 is 0x7B, which
    // is '{'.
    EXPECT_FALSE(trojan_hash_matches("[", "{"));
}

TEST(TrojanCodec, RequestHeaderBytesAndLengths) {
    auto v4 = build_trojan_request(kTrojanTestHash, TrojanCommand::Connect, trojan_v4("1.2.3.4", 80));
    EXPECT_EQ(v4, trojan_cat({trojan_bytes(kTrojanTestHash), {0x0D, 0x0A, 1, 1, 1, 2, 3, 4, 0, 80, 0x0D, 0x0A}}));
    // 56 hash digits, CRLF, command, address type, 16 address bytes, 2 port bytes, CRLF: 56 + 2 +
    // 1 + 1 + 16 + 2 + 2 = 80.
    EXPECT_EQ(build_trojan_request(kTrojanTestHash, TrojanCommand::UdpAssociate, trojan_v4("::1", 53)).size(), 80u);
    auto name = std::string(255, 'a');
    auto dom = build_trojan_request(kTrojanTestHash, TrojanCommand::UdpAssociate, TargetAddr::domain(name, 443).value());
    // A domain costs one length byte on top of its name: 56 + 2 + 1 + 1 + 1 + 255 + 2 + 2 = 320.
    // 255 is the longest name that byte can express.
    EXPECT_EQ(dom.size(), 65u + 255u);
    // Offset 58 is the first byte after the hash and its CRLF: the command, then the address type
    // (3 for a domain), then the name's length.
    EXPECT_EQ(dom[58], 3);
    EXPECT_EQ(dom[59], 3);
    EXPECT_EQ(dom[60], 255);
}

TEST(TrojanCodec, RequestReaderStepsInOrderWithTheirTexts) {
    Bytes hash = trojan_bytes(kTrojanTestHash);
    Bytes crlf = {0x0D, 0x0A};
    Bytes addr = {1, 127, 0, 0, 1, 0x1F, 0x90};
    std::string upper(kTrojanTestHash);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Bytes bad_utf8 = hash;
    // 0xFF occurs nowhere in valid UTF-8, so this fails as text before it can be compared as a
    // hash.
    bad_utf8[10] = 0xFF;
    Bytes wrong = hash;
    wrong[0] = 'e';
    // The inputs with two faults fix the order of the checks: the error that comes back belongs to
    // the step that runs first. left shows how far the reader went, so a wrong password leaves the
    // command, the 7 address bytes and the last CRLF unread: 1 + 7 + 2 = 10.
    struct Case {
        const char* what;
        Bytes input;
        std::string error;  // empty: accepted
        size_t left = 0;
        ErrorKind kind = ErrorKind::other;
    } cases[] = {
        {"connect", trojan_cat({hash, crlf, {1}, addr, crlf}), ""},
        {"payload behind stays", trojan_cat({hash, crlf, {3}, addr, crlf, {9, 9, 9}}), "", 3},
        {"upper-case hash", trojan_cat({trojan_bytes(upper), crlf, {1}, addr, crlf}), ""},
        {"short hash", Bytes(hash.begin(), hash.begin() + 30), "early eof", 0, ErrorKind::end_of_stream},
        {"CRLF checked before the hash", trojan_cat({wrong, {13, 0}, {1}}),
         "Invalid Trojan request: missing CRLF after password, got [13, 0]", 1},
        {"not UTF-8", trojan_cat({bad_utf8, crlf, {1}}), "Invalid UTF-8 in hash", 1},
        {"wrong password reads no further", trojan_cat({wrong, crlf, {1}, addr, crlf}), "Invalid Trojan password",
         1 + addr.size() + 2},
        {"end after the hash", trojan_cat({hash, crlf}), std::string(kUnexpectedEof), 0, ErrorKind::end_of_stream},
        {"end before the address", trojan_cat({hash, crlf, {1}}), "faild to read_u8", 0, ErrorKind::end_of_stream},
        {"bad address type", trojan_cat({hash, crlf, {1}, {9}}), "Invalid ATYP: 9"},
        {"end before the last CRLF", trojan_cat({hash, crlf, {1}, addr, {0x0D}}), "early eof", 0,
         ErrorKind::end_of_stream},
        {"bad last CRLF", trojan_cat({hash, crlf, {1}, addr, {0x0D, 0x0D}}),
         "Invalid Trojan request: missing CRLF after request"},
        {"command judged last", trojan_cat({hash, crlf, {2}, addr, crlf}), "Unsupported CMD: 2"},
        {"unknown command with garbage", trojan_cat({hash, crlf, {2}, {7}}), "Invalid ATYP: 7"},
    };
    for (const auto& c : cases) {
        auto r = trojan_read_request(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(r.result.ok()) << c.what << ": " << r.result.error().one_line();
            EXPECT_EQ(r.result->target, trojan_v4("127.0.0.1", 8080)) << c.what;
        } else {
            ASSERT_FALSE(r.result.ok()) << c.what;
            EXPECT_EQ(r.result.error().message(), c.error) << c.what;
            // The text must be the whole error, not an outer message wrapped around a cause.
            EXPECT_TRUE(r.result.error().causes().empty()) << c.what;
            EXPECT_EQ(r.result.error().kind(), c.kind) << c.what;
        }
        EXPECT_EQ(r.left, c.left) << c.what;
    }
    // The loop compares only the target, so the parsed command is checked here.
    EXPECT_EQ(trojan_read_request(trojan_cat({hash, crlf, {3}, addr, crlf})).result->command,
              TrojanCommand::UdpAssociate);
}

// The stream hands out at most two bytes at a time, so fields and payload arrive split. left is
// optional and is filled in on failure too.
Result<std::pair<TargetAddr, Bytes>> trojan_read_udp(const Bytes& input, size_t* left = nullptr) {
    return test::run_async([&](auto) -> boost::asio::awaitable<Result<std::pair<TargetAddr, Bytes>>> {
        test::MemoryStream s(input, 2);
        auto r = co_await read_trojan_udp_packet(s);
        if (left) *left = s.remaining();
        co_return r;
    });
}

TEST(TrojanCodec, UdpRecordsRoundTripBackToBack) {
    auto name = TargetAddr::domain(std::string(255, 'z'), 53).value();
    Bytes big(65535, 0x5A);
    // The payloads cover an ordinary size, an empty one, and 65535 bytes, the most a two-byte
    // length can state.
    struct Case {
        TargetAddr addr;
        Bytes payload;
    } cases[] = {{trojan_v4("8.8.8.8", 53), {1, 2, 3}}, {name, {}}, {trojan_v4("2001:db8::2", 9), big}};
    for (const auto& c : cases) {
        auto record = encode_trojan_udp_packet(c.addr, c.payload);
        ASSERT_TRUE(record.ok());
        // With a second record right behind the first, a reader that took too much or too little
        // would not leave exactly one record's size.
        Bytes two = trojan_cat({*record, *record});
        size_t left = 0;
        auto r = trojan_read_udp(two, &left);
        ASSERT_TRUE(r.ok()) << r.error().one_line();
        EXPECT_EQ(r->first, c.addr);
        EXPECT_EQ(r->second, c.payload);
        EXPECT_EQ(left, record->size());
    }
    auto exact = encode_trojan_udp_packet(trojan_v4("1.1.1.1", 1), Bytes{7, 7}).value();
    EXPECT_EQ(exact, (Bytes{1, 1, 1, 1, 1, 0, 1, 0, 2, 0x0D, 0x0A, 7, 7}));
}

TEST(TrojanCodec, UdpPayloadOverTheLengthFieldIsRefusedNotCut) {
    // 65536 would wrap to 0 in the two-byte length field, and the receiver would then read the
    // payload as further records.
    Bytes too_big(65536, 1);
    auto r = encode_trojan_udp_packet(trojan_v4("1.1.1.1", 1), too_big);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "UDP payload of 65536 bytes is over the 65535 a Trojan packet can carry");
    test::MemoryStream s({});
    // The lambda returns the coroutine without awaiting it, so a temporary passed by reference
    // would be gone before it ran. A named value outlives the run.
    const TargetAddr to = trojan_v4("1.1.1.1", 1);
    auto written = test::run_async([&](auto) { return write_trojan_udp_packet(s, to, too_big); });
    EXPECT_FALSE(written.ok());
    // The refusal must come before any output, because a partial record would put the stream out
    // of step for good.
    EXPECT_TRUE(s.written.empty());
}

// Each input ends or goes wrong one field later than the one before. A connection closed between
// records fails on the address type byte and is told apart from malformed data by its kind,
// end_of_stream.
TEST(TrojanCodec, UdpRecordReaderFailures) {
    Bytes addr = {1, 10, 0, 0, 1, 0, 53};
    struct Case {
        const char* what;
        Bytes input;
        std::string error;
        ErrorKind kind;
    } cases[] = {
        {"closed connection", {}, "faild to read_u8", ErrorKind::end_of_stream},
        {"end inside the length", trojan_cat({addr, {0}}), std::string(kUnexpectedEof), ErrorKind::end_of_stream},
        {"end before the CRLF", trojan_cat({addr, {0, 1, 0x0D}}), "early eof", ErrorKind::end_of_stream},
        {"bad CRLF", trojan_cat({addr, {0, 1, 0x0A, 0x0D, 5}}), "Invalid CRLF in Trojan UDP packet", ErrorKind::other},
        {"short payload", trojan_cat({addr, {0, 3, 0x0D, 0x0A, 5}}), "early eof", ErrorKind::end_of_stream},
    };
    for (const auto& c : cases) {
        auto r = trojan_read_udp(c.input);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), c.error) << c.what;
        EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    }
}

TEST(TrojanCodec, UdpRecordIsOneWriteThenAFlush) {
    test::MemoryStream s({});
    const Bytes payload{9};
    const TargetAddr to = trojan_v4("1.2.3.4", 5);
    auto r = test::run_async([&](auto) { return write_trojan_udp_packet(s, to, payload); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(s.written, (Bytes{1, 1, 2, 3, 4, 0, 5, 0, 1, 0x0D, 0x0A, 9}));
}

}  // namespace
}  // namespace korvane::proxy::codec
