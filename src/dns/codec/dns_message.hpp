#pragma once
// DNS messages in their RFC 1035 wire form: a span in, a message or an error out, and back.
// Knows nothing of sockets, servers or caches.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "utils/error.hpp"

namespace korvane::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeDNAME = 39;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagRecursionDesired = 0x0100;
inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNxDomain = 3;

// A domain name as its labels; the root has none. Labels are bytes, kept as they arrived.
struct Name {
    std::vector<std::string> labels;

    // "a.b.c": labels joined by dots, the root as "".
    std::string to_text() const;
    // Splits at dots; one trailing dot is allowed, "" and "." are the root. Fails for an empty
    // label, a label over 63 bytes or a name over 255 bytes on the wire.
    static Result<Name> from_text(std::string_view text);
    bool operator==(const Name&) const = default;
};

struct Question {
    Name name;
    uint16_t type = kTypeA;
    uint16_t qclass = kClassIN;
    bool operator==(const Question&) const = default;
};

// Record data that holds domain names (CNAME, NS, PTR, DNAME, MX, SOA, SRV): the fixed bytes
// before the names, the names, the fixed bytes after them. Kept apart so that a rebuilt message
// never carries a compression pointer into the old bytes.
struct NamedData {
    std::vector<uint8_t> head;
    std::vector<Name> names;
    std::vector<uint8_t> tail;
    bool operator==(const NamedData&) const = default;
};
using RawData = std::vector<uint8_t>;
using RecordData = std::variant<boost::asio::ip::address_v4, boost::asio::ip::address_v6, NamedData, RawData>;

struct Record {
    Name name;
    uint16_t type = kTypeA;
    uint16_t rclass = kClassIN;
    uint32_t ttl = 0;
    RecordData data;
    bool operator==(const Record&) const = default;
};

struct Message {
    uint16_t id = 0;
    uint16_t flags = 0;  // the whole second header word: QR, opcode, AA, TC, RD, RA, Z, RCODE
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    uint8_t rcode() const { return static_cast<uint8_t>(flags & 0x000F); }
    bool operator==(const Message&) const = default;
};

// The fewest bytes a question (root name, type, class) and a record (root name, type, class,
// TTL, data length) take on the wire.
inline constexpr size_t kMinQuestionWire = 5;
inline constexpr size_t kMinRecordWire = 11;

// How many entries of at least `min_wire` bytes `remaining` bytes can hold, at most `count`: a
// section's count comes from the wire, so the parser reserves no more than the bytes allow.
constexpr size_t entries_that_fit(size_t count, size_t remaining, size_t min_wire) {
    return count < remaining / min_wire ? count : remaining / min_wire;
}

// Bytes after the last counted record are ignored.
Result<Message> parse_message(std::span<const uint8_t> wire);
// Owner names and names inside record data are compressed against earlier names.
Result<std::vector<uint8_t>> encode_message(const Message& message);

// The mnemonic of a record type ("A", "MX"), "TYPE{n}" for a number without one.
std::string type_mnemonic(uint16_t type);

}  // namespace korvane::dns
