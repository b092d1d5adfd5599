/*
 * Turns padding scheme text into lists of sizes per packet number, and those lists into the writes
 * a run of bytes is cut into. A parsed scheme keeps both the size table and its exact source
 * bytes. For one packet, record_sizes makes fresh draws from the table, and plan_padding lays the
 * drawn sizes over the data without any randomness of its own. The preface takes its padding
 * length from the entry for packet 0.
 */
#include "proxy/protocols/anytls/anytls_padding_codec.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "proxy/protocols/anytls/anytls_frame_codec.hpp"
#include "utils/text.hpp"
#include "utils/unsigned_decimal.hpp"
#include "utils/utf8.hpp"

namespace korvane::proxy {

namespace {

// Two digits per byte with the leading zero kept, so the 16 bytes of an MD5 give 32 characters.
std::string md5_hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// Uniform over [lo, hi] by rejection, from OpenSSL's generator.
uint64_t draw_uniform(uint64_t lo, uint64_t hi) {
    uint64_t span = hi - lo;
    if (span == std::numeric_limits<uint64_t>::max()) span = span - 1;  // keeps span + 1 finite
    uint64_t range = span + 1;
    // The limit is a multiple of the range, so each remainder is equally likely; a value at or
    // above it is drawn again, as a plain modulo would favour the low sizes. For 100-400 the range
    // is 301, and v % 301 + 100 runs from 100 to 400.
    uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % range;
    for (;;) {
        uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) continue;
        if (v < limit) return lo + v % range;
    }
}

Error parse_error(std::string_view message, std::string cause) { return Error(std::string(message), {std::move(cause)}); }

}  // namespace

// Lines without '=', with an empty key or with a key that is no unsigned 32-bit number are
// skipped, but a bad stop value or range bound fails the whole scheme. When a packet number comes
// twice, the later line replaces the earlier.
Result<PaddingScheme> PaddingScheme::parse(std::span<const uint8_t> bytes) {
    std::string_view text = utf8_bytes(bytes);
    if (auto bad = utf8_error(text)) return parse_error("padding scheme is not UTF-8", *bad);
    PaddingScheme scheme;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack a line feed. Without this case npos + 1 would wrap to 0 and the
        // same line would be read for ever.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_unicode_space(line);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim_unicode_space(line.substr(0, eq));
        std::string_view value = trim_unicode_space(line.substr(eq + 1));
        if (key.empty()) continue;
        if (key == "stop") {
            auto stop = parse_unsigned_decimal(value, std::numeric_limits<uint32_t>::max()).value;
            if (!stop) return parse_error("invalid stop value", fmt::format("'{}' is not an unsigned 32-bit number", value));
            scheme.stop = static_cast<uint32_t>(*stop);
            continue;
        }
        auto packet = parse_unsigned_decimal(key, std::numeric_limits<uint32_t>::max()).value;
        if (!packet) continue;
        std::vector<PaddingItem> items;
        while (true) {
            // Items that are neither "c" nor a range, such as a lone "30", are passed over. Bounds
            // may come in either order, so 400-100 equals 100-400, and a range whose lower bound
            // is 0 adds nothing.
            size_t comma = value.find(',');
            std::string_view item = trim_unicode_space(value.substr(0, comma));
            if (item == "c") {
                items.push_back({PaddingItem::Kind::CheckMark});
            } else if (size_t dash = item.find('-'); dash != std::string_view::npos) {
                std::string_view left = trim_unicode_space(item.substr(0, dash));
                std::string_view right = trim_unicode_space(item.substr(dash + 1));
                auto a = parse_unsigned_decimal(left, std::numeric_limits<uint64_t>::max()).value;
                if (!a) return parse_error("invalid padding min", fmt::format("'{}' is not an unsigned number", left));
                auto b = parse_unsigned_decimal(right, std::numeric_limits<uint64_t>::max()).value;
                if (!b) return parse_error("invalid padding max", fmt::format("'{}' is not an unsigned number", right));
                uint64_t lo = std::min(*a, *b), hi = std::max(*a, *b);
                if (lo != 0) {
                    if (lo == hi)
                        items.push_back({PaddingItem::Kind::Exact, lo, lo});
                    else
                        items.push_back({PaddingItem::Kind::Range, lo, hi});
                }
            }
            if (comma == std::string_view::npos) break;
            value = value.substr(comma + 1);
        }
        // Stored even when no item was usable; such a packet then draws no sizes, just like one
        // that isn't listed.
        scheme.sizes[static_cast<uint32_t>(*packet)] = std::move(items);
    }
    // The bytes are kept as received, skipped lines and spacing included, so the digest identifies
    // the exact text and not its meaning.
    scheme.raw.assign(bytes.begin(), bytes.end());
    scheme.md5 = md5_hex(bytes);
    return scheme;
}

