#include "dns/message_ops.hpp"

#include <gtest/gtest.h>

#include "dns/fake_range.hpp"
#include "dns/dns_test_util.hpp"
#include "utils/duration_text.hpp"

namespace korvane::dns {
namespace {

namespace ip = boost::asio::ip;
using test::name_of;

Record a_record(std::string_view owner, const char* addr, uint32_t ttl) {
    return {name_of(owner), kTypeA, kClassIN, ttl, ip::make_address_v4(addr)};
}
Record aaaa_record(std::string_view owner, const char* addr, uint32_t ttl) {
    return {name_of(owner), kTypeAAAA, kClassIN, ttl, ip::make_address_v6(addr)};
}
Record cname_record(std::string_view owner, std::string_view target, uint32_t ttl) {
    return {name_of(owner), kTypeCNAME, kClassIN, ttl, NamedData{{}, {name_of(target)}, {}}};
}

// 0x8180 marks a response with recursion desired and available. The rcode fills the low four bits,
// so NXDOMAIN, which is 3, gives 0x8183. The question name is fixed and need not fit the answers
// passed in.
Message reply_with(std::vector<Record> answers, uint16_t qtype = kTypeA, uint8_t rcode = kRcodeNoError) {
    Message m;
    m.id = 0x4242;
    m.flags = static_cast<uint16_t>(0x8180 | rcode);
    m.questions.push_back({name_of("www.example.test"), qtype, kClassIN});
    m.answers = std::move(answers);
    return m;
}

std::vector<uint8_t> wire_of(const Message& m) { return encode_message(m).value(); }

TEST(MessageOps, QueryCarriesOneQuestionAndOnlyRecursionDesired) {
    auto wire = build_dns_query("example.test", kTypeAAAA);
    ASSERT_TRUE(wire.ok());
    auto m = parse_message(*wire);
    ASSERT_TRUE(m.ok());
    // 0x0100 is the recursion desired bit alone.
    EXPECT_EQ(m->flags, 0x0100);
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(m->questions[0], (Question{name_of("example.test"), kTypeAAAA, kClassIN}));
    EXPECT_TRUE(m->answers.empty() && m->authorities.empty() && m->additionals.empty());

    // A single label of 254 characters breaks the DNS limit of 63 per label. Only the start of the
    // error text is compared.
    auto bad = build_dns_query(std::string(254, 'a'), kTypeA);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().rfind("Invalid domain name: ", 0), 0u) << bad.error().message();
}

TEST(MessageOps, AddressesTakeOnlyTheAskedFamilyAndTheSmallestTtl) {
    // Owner names are not compared, so the address of other.test counts too. For A the smallest
    // TTL is min(300, 120) = 120; the CNAME's 5 and the AAAA's 10 have no say in it.
    auto reply = reply_with({cname_record("www.example.test", "example.test", 5), a_record("example.test", "192.0.2.1", 300),
                             aaaa_record("example.test", "2001:db8::1", 10), a_record("other.test", "192.0.2.2", 120)});
    auto a = addresses_for(reply, kTypeA);
    EXPECT_FALSE(a.error_rcode);
    EXPECT_EQ(a.addresses, (IpList{ip::make_address("192.0.2.1"), ip::make_address("192.0.2.2")}));
    EXPECT_EQ(a.min_ttl, 120u);

    auto v6 = addresses_for(reply, kTypeAAAA);
    EXPECT_EQ(v6.addresses, IpList{ip::make_address("2001:db8::1")});
    EXPECT_EQ(v6.min_ttl, 10u);

    // With no address found, min_ttl stays at the largest 32-bit value. It is no real lifetime,
    // and answer_lifetime must not use it as one.
    auto only_cname = addresses_for(reply_with({cname_record("www.example.test", "example.test", 5)}), kTypeA);
    EXPECT_TRUE(only_cname.addresses.empty());
    EXPECT_EQ(only_cname.min_ttl, 4294967295u);

    // An error code wins over the records: the address in the reply is dropped.
    auto nx = addresses_for(reply_with({a_record("x.test", "192.0.2.9", 1)}, kTypeA, kRcodeNxDomain), kTypeA);
    EXPECT_TRUE(nx.error_rcode);
    EXPECT_TRUE(nx.addresses.empty());
}

// The lifetime is first raised to min_ttl and then cut to max_ttl, so the upper bound wins: 120
// becomes 600 and then 60. An answer without addresses starts from min_ttl, or from 60 if there is
// none, and is still cut by max_ttl.
TEST(MessageOps, AnswerLifetime) {
    using O = std::optional<uint64_t>;
    struct Case {
        const char* what;
        AddressAnswer answer;
        O min_ttl, max_ttl;
        uint64_t expect;
    };
    // Only whether the list is empty matters here, not which addresses it holds.
    IpList two{ip::make_address("192.0.2.1"), ip::make_address("192.0.2.2")};
    const Case cases[] = {
        {"smallest TTL", {false, two, 120}, O{}, O{}, 120},
        {"raised to min_ttl", {false, two, 120}, O{600}, O{}, 600},
        {"min_ttl below the TTL", {false, two, 120}, O{30}, O{}, 120},
        {"max_ttl shortens", {false, two, 120}, O{}, O{60}, 60},
        {"max_ttl wins over min_ttl", {false, two, 120}, O{600}, O{60}, 60},
        {"empty answer falls back to 60", {false, {}, 4294967295u}, O{}, O{}, 60},
        {"empty answer falls back to min_ttl", {false, {}, 4294967295u}, O{600}, O{}, 600},
        {"error answer falls back", {true, {}, 4294967295u}, O{}, O{}, 60},
        {"fallback bounded by max_ttl", {true, {}, 4294967295u}, O{}, O{30}, 30},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_lifetime(c.answer, c.min_ttl, c.max_ttl), c.expect) << c.what;
}

TEST(MessageOps, ClampBoundsOnlyAddressRecords) {
    using O = std::optional<uint64_t>;
    auto reply = reply_with({cname_record("www.example.test", "example.test", 5), a_record("example.test", "192.0.2.1", 10),
                             aaaa_record("example.test", "2001:db8::1", 100)});
    // Encoded once and used for every case, so each one starts from the same TTLs 5, 10 and 100.
    auto wire = wire_of(reply);
    struct Case {
        O lower, upper;
        uint32_t a_ttl, aaaa_ttl;
    };
    // The lower bound applies first, so with 300 and 60 both addresses go up to 300 and then down
    // to 60. With a lower bound of 30 alone, 10 becomes 30 and 100 stays.
    const Case cases[] = {
        {O{300}, O{60}, 60, 60},
        {O{30}, O{}, 30, 100},
        {O{}, O{50}, 10, 50},
        // 2^32 + 20 is 20 once reduced to the 32 bits of a TTL
        {O{4294967296ull + 20}, O{}, 20, 100},
    };
    for (const auto& c : cases) {
        auto out = clamp_answer_ttls(wire, c.lower, c.upper);
        ASSERT_TRUE(out.ok());
        auto m = parse_message(*out);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->answers[0].ttl, 5u) << "CNAME keeps its TTL";
        EXPECT_EQ(m->answers[1].ttl, c.a_ttl);
        EXPECT_EQ(m->answers[2].ttl, c.aaaa_ttl);
        EXPECT_EQ(m->id, reply.id);
    }
}

