/*
 * Works on DNS messages held in memory, as bytes or decoded, and does no network I/O.
 * build_dns_query makes the bytes to send; check_answer decides whether received bytes belong to
 * them; addresses_for then collects the addresses, and answer_lifetime turns their smallest TTL
 * into a time in the cache. localhost_answer stands in for that exchange by filling an empty_reply
 * with loopback records. The state kept between calls is the id generator, which is separate for
 * each thread, so calls on different threads need no lock.
 */
#include "dns/message_ops.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace korvane::dns {

namespace ip = boost::asio::ip;

namespace {

// One generator per thread, seeded from the operating system's secure source.
uint16_t next_query_id() {
    // The lambda runs once per thread, on its first query; later calls only advance the generator.
    // The seed sequence spreads four random words over the generator's much larger state.
    thread_local std::mt19937 gen([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937(seq);
    }());
    // Keeps the low 16 bits of a 32-bit output, so every id from 0 to 65535 can occur, 0 included.
    return static_cast<uint16_t>(gen());
}

bool is_address_record(const Record& r) {
    return std::holds_alternative<boost::asio::ip::address_v4>(r.data) ||
           std::holds_alternative<boost::asio::ip::address_v6>(r.data);
}

}  // namespace

Result<std::vector<uint8_t>> build_dns_query(std::string_view name, uint16_t type) {
    auto parsed = Name::from_text(name);
    if (!parsed.ok()) return Error(fmt::format("Invalid domain name: {}", parsed.error().one_line()));
    Message m;
    m.id = next_query_id();
    m.flags = kFlagRecursionDesired;
    m.questions.push_back(Question{std::move(parsed).value(), type, kClassIN});
    auto wire = encode_message(m);
    if (!wire.ok()) return Error(fmt::format("Failed to build DNS query packet: {}", wire.error().one_line()));
    return wire;
}

// For a type other than A or AAAA the result has no addresses and no error. Whenever nothing is
// taken, min_ttl stays at 0xFFFFFFFF, so a caller must look at addresses before using it, as
// answer_lifetime does.
AddressAnswer addresses_for(const Message& reply, uint16_t type) {
    AddressAnswer a;
    if (reply.rcode() != kRcodeNoError) {
        a.error_rcode = true;
        return a;
    }
    for (const auto& r : reply.answers) {
        if (type == kTypeA) {
            auto* v4 = std::get_if<boost::asio::ip::address_v4>(&r.data);
            if (!v4) continue;
            a.addresses.emplace_back(*v4);
        } else if (type == kTypeAAAA) {
            auto* v6 = std::get_if<boost::asio::ip::address_v6>(&r.data);
            if (!v6) continue;
            a.addresses.emplace_back(*v6);
        } else {
            continue;
        }
        // Reached only for a record that was taken: a CNAME with TTL 5 before an A record with TTL
        // 300 leaves the minimum at 300.
        a.min_ttl = std::min(a.min_ttl, r.ttl);
    }
    return a;
}

uint64_t answer_lifetime(const AddressAnswer& answer, std::optional<uint64_t> min_ttl,
                         std::optional<uint64_t> max_ttl) {
    uint64_t life = min_ttl.value_or(kFallbackLifetimeSecs);
    if (!answer.error_rcode && !answer.addresses.empty()) {
        life = answer.min_ttl;
        if (min_ttl && *min_ttl > life) life = *min_ttl;
    }
    // Applied last, so the upper bound wins when the two conflict: TTL 20 with min_ttl 60 and
    // max_ttl 30 goes from 20 to 60 and ends at 30. It cuts the fallback for empty and failed
    // answers too.
    if (max_ttl && *max_ttl < life) life = *max_ttl;
    return life;
}

Result<std::vector<uint8_t>> clamp_answer_ttls(std::span<const uint8_t> reply, std::optional<uint64_t> lower,
                                               std::optional<uint64_t> upper) {
    // Without bounds the reply is copied unparsed, so even bytes that the parser would refuse pass
    // through here.
    if (!lower && !upper) return std::vector<uint8_t>(reply.begin(), reply.end());
    auto parsed = parse_message(reply);
    if (!parsed.ok()) return Error(fmt::format("Failed to parse DNS response: {}", parsed.error().one_line()));
    Message m = std::move(parsed).value();
    bool changed = false;
    for (auto& r : m.answers) {
        // Other answer records, such as a CNAME in front of the addresses, keep their TTL, and the
        // authority and additional sections are not visited.
        if (!is_address_record(r)) continue;
        uint32_t ttl = r.ttl;
        if (lower) ttl = std::max(ttl, static_cast<uint32_t>(*lower));
        if (upper) ttl = std::min(ttl, static_cast<uint32_t>(*upper));
        if (ttl != r.ttl) {
            r.ttl = ttl;
            changed = true;
        }
    }
    if (!changed) return std::vector<uint8_t>(reply.begin(), reply.end());
    auto wire = encode_message(m);
    if (!wire.ok()) return Error(fmt::format("Failed to rebuild DNS response: {}", wire.error().one_line()));
    return wire;
}

