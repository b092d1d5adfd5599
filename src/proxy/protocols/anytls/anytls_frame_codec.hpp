#pragma once
// The AnyTLS frame layer both sides share: the authentication preface, the 7-byte frame, the
// command set, the two settings texts, the stream target and the UDP-over-TCP (version 2) forms,
// as pure code; frames on a stream are anytls_frame_io's.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/target_addr.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

// Immutable bytes shared by reference counting, so that a frame's payload moves from the reader
// to a stream uncopied. Empty for a frame without data.
class FrameData {
public:
    FrameData() = default;
    // `owner` keeps the `size` bytes at `data` alive.
    FrameData(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    static FrameData copy_of(std::span<const uint8_t> bytes);
    // `n` bytes, not zero-filled first: the caller writes all of them through `fill` before the
    // data is shared.
    static FrameData for_overwrite(size_t n, std::span<uint8_t>& fill);

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    const std::shared_ptr<const void>& owner() const { return owner_; }
    // The bytes from `offset` on, in the same storage.
    FrameData from(size_t offset) const { return {owner_, data_ + offset, size_ - offset}; }

private:
    std::shared_ptr<const void> owner_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

enum class AnytlsCommand : uint8_t {
    Waste = 0,
    Syn = 1,
    Psh = 2,
    Fin = 3,
    Settings = 4,
    Alert = 5,
    UpdatePaddingScheme = 6,
    SynAck = 7,
    HeartRequest = 8,
    HeartResponse = 9,
    ServerSettings = 10,
};

// "Waste", "Syn", "Psh", …: the names every log line prints.
std::string_view command_name(AnytlsCommand cmd);
// "unknown anytls command: {}" above 10.
Result<AnytlsCommand> command_from_byte(uint8_t byte);

inline constexpr size_t kFrameHeaderLen = 7;
inline constexpr size_t kMaxFrameData = 65535;
// A relay's step into a stream: one frame, 64 KiB with its header; a step of 64 KiB would make a
// full frame and one of a single byte.
inline constexpr size_t kRelayFrameData = 4 * 16 * 1024 - kFrameHeaderLen;
// Payload a session's streams may have queued for the connection before their writes wait.
inline constexpr size_t kSessionWriteBacklog = 1024 * 1024;
// The answers to a peer's frames (SynAck, Fin, HeartResponse) that may wait unsent, beyond which
// the server reads no more of the peer's frames: a client that sends SYNs or heartbeats and
// reads nothing would otherwise fill memory with answers.
inline constexpr size_t kSessionAnswerBacklog = 64 * 1024;
inline constexpr uint8_t kProtocolVersion = 2;
inline constexpr std::string_view kClientName = "korvane/0.1.0";
inline constexpr std::string_view kServerSettingsText = "v=2\n";
// The fixed destination of the published UDP-over-TCP version 2 protocol; any port.
inline constexpr std::string_view UOT_V2_MAGIC_DOMAIN = "sp.v2.udp-over-tcp.arpa";
inline constexpr size_t kPasswordHashLen = 32;
using PasswordHash = std::array<uint8_t, kPasswordHashLen>;

struct AnytlsFrame {
    uint32_t stream_id = 0;
    AnytlsCommand cmd = AnytlsCommand::Waste;
    FrameData data;

    static AnytlsFrame control(AnytlsCommand cmd, uint32_t stream_id) { return {stream_id, cmd, {}}; }
    static AnytlsFrame with(AnytlsCommand cmd, uint32_t stream_id, std::span<const uint8_t> bytes);
    static AnytlsFrame with_text(AnytlsCommand cmd, uint32_t stream_id, std::string_view text);
    size_t size() const { return data.size(); }
    std::span<const uint8_t> bytes() const { return data.bytes(); }
};

// Header (command, stream id and length, big-endian) then data. The data must fit the length field.
void append_frame(std::vector<uint8_t>& out, const AnytlsFrame& frame);
std::array<uint8_t, kFrameHeaderLen> encode_frame_header(AnytlsCommand cmd, uint32_t stream_id, uint16_t len);

struct FrameHeader {
    AnytlsCommand cmd;
    uint32_t stream_id;
    uint16_t len;
};
Result<FrameHeader> decode_frame_header(std::span<const uint8_t, kFrameHeaderLen> bytes);

// The part of a frame a read was in when it failed.
enum class FramePart { Cmd, StreamId, DataLen, Data };
// "read frame cmd", "read frame stream_id", "read frame data_len", "read frame data".
std::string_view frame_part_context(FramePart part);

// The preface: the hash, the padding length (big-endian) and that many zero bytes.
std::vector<uint8_t> build_preface(const PasswordHash& hash, uint16_t padding_len);
PasswordHash password_hash(std::string_view password);

// "v=2\nclient=korvane/0.1.0\npadding-md5={}\n"
std::string client_settings_text(std::string_view padding_md5);
// The version a client settings text announces; 1 without a readable "v" line.
uint8_t parse_client_version(std::span<const uint8_t> data);
// The version a server settings text announces; none when the first "v" line does not parse.
std::optional<uint8_t> parse_settings_version(std::string_view text);
// The target at the start of a stream's first Psh; bytes after it are ignored.
Result<TargetAddr> parse_syn_target(std::span<const uint8_t> data);

bool is_uot_magic(const TargetAddr& target);

struct UotRequest {
    bool is_connect = false;
    TargetAddr destination;
    size_t used = 0;  // bytes after these are packet bytes
};
// `is_connect`, then the destination in the SOCKS form. The caller handles empty data itself.
Result<UotRequest> parse_uot_request(std::span<const uint8_t> data);
// The request this system's client sends: not in connect mode.
std::vector<uint8_t> encode_uot_request(const TargetAddr& destination);

// One UDP-over-TCP packet: in connect mode length and payload, otherwise the address in the UoT
// form first. A packet that would not fit one Psh frame is refused, never sent in part.
Result<std::vector<uint8_t>> encode_uot_packet(const TargetAddr* addr, std::span<const uint8_t> payload);

struct UotPacketCut {
    std::optional<TargetAddr> addr;  // none in connect mode
    size_t payload_offset = 0;
    size_t payload_len = 0;
    size_t total = 0;
};
// The packet at the front of `buf`, none while more bytes are needed. Without connect mode an
// unreadable address with 257 bytes or more at hand is "invalid UoT packet header".
Result<std::optional<UotPacketCut>> cut_uot_packet(std::span<const uint8_t> buf, bool is_connect);

}  // namespace korvane::proxy