TEST(MessageOps, ClampKeepsTheBytesWhenNothingChanges) {
    // A hand-written reply without compression: a rebuild would be shorter.
    auto wire = test::hex(std::string("1234 8180 0001 0001 0000 0000 ") + std::string(test::kExampleTest) +
                          " 0001 0001 " + std::string(test::kExampleTest) + " 0001 0001 0000003c 0004 c0000201");
    // The record's TTL is 0x3c = 60. No bounds, bounds around it and bounds equal to it all leave
    // it alone, so the very same bytes must come back; encoding the message again would compress
    // the repeated name.
    for (auto bounds : {std::pair<std::optional<uint64_t>, std::optional<uint64_t>>{std::nullopt, std::nullopt},
                        {30, 120}, {60, 60}}) {
        auto out = clamp_answer_ttls(wire, bounds.first, bounds.second);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(*out, wire);
    }
    // Three bytes cannot be parsed, and with a bound given the message has to be, so this is an
    // error.
    auto bad = clamp_answer_ttls(test::hex("1234 81"), 30, std::nullopt);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().rfind("Failed to parse DNS response: ", 0), 0u);
    // Without bounds nothing is parsed at all.
    EXPECT_TRUE(clamp_answer_ttls(test::hex("1234 81"), std::nullopt, std::nullopt).ok());
}