PaddingScheme PaddingScheme::default_scheme() {
    static const PaddingScheme parsed = [] {
        auto r = parse({reinterpret_cast<const uint8_t*>(kDefaultPaddingScheme.data()), kDefaultPaddingScheme.size()});
        if (!r) std::abort();  // default padding scheme must be valid
        return std::move(r).value();
    }();
    return parsed;
}

// An empty result means the scheme has no sizes for this packet. The stop value isn't looked at
// here; that is left to the caller.
std::vector<DrawnSize> PaddingScheme::record_sizes(uint32_t packet) const {
    std::vector<DrawnSize> out;
    auto it = sizes.find(packet);
    if (it == sizes.end()) return out;
    out.reserve(it->second.size());
    for (const auto& item : it->second) {
        switch (item.kind) {
            case PaddingItem::Kind::Exact: out.emplace_back(item.min); break;
            case PaddingItem::Kind::Range: out.emplace_back(draw_uniform(item.min, item.max)); break;
            case PaddingItem::Kind::CheckMark: out.emplace_back(std::nullopt); break;
        }
    }
    return out;
}

// Example: a run of 600 bytes under the sizes 450, check mark, 700 gives a slice of 450, then a
// slice of 150, then a Waste frame with 700 - 150 - kFrameHeaderLen bytes of data.
std::vector<PaddingPiece> plan_padding(std::span<const DrawnSize> sizes, size_t run_len) {
    std::vector<PaddingPiece> out;
    size_t pos = 0;
    for (const auto& entry : sizes) {
        size_t remaining = run_len - pos;
        if (!entry) {
            // A check mark ends the plan once the run is used up, so the sizes behind it don't
            // turn into pure filler.
            if (remaining == 0) break;
            continue;
        }
        uint64_t l = *entry;
        if (remaining > l) {
            out.push_back({false, pos, static_cast<size_t>(l)});
            pos += static_cast<size_t>(l);
        } else if (remaining > 0) {
            out.push_back({false, pos, remaining});
            pos = run_len;
            if (l > remaining + kFrameHeaderLen)
                out.push_back({true, 0, static_cast<size_t>(std::min<uint64_t>(l - remaining - kFrameHeaderLen, kMaxFrameData))});
        } else {
            // With no data left the size is the filler's data length itself, and the frame header
            // comes on top.
            out.push_back({true, 0, static_cast<size_t>(std::min<uint64_t>(l, kMaxFrameData))});
        }
    }
    // Whatever the sizes didn't cover goes out as one last slice; with no sizes at all that is the
    // whole run.
    if (pos < run_len) out.push_back({false, pos, run_len - pos});
    return out;
}

void PaddingState::replace(PaddingScheme s) {
    std::lock_guard lock(mutex);
    scheme = std::move(s);
}

uint16_t preface_padding_len(const PaddingScheme& scheme) {
    auto sizes = scheme.record_sizes(0);
    // A check mark in first place carries no size and counts as none. The cap at 65535 keeps the
    // result within 16 bits.
    if (sizes.empty() || !sizes.front()) return 30;
    return static_cast<uint16_t>(std::min<uint64_t>(*sizes.front(), 65535));
}

}  // namespace korvane::proxy
