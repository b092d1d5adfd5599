/*
 * Turns passwords, commands and addresses into Trojan bytes and checks the parts a server
 * receives. A sender hashes its password once and puts the hex text in front of each request. A
 * receiver first passes the 58-byte head to the check, and later has the command byte mapped to
 * the enum. UDP records reuse the address form and the CRLF mark. Nothing is kept between calls.
 */
#include "proxy/protocols/trojan/trojan_codec.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "proxy/codec/address_codec.hpp"
#include "utils/utf8.hpp"

namespace korvane::proxy::codec {

namespace {

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;

// Reads two bytes with no bounds check, so both must exist behind p.
bool is_crlf(const uint8_t* p) { return p[0] == kCr && p[1] == kLf; }

}  // namespace

std::string trojan_password_hash(std::string_view password) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(password.data(), password.size(), digest.data(), &len, EVP_sha224(), nullptr);
    std::string hex;
    hex.reserve(len * 2);
    // Two digits per byte keep leading zeros: 0x0A gives "0a". The 28 digest bytes thus fill
    // exactly the 56 characters the head check expects.
    for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
    return hex;
}

bool trojan_hash_matches(std::string_view received, std::string_view expected) {
    // This also keeps expected[i] in range below.
    if (received.size() != expected.size()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < received.size(); ++i) {
        // ASCII letters folded to lower case without a branch on the byte.
        auto fold = [](unsigned char c) -> unsigned {
            unsigned from_a = static_cast<unsigned>(c - 'A');  // a byte below 'A' wraps round, far above 26
            unsigned upper = from_a < 26u;
            // 'K' (0x4B) has upper = 1 and becomes 0x4B | 0x20 = 0x6B, 'k'. The digit '7' has
            // upper = 0 and stays as it is.
            return c | (upper << 5);
        };
        // Differences pile up in diff and the loop runs to the end; leaving at the first mismatch
        // would make the time depend on its position.
        diff |= fold(static_cast<unsigned char>(received[i])) ^ fold(static_cast<unsigned char>(expected[i]));
    }
    return diff == 0;
}

std::vector<uint8_t> build_trojan_request(std::string_view password_hash, TrojanCommand command,
                                          const TargetAddr& target) {
    std::vector<uint8_t> out;
    // Room for the longest address: type, length byte, 255 name bytes and port, with a CRLF on
    // either side of command and address.
    out.reserve(password_hash.size() + 2 + 1 + 1 + 1 + 255 + 2 + 2);
    out.insert(out.end(), password_hash.begin(), password_hash.end());
    out.push_back(kCr);
    out.push_back(kLf);
    out.push_back(static_cast<uint8_t>(command));
    encode_addr(AddrForm::Socks, target, out);
    out.push_back(kCr);
    out.push_back(kLf);
    return out;
}

Result<void> check_trojan_auth(std::span<const uint8_t, kTrojanHashLength + 2> head, std::string_view expected_hash) {
    // The fixed span size guarantees that indexes 56 and 57 exist.
    if (!is_crlf(head.data() + kTrojanHashLength))
        return Error(fmt::format("Invalid Trojan request: missing CRLF after password, got [{}, {}]",
                                 head[kTrojanHashLength], head[kTrojanHashLength + 1]));
    auto hash = utf8_bytes(head.first<kTrojanHashLength>());
    if (!valid_utf8(hash)) return Error("Invalid UTF-8 in hash");
    if (!trojan_hash_matches(hash, expected_hash)) return Error("Invalid Trojan password");
    return {};
}

Result<TrojanCommand> trojan_command(uint8_t byte) {
    // Switching on the raw byte keeps unknown values out of the enum: 2 ends in the default
    // branch.
    switch (byte) {
        case static_cast<uint8_t>(TrojanCommand::Connect): return TrojanCommand::Connect;
        case static_cast<uint8_t>(TrojanCommand::UdpAssociate): return TrojanCommand::UdpAssociate;
        default: return Error(fmt::format("Unsupported CMD: {}", byte));
    }
}

Result<std::vector<uint8_t>> encode_trojan_udp_packet(const TargetAddr& addr, std::span<const uint8_t> payload) {
    if (payload.size() > kTrojanMaxUdpPayload)
        return Error(fmt::format("UDP payload of {} bytes is over the {} a Trojan packet can carry", payload.size(),
                                 kTrojanMaxUdpPayload));
    std::vector<uint8_t> out;
    out.reserve(1 + 1 + 255 + 2 + 2 + 2 + payload.size());
    encode_addr(AddrForm::Socks, addr, out);
    // High byte first: 300 bytes is 0x012C, sent as 0x01, 0x2C. The size check above ensures the
    // two casts lose nothing.
    out.push_back(static_cast<uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<uint8_t>(payload.size()));
    out.push_back(kCr);
    out.push_back(kLf);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace korvane::proxy::codec
