/*
 * Checks the DNS message codec against wire bytes written by hand, and the conversion of names to
 * and from text. Tables of hex fragments are joined by cat(), turned into bytes by hex() and given
 * to parse_message(); well-formed messages must encode back to the same bytes, malformed ones must
 * be refused. kRoundTrips serves two tests, one of which picks rows by index to look at the parsed
 * fields, so the order of its rows matters.
 */
#include "dns/codec/dns_message.hpp"

#include <string>

#include <gtest/gtest.h>

#include "dns/dns_test_util.hpp"

namespace korvane::dns {
namespace {

using test::hex;
using test::name_of;
namespace ip = boost::asio::ip;

// Every part is followed by a blank, the last one too; hex() skips blanks, so the grouping is only
// for the reader.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) s.append(p).push_back(' ');
    return s;
}

// Labels of the given lengths joined by dots.
std::string dotted(std::initializer_list<size_t> sizes) {
    std::string s;
    for (size_t n : sizes) {
        if (!s.empty()) s.push_back('.');
        s.append(n, 'x');
    }
    return s;
}

// Messages in the form a resolver sends them; each must read and then encode to the same bytes.
struct WireCase {
    const char* what;
    std::string wire;
};

// A compression pointer is an offset from the start of the message with the top two bits set. The
// header takes 12 bytes, so c00c is the name of the first question. In the CNAME row 4 bytes of
// "www" come first, so c010 (16) is "example.test"; in the SOA row c014 (20) skips the 8 bytes of
// "example" and lands on "test". Add new rows at the end: ReadsHeaderQuestionAndRecordData uses
// indexes 2, 3 and 4.
const WireCase kRoundTrips[] = {
    {"query", cat({"1234 0100 0001 0000 0000 0000", test::kExampleTest, "0001 0001"})},
    {"A answer behind a pointer to the question",
     cat({"1234 8180 0001 0001 0000 0000", test::kExampleTest, "0001 0001",
          "c00c 0001 0001 0000012c 0004 c0000201"})},
    {"CNAME whose data points into the question",
     cat({"1234 8180 0001 0002 0000 0000 03777777", test::kExampleTest, "0001 0001",
          "c00c 0005 0001 00000e10 0002 c010", "c010 0001 0001 0000003c 0004 c0000202"})},
    {"NXDOMAIN with an SOA in the authority section",
     cat({"1234 8183 0001 0000 0001 0000", test::kExampleTest, "0001 0001",
          "c014 0006 0001 00000e10 0020 026e73c014 04686f7374c014",
          "00000001 00000e10 00000258 00093a80 0000003c"})},
    {"AAAA answer with an OPT record",
     cat({"1234 8180 0001 0001 0000 0001", test::kExampleTest, "001c 0001",
          "c00c 001c 0001 00000078 0010 20010db8000000000000000000000001", "00 0029 1000 00000000 0000"})},
    {"MX and TXT answers",
     cat({"beef 8180 0001 0002 0000 0000", test::kExampleTest, "000f 0001",
          "c00c 000f 0001 00000100 0007 000a 026d78 c00c", "c00c 0010 0001 00000100 0003 026869"})},
};

TEST(DnsMessage, WireCasesReadAndEncodeToTheSameBytes) {
    for (const auto& c : kRoundTrips) {
        auto wire = hex(c.wire);
        auto m = parse_message(wire);
        ASSERT_TRUE(m.ok()) << c.what << ": " << m.error().one_line();
        // Equal bytes ask for more than equal fields: the encoder must also compress the same
        // names to the same offsets.
        auto again = encode_message(*m);
        ASSERT_TRUE(again.ok()) << c.what;
        EXPECT_EQ(*again, wire) << c.what;
    }
}

TEST(DnsMessage, ReadsHeaderQuestionAndRecordData) {
    auto m = parse_message(hex(kRoundTrips[2].wire));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->id, 0x1234);
    EXPECT_EQ(m->flags, 0x8180);
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(m->questions[0].name.to_text(), "www.example.test");
    ASSERT_EQ(m->answers.size(), 2u);
    EXPECT_EQ(m->answers[0].type, kTypeCNAME);
    EXPECT_EQ(m->answers[0].ttl, 3600u);
    EXPECT_EQ(std::get<NamedData>(m->answers[0].data).names.at(0).to_text(), "example.test");
    EXPECT_EQ(m->answers[1].name.to_text(), "example.test");
    EXPECT_EQ(std::get<ip::address_v4>(m->answers[1].data), ip::make_address_v4("192.0.2.2"));

