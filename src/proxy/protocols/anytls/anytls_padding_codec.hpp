#pragma once
// The AnyTLS client's padding scheme: which sizes the first packets of a session are cut into and
// how much filler they carry; the padded writer that applies it is anytls_frame_io's.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace korvane::proxy {

struct PaddingItem {
    enum class Kind { Exact, Range, CheckMark };
    Kind kind = Kind::CheckMark;
    uint64_t min = 0;  // Exact: the size
    uint64_t max = 0;
    bool operator==(const PaddingItem&) const = default;
};

// A drawn entry: a size, or none for a check mark.
using DrawnSize = std::optional<uint64_t>;

// Nine lines, 137 bytes, no line feed after the last.
inline constexpr std::string_view kDefaultPaddingScheme =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

struct PaddingScheme {
    std::string md5;  // 32 lower-case hex digits of the MD5 of `raw`
    std::vector<uint8_t> raw;
    std::map<uint32_t, std::vector<PaddingItem>> sizes;
    uint32_t stop = 0;

    // "padding scheme is not UTF-8", "invalid stop value", "invalid padding min", "invalid padding max".
    static Result<PaddingScheme> parse(std::span<const uint8_t> text);
    static PaddingScheme default_scheme();
    // One independent draw per item from a cryptographically strong generator.
    std::vector<DrawnSize> record_sizes(uint32_t packet) const;
};

// One write of a padded run: a slice of the run, or a Waste frame of `waste` zero bytes of data.
struct PaddingPiece {
    bool is_waste = false;
    size_t offset = 0;  // slice
    size_t len = 0;     // slice length, or the Waste frame's data length
    bool operator==(const PaddingPiece&) const = default;
};
// The writes a run of `run_len` bytes becomes under the drawn sizes. A filler above what one Waste
// frame's length field holds is cut to 65535 bytes.
std::vector<PaddingPiece> plan_padding(std::span<const DrawnSize> sizes, size_t run_len);

// What the padded writer needs of a client session.
struct PaddingState {
    std::atomic<uint64_t> packet_counter{1};
    bool send_padding = true;  // only the session's write loop touches it
    std::mutex mutex;          // guards `scheme`; never held across a wait
    PaddingScheme scheme;

    explicit PaddingState(PaddingScheme s) : scheme(std::move(s)) {}
    void replace(PaddingScheme s);
};

// The padding length of the preface: the first size drawn for packet 0, else 30.
uint16_t preface_padding_len(const PaddingScheme& scheme);

}  // namespace korvane::proxy
