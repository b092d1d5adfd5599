/*
 * Fixes the exact text form of cached values and what the decoder accepts. The encoding tests
 * compare whole strings, because that text is what ends up in the database file. The decoding
 * tests are looser on input than the encoder is on output: other member orders, extra members and
 * surrounding blanks pass, while wrong types, duplicates and out-of-range numbers are refused.
 */
#include "cache/value_codec.hpp"

#include <gtest/gtest.h>

namespace korvane::cache {
namespace {

namespace ip = boost::asio::ip;

// On failure this records the error and returns an empty string, so the comparison in the caller
// fails too instead of reading a missing value.
template <class V>
std::string encoded(const V& v) {
    auto r = encode_value(v);
    EXPECT_TRUE(r.ok()) << r.error().one_line();
    return r.ok() ? r.value() : std::string();
}

IpList ips(std::initializer_list<const char*> texts) {
    IpList out;
    for (const char* t : texts) out.push_back(ip::make_address(t));
    return out;
}

TEST(ValueCodec, WritesCompactJsonText) {
    EXPECT_EQ(encoded(uint64_t{0}), "0");
    // The largest 64-bit value must keep all its digits; passing it through a double would round
    // it.
    EXPECT_EQ(encoded(uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(encoded(std::string("abc")), "\"abc\"");
    // Only the quote and the backslash are escaped. The slash and the two UTF-8 bytes go out
    // unchanged.
    EXPECT_EQ(encoded(std::string("q\"b\\/\xc3\xa9")), "\"q\\\"b\\\\/\xc3\xa9\"");
    EXPECT_EQ(encoded(std::string("\b\t\n\f\r\x01\x1f\x7f")), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\"");
    EXPECT_EQ(encoded(ExpiringValue<bool>{true, 1700000000}), "{\"value\":true,\"expiry\":1700000000}");
    EXPECT_EQ(encoded(ExpiringValue<bool>{false, 0}), "{\"value\":false,\"expiry\":0}");
    EXPECT_EQ(encoded(ExpiringValue<IpList>{ips({"1.2.3.4", "2001:DB8::1"}), 42}),
              "{\"value\":[\"1.2.3.4\",\"2001:db8::1\"],\"expiry\":42}");
    EXPECT_EQ(encoded(ExpiringValue<IpList>{{}, 7}), "{\"value\":[],\"expiry\":7}");
}

// The byte 0xff cannot occur anywhere in UTF-8.
TEST(ValueCodec, RefusesTextThatIsNotUtf8) { EXPECT_FALSE(encode_value(std::string("\xff")).ok()); }

TEST(ValueCodec, Ipv6TextIsCanonical) {
    // The longest run of zero groups becomes `::`. In `1:0:0:2:0:0:0:3` the run of three wins over
    // the run of two, which stays written out.
    const std::pair<const char*, const char*> cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},  // a tie: the first run
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // one zero group stays
        {"ABCD:0:0:0:0:0:0:EF", "abcd::ef"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::1.2.3.4", "::102:304"},  // only the mapped form is dotted
        {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
        {"10.0.0.255", "10.0.0.255"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(ip_to_text(ip::make_address(in)), out) << in;
}

TEST(ValueCodec, ReadsWhatItWrites) {
    ExpiringValue<IpList> list{ips({"::ffff:10.0.0.1", "fe80::1", "8.8.8.8"}), 99};
    EXPECT_EQ(decode_value<ExpiringValue<IpList>>(encoded(list)).value(), list);
    EXPECT_EQ(decode_value<std::string>(encoded(std::string("a\n\"b"))).value(), "a\n\"b");
    EXPECT_EQ(decode_value<uint64_t>(" 17 \n").value(), 17u);
}

TEST(ValueCodec, ExpiringValueAcceptsOtherOrderExtraMembersAndPairs) {
    // In the second case the nested `value` and `expiry` belong to `x` and must not count as the
    // outer ones or as duplicates. The third case gives the two fields by position.
    const std::pair<const char*, ExpiringValue<bool>> cases[] = {
        {R"({"expiry":5,"value":true})", {true, 5}},
        {R"({"x":{"value":1,"expiry":2},"value":false,"y":[],"expiry":9})", {false, 9}},
        {R"([true,3])", {true, 3}},
        {R"( {"value":true,"expiry":18446744073709551615} )", {true, 18446744073709551615u}},
    };
    for (const auto& [text, want] : cases) {
        auto r = decode_value<ExpiringValue<bool>>(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().one_line();
        EXPECT_EQ(r.value(), want) << text;
    }
}

TEST(ValueCodec, RefusesMalformedValues) {
    // Both members are required exactly once. 18446744073709551616 is one more than the largest
    // expiry and must be refused, not wrapped to 0.
    const char* expiring[] = {
        R"({"value":true})",
        R"({"expiry":1})",
        R"({"value":true,"value":false,"expiry":1})",
        R"({"value":true,"expiry":1,"expiry":2})",
        R"({"value":true,"expiry":-1})",
        R"({"value":true,"expiry":1.5})",
        R"({"value":true,"expiry":18446744073709551616})",
        R"({"value":1,"expiry":1})",
        R"({"value":true,"expiry":1} x)",
        R"([true])",
        R"([true,1,2])",
        R"("text")",
        "",
    };
    for (const char* text : expiring) EXPECT_FALSE(decode_value<ExpiringValue<bool>>(text).ok()) << text;

    // One bad element spoils the whole list, so the valid address before the 5 does not save the
    // first case.
    const char* lists[] = {
        R"({"value":["1.2.3.4",5],"expiry":1})",
        R"({"value":["1.2.3.256"],"expiry":1})",
        R"({"value":["01.2.3.4"],"expiry":1})",
        R"({"value":["fe80::1%eth0"],"expiry":1})",
        R"({"value":"1.2.3.4","expiry":1})",
    };
    for (const char* text : lists) EXPECT_FALSE(decode_value<ExpiringValue<IpList>>(text).ok()) << text;

    // `1.0` and `1e3` are whole numbers in value but still refused, as only plain digits count as
    // an integer here.
    for (const char* text : {"-1", "1.0", "1e3", "\"1\"", "01", "1 2", "18446744073709551616"})
        EXPECT_FALSE(decode_value<uint64_t>(text).ok()) << text;
    for (const char* text : {"abc", "1", "\"a", "\"a\" \"b\"", "'a'"})
        EXPECT_FALSE(decode_value<std::string>(text).ok()) << text;
}

}  // namespace
}  // namespace korvane::cache