    auto nx = parse_message(hex(kRoundTrips[3].wire));
    ASSERT_TRUE(nx.ok());
    EXPECT_EQ(nx->rcode(), kRcodeNxDomain);
    auto& soa = std::get<NamedData>(nx->authorities.at(0).data);
    EXPECT_EQ(soa.names.at(0).to_text(), "ns.test");
    EXPECT_EQ(soa.names.at(1).to_text(), "host.test");
    // Of the 32 data bytes the two names take 5 and 7; the other 20 are five 32-bit numbers kept
    // as raw bytes.
    EXPECT_EQ(soa.tail.size(), 20u);

    auto v6 = parse_message(hex(kRoundTrips[4].wire));
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(std::get<ip::address_v6>(v6->answers.at(0).data), ip::make_address_v6("2001:db8::1"));
    EXPECT_EQ(v6->additionals.at(0).type, kTypeOPT);
}

// 7fffffff is the largest TTL that survives; from 80000000 up the value becomes 0 and the message
// is still accepted.
TEST(DnsMessage, TtlsWithTheTopBitSetReadAsZero) {
    const struct {
        const char* ttl;
        uint32_t read;
    } cases[] = {
        {"7fffffff", 0x7fffffffu}, {"80000000", 0}, {"80000001", 0}, {"ffffffff", 0}, {"00000000", 0},
    };
    for (const auto& c : cases) {
        auto m = parse_message(hex(cat({"1234 8180 0001 0001 0000 0001", test::kExampleTest, "0001 0001",
                                        "c00c 0001 0001", c.ttl, "0004 c0000201",
                                        // An OPT record's TTL field holds flags, which stay.
                                        "00 0029 1000 80008000 0000"})));
        ASSERT_TRUE(m.ok()) << c.ttl << ": " << m.error().one_line();
        EXPECT_EQ(m->answers.at(0).ttl, c.read) << c.ttl;
        EXPECT_EQ(m->additionals.at(0).ttl, 0x80008000u) << c.ttl;
    }
}

TEST(DnsMessage, RefusesMalformedWire) {
    std::string long_name;
    for (int i = 0; i < 128; ++i) long_name += "0161 ";  // 128 one-byte labels: 257 bytes with the root
    // The five-byte A record has a length field that matches its data, so only the size its type
    // demands can refuse it. The CNAME's pointer ends after 2 of the 3 bytes counted, and the byte
    // left over must be noticed. A name at offset 12 holding c00c would be followed forever
    // without a check, and 41 has the top bits 01, which mark neither a plain label (00) nor a
    // pointer (11).
    const WireCase bad[] = {
        {"header cut short", "1234 0100 0001"},
        {"question cut inside its name", "1234 0100 0001 0000 0000 0000 07 6578"},
        {"question without type and class", cat({"1234 0100 0001 0000 0000 0000", test::kExampleTest})},
        {"pointer to itself", "1234 0100 0001 0000 0000 0000 c00c 0001 0001"},
        {"pointer forwards", "1234 0100 0001 0000 0000 0000 c00e 0001 0001 00"},
        {"extended label type", "1234 0100 0001 0000 0000 0000 41 0001 0001"},
        {"name longer than 255 bytes", cat({"1234 0100 0001 0000 0000 0000", long_name, "00 0001 0001"})},
        {"counted answer missing", cat({"1234 8180 0001 0001 0000 0000", test::kExampleTest, "0001 0001"})},
        {"A record of five bytes",
         cat({"1234 8180 0001 0001 0000 0000", test::kExampleTest, "0001 0001",
              "c00c 0001 0001 0000012c 0005 c000020100"})},
        {"AAAA record of four bytes",
         cat({"1234 8180 0001 0001 0000 0000", test::kExampleTest, "001c 0001",
              "c00c 001c 0001 0000012c 0004 c0000201"})},
        {"record data beyond the message",
         cat({"1234 8180 0001 0001 0000 0000", test::kExampleTest, "0001 0001", "c00c 0010 0001 0000012c 0009 03"})},
        {"CNAME data longer than its name",
         cat({"1234 8180 0001 0001 0000 0000", test::kExampleTest, "0001 0001", "c00c 0005 0001 0000012c 0003 c00c 00"})},
    };
    for (const auto& c : bad) EXPECT_FALSE(parse_message(hex(c.wire)).ok()) << c.what;
}

