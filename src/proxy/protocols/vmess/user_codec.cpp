/*
 * Turns the configured user id, alter id and cipher name into the values a VMess request needs.
 * The id text becomes 16 bytes, from which the command key and a chain of alternative ids are
 * hashed. The size of the resulting list then decides between the AEAD and the legacy header, so
 * that choice has no setting of its own.
 */
#include "proxy/protocols/vmess/user_codec.hpp"

#include "utils/text.hpp"
#include "utils/unsigned_decimal.hpp"

namespace korvane::proxy::vmess {

namespace {

constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterIdSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kBadUuid = "invalid uuid format, should be xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only s is lowered, so prefix must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

Result<VmessSecurity> parse_security(std::string_view name) {
    std::string n = ascii_lower(name);
    if (n == "aes-128-gcm" || n == "auto") return VmessSecurity::Aes128Gcm;
    if (n == "chacha20-poly1305") return VmessSecurity::ChaCha20Poly1305;
    if (n == "none") return VmessSecurity::None;
    return Error("invalid security");
}

Result<Bytes16> parse_uuid(std::string_view text) {
    std::string_view s = text;
    bool hyphenated = true;
    if (starts_with_ci(s, "urn:uuid:")) {
        s.remove_prefix(9);
    } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, 36);
    } else if (s.size() == 32) {
        hyphenated = false;
    }
    // Every form but the bare one must be down to 36 characters by now. "urn:uuid:" followed by 32
    // bare digits is refused, because the prefix branch leaves hyphenated true.
    if (hyphenated && s.size() != 36) return Error(std::string(kBadUuid));
    Bytes16 out{};
    size_t digit = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Four fixed hyphens out of 36 characters leave 32 digits, so digit / 2 stays within the
        // 16 bytes of out.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (s[i] != '-') return Error(std::string(kBadUuid));
            continue;
        }
        int v = hex_value(s[i]);
        if (v < 0) return Error(std::string(kBadUuid));
        // Two digits fill a byte, high half first: for "a7" the byte is 0x0a, then 0x0a << 4 | 7 =
        // 0xa7.
        out[digit / 2] = static_cast<uint8_t>(out[digit / 2] << 4 | v);
        ++digit;
    }
    return out;
}

uint16_t parse_alter_id(const std::optional<std::string>& text) {
    if (!text) return 0;
    return static_cast<uint16_t>(parse_unsigned_decimal(*text, 65535).value.value_or(0));
}

Bytes16 vmess_cmd_key(const Bytes16& id) { return md5({id, as_bytes(kCmdKeySalt)}); }

Result<VmessIds> derive_vmess_ids(std::string_view uuid, uint16_t alter_id) {
    KV_TRY_ASSIGN(Bytes16 primary, parse_uuid(uuid));
    Bytes16 key = vmess_cmd_key(primary);
    auto ids = std::make_shared<std::vector<VmessId>>();
    ids->reserve(size_t{alter_id} + 1);
    Bytes16 prev = primary;
    // Each id is hashed from the one before it, so the order matters. With alter_id 2 the list is
    // md5(primary, salt), md5(that, salt), primary.
    for (uint32_t i = 0; i < alter_id; ++i) {
        prev = md5({prev, as_bytes(kAlterIdSalt)});
        ids->push_back({prev, key});
    }
    // Added for alter_id 0 too, which keeps the list non-empty.
    ids->push_back({primary, key});
    return VmessIds(std::move(ids));
}

Result<VmessUser> VmessUser::create(VmessIds ids, std::string_view security, TargetAddr target, bool is_udp) {
    KV_TRY_ASSIGN(VmessSecurity sec, parse_security(security));
    VmessUser user;
    // A lone primary id means alter id 0 and selects AEAD. The size must be read before ids is
    // moved on the next line.
    user.is_aead = ids->size() == 1;
    user.ids = std::move(ids);
    user.target = std::move(target);
    user.is_udp = is_udp;
    user.security = sec;
    return user;
}

Result<VmessUser> VmessUser::create(std::string_view uuid, std::string_view security, uint16_t alter_id,
                                    TargetAddr target, bool is_udp) {
    KV_TRY_ASSIGN(VmessIds ids, derive_vmess_ids(uuid, alter_id));
    return create(std::move(ids), security, std::move(target), is_udp);
}

}  // namespace korvane::proxy::vmess
