#pragma once
// What the DNS servers do to messages, apart from sending them: building queries, taking the
// addresses and their lifetime from a reply, bounding TTLs, the empty reply, the reply check.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "dns/codec/dns_message.hpp"
#include "utils/error.hpp"

namespace korvane::dns {

using IpList = std::vector<boost::asio::ip::address>;

inline constexpr uint64_t kFallbackLifetimeSecs = 60;

// A recursion-desired query with one question of class IN and a random id.
// "Invalid domain name: {}" for a name the codec refuses.
Result<std::vector<uint8_t>> build_dns_query(std::string_view name, uint16_t type);

// The addresses of a reply for an A or AAAA question.
struct AddressAnswer {
    bool error_rcode = false;   // anything but NOERROR; then no address is taken
    IpList addresses;           // answer records of the asked family, in answer order
    uint32_t min_ttl = 0xFFFFFFFF;  // smallest TTL among the taken records
};
AddressAnswer addresses_for(const Message& reply, uint16_t type);

// How long an answer stays in the answer cache, in seconds: the smallest TTL raised to
// `min_ttl`, or the fallback (min_ttl, else 60) for an empty or failed answer; never longer
// than `max_ttl`.
uint64_t answer_lifetime(const AddressAnswer& answer, std::optional<uint64_t> min_ttl,
                         std::optional<uint64_t> max_ttl);

// Bounds the TTLs of the A and AAAA answer records; the bytes come back unchanged when no TTL
// had to change. Bounds are taken modulo 2^32.
Result<std::vector<uint8_t>> clamp_answer_ttls(std::span<const uint8_t> reply, std::optional<uint64_t> lower,
                                               std::optional<uint64_t> upper);

// A reply to every question of `query` with no records and only the response bit set.
Message empty_reply(const Message& query);

// Whether `reply` carries the message id of `query`.
bool same_message_id(std::span<const uint8_t> query, std::span<const uint8_t> reply);

// Why `reply` does not answer `query`, if it does not: a reply that does not parse fails with
// the parser's error; one that is no response, carries another id or asks other questions
// (names compared without case) fails with what is wrong. An error reply without questions
// answers. A query that does not parse is matched by id alone.
Result<void> check_answer(std::span<const uint8_t> query, std::span<const uint8_t> reply);

// Whether `name` is `localhost` or a name under it, with or without the final dot, in any case.
bool is_localhost_name(std::string_view name);

// The answer to a query about `localhost` or names under it, which never leaves the machine:
// the loopback address for A and AAAA, no records for other types. None when the query asks
// about other names or does not parse.
std::optional<Result<std::vector<uint8_t>>> localhost_answer(std::span<const uint8_t> query);

// "TYPE(MX)" for ordinary record types, the bare word for IXFR, AXFR, MAILB, MAILA and ANY.
std::string describe_query_type(uint16_t type);

// "[1.2.3.4, ::1]"
std::string format_ip_list(const IpList& list);

}  // namespace korvane::dns