// The section counts are the sender's word: a short packet claiming 65535 entries per section
// is refused without reserving room for them.
TEST(DnsMessage, HugeCountsInAShortPacketFailWithoutReservingForThem) {
    // A 12-byte header and 8 zero bytes. The zeros give one whole question of 5 bytes (root name,
    // type, class); the second has only 3 bytes and runs out before its class, hence the
    // truncation error.
    auto twenty = hex("1234 0100 ffff ffff ffff ffff 0000 0000 0000 0000");
    ASSERT_EQ(twenty.size(), 20u);
    auto parsed = parse_message(twenty);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().one_line(), "message truncated");

    auto one_answer = hex(cat({"1234 8180 0001 ffff 0000 0000", test::kExampleTest, "0001 0001",
                               "c00c 0001 0001 0000012c 0004 c0000201"}));
    EXPECT_FALSE(parse_message(one_answer).ok());

    struct Case {
        size_t count, remaining, min_wire, fit;
    };
    // The expected fit is the smaller of the count and remaining / min_wire, rounded down. The
    // smallest record takes 11 bytes, a root name and 10 fixed bytes, so 55 bytes hold 5 records
    // and 54 only 4.
    const Case cases[] = {
        {0xffff, 8, kMinQuestionWire, 1},    // the 20-byte packet's questions
        {0xffff, 8, kMinRecordWire, 0},      // and its records
        {0xffff, 0, kMinRecordWire, 0},
        {3, 1000, kMinRecordWire, 3},        // an honest count is reserved as it is
        {100, 55, kMinRecordWire, 5},
        {100, 54, kMinRecordWire, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entries_that_fit(c.count, c.remaining, c.min_wire), c.fit) << c.count << " in " << c.remaining;
}

TEST(DnsMessage, NamesFromText) {
    struct Case {
        std::string text;
        bool ok;
        size_t labels;
    };
    // An empty text and a lone dot both give the root, which has no labels, and one trailing dot
    // adds none; an empty label elsewhere is refused. The longest name has 250 label characters, 4
    // length bytes and the root byte: 255.
    const Case cases[] = {
        {"example.test", true, 2},
        {"example.test.", true, 2},
        {"", true, 0},
        {".", true, 0},
        {"Mixed.Case", true, 2},
        {"a..b", false, 0},
        {".a", false, 0},
        {dotted({63, 4}), true, 2},
        {dotted({64, 4}), false, 0},
        // 253 characters of text are 255 bytes on the wire, the most a name may take.
        {dotted({63, 63, 63, 61}), true, 4},
        {dotted({63, 63, 63, 62}), false, 0},
    };
    for (const auto& c : cases) {
        auto n = Name::from_text(c.text);
        ASSERT_EQ(n.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(n->labels.size(), c.labels) << c.text;
        }
    }
    EXPECT_EQ(name_of("Mixed.Case.").to_text(), "Mixed.Case");
}

TEST(DnsMessage, EncodesRepeatedNamesOnce) {
    Message m;
    m.id = 7;
    m.flags = kFlagResponse;
    auto name = name_of("host.example.test");
    m.questions.push_back({name, kTypeA, kClassIN});
    for (int i = 0; i < 3; ++i)
        m.answers.push_back({name, kTypeA, kClassIN, 60, ip::make_address_v4(0xC0000200u + i)});
    auto wire = encode_message(m);
    ASSERT_TRUE(wire.ok());
    // header 12, question 19 + 4, three answers of 2 + 10 + 4 bytes each
    EXPECT_EQ(wire->size(), 12u + 23u + 3u * 16u);
    auto back = parse_message(*wire);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, m);
}

TEST(DnsMessage, EncodeRefusesBadNames) {
    Message m;
    // The labels are set directly because Name::from_text() would already refuse them; the encoder
    // has to check for itself. A length byte of 64 (0x40) would no longer read as a plain label.
    m.questions.push_back({Name{{std::string(64, 'x')}}, kTypeA, kClassIN});
    EXPECT_FALSE(encode_message(m).ok());
    // An empty label in the middle would become a zero length byte, which ends a name on the wire
    // and would cut off "b".
    m.questions[0].name = Name{{"a", "", "b"}};
    EXPECT_FALSE(encode_message(m).ok());
}

TEST(DnsMessage, TypeMnemonics) {
    EXPECT_EQ(type_mnemonic(kTypeA), "A");
    EXPECT_EQ(type_mnemonic(kTypeMX), "MX");
    EXPECT_EQ(type_mnemonic(65), "HTTPS");
    // A type number without a mnemonic falls back to "TYPE" and its decimal value.
    EXPECT_EQ(type_mnemonic(65000), "TYPE65000");
}

}  // namespace
}  // namespace korvane::dns