TEST(MessageOps, EmptyReplyCopiesIdAndEveryQuestion) {
    Message q;
    q.id = 0xabcd;
    // Recursion desired plus one more bit; neither may show up in the reply, whose flags are the
    // response bit alone.
    q.flags = 0x0120;
    q.questions = {{name_of("a.test"), kTypeA, kClassIN}, {name_of("a.test"), kTypeAAAA, kClassIN}};
    // An EDNS record, whose class field carries the payload size 4096. It must not be copied into
    // the reply.
    q.additionals.push_back({Name{}, kTypeOPT, 4096, 0, RawData{}});
    auto r = empty_reply(q);
    EXPECT_EQ(r.id, 0xabcd);
    EXPECT_EQ(r.flags, 0x8000);
    EXPECT_EQ(r.questions, q.questions);
    EXPECT_TRUE(r.answers.empty() && r.authorities.empty() && r.additionals.empty());
}

TEST(MessageOps, AnAnswerMustParseBeAResponseAndMatchIdAndQuestion) {
    // Comes from the same helper as the replies, so id and question agree until a case changes
    // them.
    Message asked = reply_with({});
    asked.flags = kFlagRecursionDesired;
    const auto query = wire_of(asked);
    // Starts from a reply that passes, applies one change and encodes it, so each case fails for
    // that change alone.
    auto varied = [](auto change) {
        Message m = reply_with({a_record("www.example.test", "192.0.2.1", 60)});
        change(m);
        return wire_of(m);
    };
    // The first question name starts at byte 12: 12 * 37 + 11 = 455, reduced to 199 = 0xc7, whose
    // top two bits mark a compression pointer. With the next byte 0xec it points to offset 2028,
    // far past the 300 bytes.
    std::vector<uint8_t> junk(300);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 11);
    junk[0] = 0x42, junk[1] = 0x42;  // even with the query's id
    // An error reply may leave out the question, while one without an error code may not. Name
    // comparison ignores case. The query sent back has the right id and question and fails only
    // for lacking the response bit.
    const struct {
        const char* what;
        std::vector<uint8_t> reply;
        std::string fault;  // empty: an answer
    } cases[] = {
        {"the answer", varied([](Message&) {}), ""},
        {"the question in other case",
         varied([](Message& m) { m.questions[0].name = name_of("WWW.Example.TEST"); }), ""},
        {"an error without its question", varied([](Message& m) {
             m.flags |= kRcodeServFail;
             m.questions.clear();
             m.answers.clear();
         }), ""},
        {"random bytes", junk, "bad compression pointer"},
        {"nothing", {}, "message shorter than its header"},
        {"another id", varied([](Message& m) { m.id = 0x4243; }), "DNS answer with another id"},
        {"the query itself", query, "DNS answer that is no response"},
        {"another name", varied([](Message& m) { m.questions[0].name = name_of("evil.test"); }),
         "DNS answer to another question"},
        {"another type", varied([](Message& m) { m.questions[0].type = kTypeAAAA; }), "DNS answer to another question"},
        {"no question", varied([](Message& m) { m.questions.clear(); }), "DNS answer to another question"},
        {"a question more", varied([](Message& m) { m.questions.push_back(m.questions[0]); }),
         "DNS answer to another question"},
    };
    for (const auto& c : cases) {
        auto r = check_answer(query, c.reply);
        EXPECT_EQ(r.ok() ? "" : r.error().one_line(), c.fault) << c.what;
    }
    // A query that does not parse is matched by its id.
    EXPECT_TRUE(check_answer(test::hex("4242 0100 0005"), varied([](Message&) {})).ok());
    // The same cut-off query with another id: the id check still applies when the question cannot
    // be compared.
    EXPECT_FALSE(check_answer(test::hex("4243 0100 0005"), varied([](Message&) {})).ok());
}

