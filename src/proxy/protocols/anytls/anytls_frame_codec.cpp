/*
 * Converts AnyTLS frames, settings texts, SYN targets and UoT requests and packets to bytes and
 * back, without keeping state between calls. Payloads live in FrameData, a shared owner with a
 * pointer and a length, so copies share memory and large buffers return to the thread's spares
 * once the last owner goes. Numbers on the wire are big-endian, and the parsers check lengths
 * before they read fields.
 */
#include "proxy/protocols/anytls/anytls_frame_codec.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "proxy/codec/address_codec.hpp"
#include "proxy/protocols/anytls/anytls_buffers.hpp"
#include "utils/text.hpp"
#include "utils/unsigned_decimal.hpp"
#include "utils/utf8.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;

namespace {

// Up to this size a payload's buffer is its own allocation.
constexpr size_t kSmallFrameData = 8 * 1024;

// Indexed by the command's numeric value, so the order here must follow the values of
// AnytlsCommand.
constexpr std::array<std::string_view, 11> kCommandNames = {
    "Waste", "Syn", "Psh", "Fin", "Settings", "Alert", "UpdatePaddingScheme", "SynAck",
    "HeartRequest", "HeartResponse", "ServerSettings"};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put_be16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// An unsigned 8-bit decimal: an optional "+", then digits only.
std::optional<uint8_t> parse_u8(std::string_view s) {
    auto v = parse_unsigned_decimal(s, 255).value;
    if (!v) return std::nullopt;
    return static_cast<uint8_t>(*v);
}

// The value of the first line whose key is exactly "v", split and trimmed as both settings texts are.
std::optional<std::string_view> first_version_value(std::string_view text) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The npos case needs its own branch: npos + 1 wraps to 0, and the same text would be
        // scanned forever.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The first "v" line decides even when its value is no number: "v=x" followed by "v=2"
        // yields "x".
        if (trim_ascii_space(line.substr(0, eq)) == "v") return trim_ascii_space(line.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace

std::string_view command_name(AnytlsCommand cmd) {
    auto i = static_cast<size_t>(cmd);
    return i < kCommandNames.size() ? kCommandNames[i] : std::string_view("Unknown");
}

Result<AnytlsCommand> command_from_byte(uint8_t byte) {
    if (byte > static_cast<uint8_t>(AnytlsCommand::ServerSettings))
        return Error(fmt::format("unknown anytls command: {}", byte));
    return static_cast<AnytlsCommand>(byte);
}

FrameData FrameData::copy_of(std::span<const uint8_t> bytes) {
    std::span<uint8_t> fill;
    FrameData out = for_overwrite(bytes.size(), fill);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(fill.data(), bytes.data(), bytes.size());
    return out;
}

// Returns the payload together with a writable view of its uninitialised bytes. The caller fills
// the view before anyone reads the payload, and the view is valid only while an owner of the
// memory lives.
FrameData FrameData::for_overwrite(size_t n, std::span<uint8_t>& fill) {
    if (n == 0) {
        fill = {};
        return {};
    }
    // Small payloads take what they need; large ones a reused buffer, at most twice their size.
    if (n <= kSmallFrameData) {
        std::shared_ptr<uint8_t[]> storage = std::make_shared_for_overwrite<uint8_t[]>(n);
        fill = {storage.get(), n};
        // Taken before storage is moved from; in the braced return the move comes first, and
        // storage.get() would then be null.
        const uint8_t* p = storage.get();
        return {std::move(storage), p, n};
    }
    // A payload of 9 KiB gets a 16 KiB buffer and one of 40 KiB gets 64 KiB. Above 64 KiB the size
    // would still be 64 KiB, so n must not exceed that.
    const size_t size = frame_buffer_size(n);
    uint8_t* p = take_frame_buffer(size).release();
    fill = {p, n};
    // The deleter remembers the buffer's size, not n, because the size selects the list it goes
    // back to. It runs on whichever thread drops the last owner.
    std::shared_ptr<const void> owner(p, [size](const void* q) {
        give_back_frame_buffer(size, std::unique_ptr<uint8_t[]>(static_cast<uint8_t*>(const_cast<void*>(q))));
    });
    return {std::move(owner), p, n};
}

AnytlsFrame AnytlsFrame::with(AnytlsCommand cmd, uint32_t stream_id, std::span<const uint8_t> bytes) {
    return {stream_id, cmd, FrameData::copy_of(bytes)};
}

AnytlsFrame AnytlsFrame::with_text(AnytlsCommand cmd, uint32_t stream_id, std::string_view text) {
    return with(cmd, stream_id, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Lays out one command byte, four bytes of stream id and two of length, highest byte first: id 258
// becomes 0, 0, 1, 2.
std::array<uint8_t, kFrameHeaderLen> encode_frame_header(AnytlsCommand cmd, uint32_t id, uint16_t len) {
    return {static_cast<uint8_t>(cmd), static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
            static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(len >> 8),
            static_cast<uint8_t>(len)};
}

void append_frame(std::vector<uint8_t>& out, const AnytlsFrame& frame) {
    // The length field has 16 bits, so a frame must carry at most 65535 bytes, or the header would
    // disagree with the data that follows.
    auto header = encode_frame_header(frame.cmd, frame.stream_id, static_cast<uint16_t>(frame.size()));
    out.insert(out.end(), header.begin(), header.end());
    auto data = frame.bytes();
    out.insert(out.end(), data.begin(), data.end());
}

Result<FrameHeader> decode_frame_header(std::span<const uint8_t, kFrameHeaderLen> b) {
    KV_TRY_ASSIGN(AnytlsCommand cmd, command_from_byte(b[0]));
    // Each byte is widened before the shift; as a plain int, a first byte of 128 or more would be
    // shifted into the sign bit.
    uint32_t id = (uint32_t(b[1]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 8) | uint32_t(b[4]);
    return FrameHeader{cmd, id, be16(&b[5])};
}

std::string_view frame_part_context(FramePart part) {
    switch (part) {
        case FramePart::Cmd: return "read frame cmd";
        case FramePart::StreamId: return "read frame stream_id";
        case FramePart::DataLen: return "read frame data_len";
        case FramePart::Data: return "read frame data";
    }
    return "read frame";
}

// The padding is zero bytes, and its length precedes it so that the reader knows how much to skip.
std::vector<uint8_t> build_preface(const PasswordHash& hash, uint16_t padding_len) {
    std::vector<uint8_t> out(hash.begin(), hash.end());
    put_be16(out, padding_len);
    out.resize(out.size() + padding_len, 0);
    return out;
}

PasswordHash password_hash(std::string_view password) {
    PasswordHash out{};
    unsigned len = 0;
    EVP_Digest(password.data(), password.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string client_settings_text(std::string_view padding_md5) {
    return fmt::format("v={}\nclient={}\npadding-md5={}\n", kProtocolVersion, kClientName, padding_md5);
}

// A missing version and an unreadable one both count as 1. The decoded text stays in a local
// variable because the value found is a view into it.
uint8_t parse_client_version(std::span<const uint8_t> data) {
    std::string text = utf8_lossy(data);
    auto value = first_version_value(text);
    if (!value) return 1;
    return parse_u8(*value).value_or(1);
}

// Here a missing or unreadable version gives nothing instead of 1, leaving the decision to the
// caller.
std::optional<uint8_t> parse_settings_version(std::string_view text) {
    auto value = first_version_value(text);
    if (!value) return std::nullopt;
    return parse_u8(*value);
}

// The data is a type byte, the address and a two-byte port, which makes 1 + 4 + 2 = 7 bytes for
// IPv4 and 1 + 16 + 2 = 19 for IPv6. Bytes after the port are ignored.
Result<TargetAddr> parse_syn_target(std::span<const uint8_t> d) {
    namespace ip = asio::ip;
    if (d.empty()) return Error("empty SYN data");
    switch (d[0]) {
        case 1: {
            if (d.size() < 7) return Error("SYN IPv4 data too short");
            ip::address_v4::bytes_type b{d[1], d[2], d[3], d[4]};
            return TargetAddr::socket(ip::address_v4(b), be16(&d[5]));
        }
        case 3: {
            size_t len = d.size() > 1 ? d[1] : 0;
            // Type, length byte and port add 4 to the name: an 11-byte name needs 15 bytes and has
            // its port at index 13. The first test covers data that ends before the length byte.
            if (d.size() < 2 || d.size() < 4 + len) return Error("SYN domain data too short");
            std::string_view name(reinterpret_cast<const char*>(&d[2]), len);
            if (auto bad = utf8_error(name)) return Error(fmt::format("invalid domain: {}", *bad));
            return TargetAddr::domain(std::string(name), be16(&d[2 + len]));
        }
        case 4: {
            if (d.size() < 19) return Error("SYN IPv6 data too short");
            ip::address_v6::bytes_type b;
            std::copy(d.begin() + 1, d.begin() + 17, b.begin());
            return TargetAddr::socket(ip::address_v6(b), be16(&d[17]));
        }
        default: return Error(fmt::format("unsupported ATYP in SYN: {}", d[0]));
    }
}

bool is_uot_magic(const TargetAddr& target) {
    const auto* d = target.as_domain();
    return d && d->host == UOT_V2_MAGIC_DOMAIN;
}

Result<UotRequest> parse_uot_request(std::span<const uint8_t> data) {
    if (data.empty()) return Error("empty UoT request");
    KV_TRY_ASSIGN(auto decoded, codec::decode_addr(codec::AddrForm::Socks, data.subspan(1)));
    // decode_addr did not see the leading flag byte, so 1 is added to give the full length of the
    // request.
    return UotRequest{data[0] != 0, std::move(decoded.first), 1 + decoded.second};
}

std::vector<uint8_t> encode_uot_request(const TargetAddr& destination) {
    // The leading 0 is the flag byte, which parse_uot_request reads back as false.
    std::vector<uint8_t> out{0};
    codec::encode_addr(codec::AddrForm::Socks, destination, out);
    return out;
}

// With a null addr the packet is only a two-byte length and the payload; otherwise the address
// comes first.
Result<std::vector<uint8_t>> encode_uot_packet(const TargetAddr* addr, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(2 + payload.size() + (addr ? 1 + 1 + kMaxDomainLen + 2 : 0));
    if (addr) codec::encode_addr(codec::AddrForm::Uot, *addr, out);
    // The limit applies to the whole packet, address and length field included, and is tested
    // before the payload length is narrowed to 16 bits.
    size_t total = out.size() + 2 + payload.size();
    if (total > kMaxFrameData)
        return Error(fmt::format("UDP packet of {} bytes too large for UoT (at most {} bytes with its header)",
                                 payload.size(), kMaxFrameData));
    put_be16(out, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Has three outcomes: a complete packet, an empty optional when more bytes are needed, or an error
// when more would not help. buf is left as it is; cut.total tells how much of it the packet takes.
Result<std::optional<UotPacketCut>> cut_uot_packet(std::span<const uint8_t> buf, bool is_connect) {
    UotPacketCut cut;
    size_t head = 0;
    if (!is_connect) {
        if (buf.empty()) return std::optional<UotPacketCut>{};
        auto addr = codec::decode_addr(codec::AddrForm::Uot, buf);
        // A failed decode may just mean that the address has not fully arrived, so a short buffer
        // asks for more.
        if (!addr) {
            // An address cannot be longer than this, so no more bytes would make it readable.
            if (buf.size() >= 257) return Error("invalid UoT packet header");
            return std::optional<UotPacketCut>{};
        }
        cut.addr = std::move(addr->first);
        head = addr->second;
    }
    if (buf.size() < head + 2) return std::optional<UotPacketCut>{};
    cut.payload_len = be16(&buf[head]);
    cut.payload_offset = head + 2;
    cut.total = cut.payload_offset + cut.payload_len;
    // With is_connect and a 5-byte payload, the payload starts at 2 and the total is 7, so 6 bytes
    // still wait for the last one.
    if (buf.size() < cut.total) return std::optional<UotPacketCut>{};
    return std::optional<UotPacketCut>(std::move(cut));
}

}  // namespace korvane::proxy
