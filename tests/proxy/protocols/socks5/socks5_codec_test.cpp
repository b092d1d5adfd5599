/*
 * Checks the SOCKS5 message builders and parsers on plain byte vectors, without a stream or a
 * handshake. Expected bytes are written out in full where they are short, and longer messages are
 * checked by size and by the bytes that matter. The UDP part encodes a datagram and decodes it
 * again, then feeds the decoder input it has to reject.
 */
#include "proxy/protocols/socks5/socks5_codec.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy::codec::socks5 {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<uint8_t>;

TEST(Socks5Codec, ChoosesMethodByAuthRequirement) {
    struct Case {
        Bytes offered;
        bool auth;
        uint8_t want;
    } cases[] = {
        {{0, 2}, true, 2}, {{2, 0}, true, 2}, {{0}, true, 0xFF}, {{2}, false, 0xFF},
        {{2, 0}, false, 0}, {{}, false, 0xFF}, {{1, 0x80, 0}, false, 0},
    };
    // The order of the offer has no influence: with auth only method 2 will do, without it only
    // method 0, and 0xFF says that neither side's needs are met.
    for (const auto& c : cases) EXPECT_EQ(choose_method(c.offered, c.auth), c.want);
}

TEST(Socks5Codec, BuildsClientAndServerMessages) {
    EXPECT_EQ(client_greeting(false), (Bytes{5, 1, 0}));
    EXPECT_EQ(client_greeting(true), (Bytes{5, 2, 0, 2}));
    EXPECT_EQ(client_auth_request("ab", "").value(), (Bytes{1, 2, 'a', 'b', 0}));
    // Each length travels in a single byte, so 255 is the longest name or password that can be
    // sent.
    EXPECT_FALSE(client_auth_request(std::string(256, 'u'), "p"));
    EXPECT_FALSE(check_credential_lengths("u", std::string(256, 'p')));
    EXPECT_TRUE(check_credential_lengths(std::string(255, 'u'), std::string(255, 'p')));
    auto v6 = client_connect_request(TargetAddr::socket(ip::make_address("::1"), 443)).value();
    ASSERT_EQ(v6.size(), 3u + 1 + 16 + 2);
    EXPECT_EQ(v6[3], 4);
    auto name = client_connect_request(TargetAddr::domain(std::string(255, 'a'), 80).value()).value();
    EXPECT_EQ(name[4], 255);
    EXPECT_EQ(udp_associate_reply({ip::make_address("127.0.0.1"), 0x1234}), (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
    EXPECT_EQ(udp_associate_reply({ip::make_address("::"), 1}).size(), 22u);
}

TEST(Socks5Codec, UdpDatagramRoundTripsAndDropsWhatMustBeDropped) {
    auto peer = TargetAddr::socket(ip::make_address("10.0.0.1"), 53);
    Bytes payload = {'h', 'i'};
    auto d = encode_udp_datagram(peer, payload);
    EXPECT_EQ(d, (Bytes{0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'h', 'i'}));
    auto back = decode_udp_datagram(d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->addr, peer);
    // Three leading bytes, then type, four address bytes and two for the port: 3 + 1 + 4 + 2 = 10.
    EXPECT_EQ(back->payload_offset, 10u);

    Bytes empty_payload = {0, 0, 0, 3, 1, 'x', 0, 7};
    ASSERT_TRUE(decode_udp_datagram(empty_payload));
    // An offset equal to the size means an empty payload, which is valid.
    EXPECT_EQ(decode_udp_datagram(empty_payload)->payload_offset, empty_payload.size());

    Bytes drops[] = {
        {0, 0, 0},                          // shorter than a header
        {0, 0, 0, 1},                       // address cut off
        {0, 0, 1, 1, 10, 0, 0, 1, 0, 53},   // a fragment
        {0, 0, 0, 5, 1, 2, 3, 4, 0, 53},    // unknown address type
        {0, 0, 0, 3, 1, 0xFF, 0, 53},       // name that is not UTF-8
    };
    for (const auto& b : drops) EXPECT_FALSE(decode_udp_datagram(b));
}

}  // namespace
}  // namespace korvane::proxy::codec::socks5