TEST(MessageOps, LocalhostNamesAreAnsweredWithLoopback) {
    // The match is on whole labels, so "notlocalhost" is not local. One trailing dot is accepted,
    // two are not.
    for (auto [name, local] : {std::pair<const char*, bool>{"localhost", true}, {"localhost.", true},
                               {"LocalHost", true}, {"a.b.localhost", true}, {"x.LOCALHOST.", true},
                               {"notlocalhost", false}, {"localhost.example", false}, {"localhost..", false},
                               {"local", false}, {"", false}})
        EXPECT_EQ(is_localhost_name(name), local) << name;

    // MX has no loopback record, so the reply repeats all three questions but holds only two
    // answers.
    auto query = test::query_bytes("db.localhost", {kTypeA, kTypeAAAA, kTypeMX}, 0x7777);
    auto answer = localhost_answer(query);
    // There are two layers: an empty optional means the query is not for localhost, and the result
    // inside can still be an error.
    ASSERT_TRUE(answer && answer->ok());
    auto m = parse_message(**answer).value();
    EXPECT_EQ(m.id, 0x7777);
    EXPECT_EQ(m.flags, kFlagResponse);
    EXPECT_EQ(m.questions, parse_message(query).value().questions);
    ASSERT_EQ(m.answers.size(), 2u);
    EXPECT_EQ(std::get<ip::address_v4>(m.answers[0].data), ip::address_v4::loopback());
    EXPECT_EQ(std::get<ip::address_v6>(m.answers[1].data), ip::address_v6::loopback());
    // The local answer has to pass the same check as one from a server.
    EXPECT_TRUE(check_answer(query, **answer).ok());

    EXPECT_FALSE(localhost_answer(test::query_bytes("localhost.example", {kTypeA})));
    // A query that cannot be parsed also gives an empty optional, not an error.
    EXPECT_FALSE(localhost_answer(test::hex("1234 0100 0005")));
}

TEST(MessageOps, IdsTypeWordsListsAndDurations) {
    // Only the first two bytes are compared; the lengths may differ.
    EXPECT_TRUE(same_message_id(test::hex("1234 0100"), test::hex("1234 8180 0000")));
    EXPECT_FALSE(same_message_id(test::hex("1234 0100"), test::hex("1235 8180")));
    // One byte holds no whole id, so this is a mismatch.
    EXPECT_FALSE(same_message_id(test::hex("1234 0100"), test::hex("12")));

    EXPECT_EQ(describe_query_type(kTypeMX), "TYPE(MX)");
    EXPECT_EQ(describe_query_type(kTypeTXT), "TYPE(TXT)");
    // A type without a known name is shown by its number.
    EXPECT_EQ(describe_query_type(65000), "TYPE(TYPE65000)");
    // These values exist only as query types and are shown as a bare word, without TYPE().
    for (auto [t, word] : {std::pair<uint16_t, const char*>{251, "IXFR"}, {252, "AXFR"}, {253, "MAILB"},
                           {254, "MAILA"}, {255, "ANY"}})
        EXPECT_EQ(describe_query_type(t), word);

    EXPECT_EQ(format_ip_list({}), "[]");
    EXPECT_EQ(format_ip_list({ip::make_address("192.0.2.1"), ip::make_address("2001:db8::1")}),
              "[192.0.2.1, 2001:db8::1]");

    using std::chrono::nanoseconds;
    EXPECT_EQ(format_duration(std::chrono::seconds(29)), "29.00s");
    // Two decimals, rounded: 12.345 ms becomes 12.35. The unit is chosen so that the number is at
    // least 1, which is why 1200 ms reads 1.20s.
    EXPECT_EQ(format_duration(std::chrono::microseconds(12345)), "12.35ms");
    EXPECT_EQ(format_duration(std::chrono::milliseconds(1200)), "1.20s");
    EXPECT_EQ(format_duration(nanoseconds(1500)), "1.50\u00b5s");
    EXPECT_EQ(format_duration(nanoseconds(7)), "7.00ns");
}