// Copying the id and the questions is what lets the reply pass check_answer. The response code
// bits stay zero, which means NOERROR.
Message empty_reply(const Message& query) {
    Message m;
    m.id = query.id;
    m.flags = kFlagResponse;
    m.questions = query.questions;
    return m;
}

// The id is the first two bytes of a DNS message, so this works on messages that do not parse.
// Anything shorter than two bytes matches nothing, not even another empty message.
bool same_message_id(std::span<const uint8_t> query, std::span<const uint8_t> reply) {
    return query.size() >= 2 && reply.size() >= 2 && query[0] == reply[0] && query[1] == reply[1];
}

namespace {

// Compares label by label; names with different numbers of labels are unequal because both end
// iterators are given.
bool same_name(const Name& a, const Name& b) {
    return std::equal(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                      [](const std::string& x, const std::string& y) { return ascii_lower(x) == ascii_lower(y); });
}

bool same_question(const Question& a, const Question& b) {
    return a.type == b.type && a.qclass == b.qclass && same_name(a.name, b.name);
}

// Loopback addresses do not change.
constexpr uint32_t kLocalhostTtl = 86400;

}  // namespace

Result<void> check_answer(std::span<const uint8_t> query, std::span<const uint8_t> reply) {
    KV_TRY_ASSIGN(Message answer, parse_message(reply));
    if (!(answer.flags & kFlagResponse)) return Error("DNS answer that is no response");
    if (!same_message_id(query, reply)) return Error("DNS answer with another id");
    auto asked = parse_message(query);
    if (!asked.ok()) return Result<void>{};
    // Servers may refuse a query with a bare header, so an error code excuses missing questions. A
    // NOERROR reply without questions goes on to the comparison below and fails if the query asked
    // something.
    if (answer.questions.empty() && answer.rcode() != kRcodeNoError) return Result<void>{};
    if (!std::equal(asked->questions.begin(), asked->questions.end(), answer.questions.begin(),
                    answer.questions.end(), same_question))
        return Error("DNS answer to another question");
    return Result<void>{};
}

bool is_localhost_name(std::string_view name) {
    constexpr std::string_view kLocalhost = "localhost";
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.size() < kLocalhost.size() || ascii_lower(name.substr(name.size() - kLocalhost.size())) != kLocalhost)
        return false;
    // The character before the suffix must be a dot: "a.localhost" passes, while "notlocalhost"
    // has a 't' at index 2 and fails. The length test above keeps both subtractions from wrapping.
    return name.size() == kLocalhost.size() || name[name.size() - kLocalhost.size() - 1] == '.';
}

std::optional<Result<std::vector<uint8_t>>> localhost_answer(std::span<const uint8_t> query) {
    auto parsed = parse_message(query);
    if (!parsed.ok() || parsed->questions.empty()) return std::nullopt;
    // One foreign name is enough to decline the whole query, since a reply has to cover all its
    // questions.
    for (const auto& q : parsed->questions)
        if (!is_localhost_name(q.name.to_text())) return std::nullopt;
    Message reply = empty_reply(*parsed);
    for (const auto& q : parsed->questions) {
        if (q.qclass != kClassIN) continue;
        if (q.type == kTypeA)
            reply.answers.push_back({q.name, q.type, q.qclass, kLocalhostTtl, ip::address_v4::loopback()});
        if (q.type == kTypeAAAA)
            reply.answers.push_back({q.name, q.type, q.qclass, kLocalhostTtl, ip::address_v6::loopback()});
    }
    auto wire = encode_message(reply);
    if (!wire.ok()) return Error(fmt::format("Failed to build DNS reply: {}", wire.error().one_line()));
    return wire;
}

std::string describe_query_type(uint16_t type) {
    if (type >= 251 && type <= 255) return type_mnemonic(type);
    return fmt::format("TYPE({})", type_mnemonic(type));
}

std::string format_ip_list(const IpList& list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) s += ", ";
        s += list[i].to_string();
    }
    s += "]";
    return s;
}

}  // namespace korvane::dns