TEST(FakeRange, AllocationSkipsTheNetworkAddressWrapsAndMembershipFollowsTheBounds) {
    auto v4 = parse_fake_range("10.0.0.7/30");
    ASSERT_TRUE(v4);
    auto& r4 = std::get<FakeRangeV4>(*v4);
    EXPECT_EQ(r4.capacity(), 3u);
    EXPECT_EQ(r4.text(), "10.0.0.4/30");
    const char* expect4[] = {"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.5"};
    for (uint64_t n = 0; n < 4; ++n) EXPECT_EQ(r4.at(n).to_string(), expect4[n]);
    EXPECT_TRUE(r4.contains(ip::make_address_v4("10.0.0.7")));
    EXPECT_FALSE(r4.contains(ip::make_address_v4("10.0.0.8")));
    EXPECT_FALSE(r4.contains(ip::make_address_v4("10.0.0.3")));

    auto def4 = std::get<FakeRangeV4>(*parse_fake_range("198.18.0.0/16"));
    EXPECT_EQ(def4.at(0).to_string(), "198.18.0.1");
    // A /16 has 65535 addresses to hand out, so index 65534 is the last one and 65535 starts over.
    EXPECT_EQ(def4.at(65534).to_string(), "198.18.255.255");
    EXPECT_EQ(def4.at(65535).to_string(), "198.18.0.1");
    EXPECT_TRUE(def4.contains(ip::make_address_v4("198.18.255.255")));
    EXPECT_FALSE(def4.contains(ip::make_address_v4("198.19.0.0")));

    // A range of one address has nothing to hand out.
    EXPECT_EQ(std::get<FakeRangeV4>(*parse_fake_range("10.1.2.3/32")).capacity(), 0u);
    // A /31 leaves one address, so every index gives it.
    EXPECT_EQ(std::get<FakeRangeV4>(*parse_fake_range("10.1.2.2/31")).at(9).to_string(), "10.1.2.3");
    // The capacity is 2^32 - 1, so this index is 5 after wrapping and gives 0.0.0.6. It needs
    // 64-bit arithmetic, as the index does not fit 32 bits.
    auto all = std::get<FakeRangeV4>(*parse_fake_range("0.0.0.0/0"));
    EXPECT_EQ(all.at(4294967295ull + 5).to_string(), "0.0.0.6");

    auto def6 = std::get<FakeRangeV6>(*parse_fake_range("fc00::/18"));
    EXPECT_EQ(def6.at(0).to_string(), "fc00::1");
    // 0x10001 steps on from fc00::1 give 0x10002, which carries into the next group and is written
    // ::1:2.
    EXPECT_EQ(def6.at(0x10001).to_string(), "fc00::1:2");
    EXPECT_EQ(def6.text(), "fc00::/18");
    // A /18 leaves 110 host bits, more than 64 bits can count, so the capacity stops at the
    // largest 64-bit value.
    EXPECT_EQ(def6.capacity(), ~uint64_t{0});
    // The prefix covers two bits of the second group, so 3fff is the last value inside and 4000
    // the first outside.
    EXPECT_TRUE(def6.contains(ip::make_address_v6("fc00:3fff:ffff:ffff:ffff:ffff:ffff:ffff")));
    EXPECT_FALSE(def6.contains(ip::make_address_v6("fc00:4000::")));

    // 256 addresses less the network address make 255, so index 254 is ::ff and 255 wraps to ::1.
    auto small6 = std::get<FakeRangeV6>(*parse_fake_range("fd00::/120"));
    EXPECT_EQ(small6.at(254).to_string(), "fd00::ff");
    EXPECT_EQ(small6.at(255).to_string(), "fd00::1");
    EXPECT_FALSE(small6.contains(ip::make_address_v6("fd00::100")));

    // A missing prefix, one too long for its family, and text that is no address are alike here:
    // no range comes back.
    for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "fd00::/129", "example/8", ""})
        EXPECT_FALSE(parse_fake_range(bad)) << bad;
}

}  // namespace
}  // namespace korvane::dns
