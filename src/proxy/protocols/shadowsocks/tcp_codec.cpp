/*
 * Turns client bytes into the Shadowsocks TCP wire form and server bytes back into plain text,
 * without touching a socket. The encoder's first call writes salt, target address and leading
 * payload, and later calls add only chunks or more of the cipher stream. The decoder is a state
 * machine that goes from the salt, through a response header for the 2022 methods, to alternating
 * lengths and payloads, or to one raw stream. Each direction has its own salt, session key and
 * nonce counter, so bytes must pass through once and in wire order.
 */
#include "proxy/protocols/shadowsocks/tcp_codec.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "proxy/codec/address_codec.hpp"

namespace korvane::proxy::ss {

namespace {

constexpr uint8_t kClientStream = 0;
constexpr uint8_t kServerStream = 1;
constexpr size_t kLengthUnit = 2 + kTagLen;

// A fresh salt gives a fresh subkey, which is why both nonce counters can start at zero although
// the configured key stays the same.
std::vector<uint8_t> session_key(const Method& m, std::span<const uint8_t> key, std::span<const uint8_t> salt) {
    return m.kind == MethodKind::Aead2022 ? session_subkey_2022(key, salt) : hkdf_sha1_subkey(key, salt);
}

// Subtracts the smaller from the larger because the values are unsigned: 100 and 130 give 30
// either way round, where a plain a - b would wrap.
uint64_t skew(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    // Starts at the highest of the `bytes` wanted: 0x0102 in two bytes appends 01, then 02. Higher
    // bits of `v` that do not fit are dropped.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_be(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

size_t max_chunk_payload(const Method& m) { return m.kind == MethodKind::Aead2022 ? 0xFFFF : 0x3FFF; }

RequestEncoder::RequestEncoder(const ServerConfig& cfg, const TargetAddr& target, UnixClock clock)
    : method_(cfg.method), salt_(cfg.method->salt_len), clock_(clock) {
    // The salt must be filled before the ciphers below are built, since their keys come from it.
    random_bytes(salt_);
    codec::encode_addr(codec::AddrForm::Socks, target, addr_);
    if (method_->kind == MethodKind::Stream)
        rc4_.emplace(std::move(Rc4Md5::make(cfg.key, salt_)).value());  // the config checked the provider
    else
        aead_.emplace(method_->primitive, session_key(*method_, cfg.key, salt_));
}

void RequestEncoder::seal_into(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
    size_t at = out.size();
    out.resize(at + plain.size() + kTagLen);
    aead_->seal(nonce_, plain, out.data() + at);
    // Each sealed unit uses up one nonce, so a chunk uses two: one for its length, one for its
    // payload. The server counts the same way, and a skipped or repeated step would make every
    // later tag fail.
    increment_nonce(nonce_);
}

void RequestEncoder::seal_chunk(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
    // Two bytes hold the size, so callers cap the payload at max_chunk_payload first. The length
    // is sealed on its own so that the reader knows how much to wait for.
    std::array<uint8_t, 2> len = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    seal_into(len, out);
    seal_into(payload, out);
}

size_t RequestEncoder::encode_header(std::span<const uint8_t> plain, std::vector<uint8_t>& out, size_t budget) {
    // Set before the call to encode at the end, which would otherwise come straight back here.
    header_sent_ = true;
    out.insert(out.end(), salt_.begin(), salt_.end());
    // The budget counts payload bytes only; salt, address, lengths and tags come on top.
    size_t limit = std::min(plain.size(), budget);
    size_t taken = 0;
    switch (method_->kind) {
        case MethodKind::Stream: {
            // Taken after the salt, which travels in the clear. Address and payload are ciphered
            // together, and later calls continue the same keystream.
            size_t at = out.size();
            out.insert(out.end(), addr_.begin(), addr_.end());
            out.insert(out.end(), plain.begin(), plain.begin() + limit);
            rc4_->apply({out.data() + at, out.size() - at}, out.data() + at);
            return limit;
        }
        case MethodKind::Aead: {
            std::vector<uint8_t> first = addr_;
            // The address shares the first chunk with the payload: a 7-byte address leaves 16383 -
            // 7 = 16376 bytes.
            taken = std::min(limit, max_chunk_payload(*method_) - addr_.size());
            first.insert(first.end(), plain.begin(), plain.begin() + taken);
            seal_chunk(first, out);
            break;
        }
        // Address, padding length, padding and payload form one unit whose size must fit a
        // two-byte field. A 7-byte address therefore leaves 65535 - 7 - 2 = 65526 bytes for
        // payload.
        case MethodKind::Aead2022: {
            // Without payload the header alone would show its length: it then carries padding.
            taken = std::min(limit, 0xFFFF - addr_.size() - 2);
            size_t padding = taken == 0 ? 1 + random_u64() % kMaxPadding : 0;
            std::vector<uint8_t> var = addr_;
            put_be(var, padding, 2);
            var.resize(var.size() + padding);
            var.insert(var.end(), plain.begin(), plain.begin() + taken);
            std::vector<uint8_t> fixed;
            // The fixed header gives the size of the variable one, so no length unit stands
            // between them. They take nonces 0 and 1, and ordinary chunks go on from 2.
            fixed.push_back(kClientStream);
            put_be(fixed, clock_(), 8);
            put_be(fixed, var.size(), 2);
            seal_into(fixed, out);
            seal_into(var, out);
            break;
        }
    }
    return taken + encode(plain.subspan(taken, limit - taken), out, limit - taken);
}

size_t RequestEncoder::encode(std::span<const uint8_t> plain, std::vector<uint8_t>& out, size_t budget) {
    if (!header_sent_) return encode_header(plain, out, budget);
    size_t limit = std::min(plain.size(), budget);
    if (rc4_) {
        size_t at = out.size();
        out.resize(at + limit);
        rc4_->apply(plain.first(limit), out.data() + at);
        return limit;
    }
    size_t max = max_chunk_payload(*method_);
    // 40000 bytes under an AEAD method become chunks of 16383, 16383 and 7234. A limit of zero
    // writes nothing.
    for (size_t off = 0; off < limit;) {
        size_t n = std::min(max, limit - off);
        seal_chunk(plain.subspan(off, n), out);
        off += n;
    }
    return limit;
}

ResponseDecoder::ResponseDecoder(const ServerConfig& cfg, std::span<const uint8_t> request_salt, UnixClock clock)
    : method_(cfg.method), key_(cfg.key), request_salt_(request_salt.begin(), request_salt.end()), clock_(clock) {}

size_t ResponseDecoder::next_unit() const {
    switch (want_) {
        case Want::Salt: return method_->salt_len;
        case Want::Header2022: return 1 + 8 + method_->salt_len + 2 + kTagLen;
        case Want::Length: return kLengthUnit;
        case Want::Payload: return payload_len_ + kTagLen;
        case Want::Raw: return 1;
    }
    return 1;
}

bool ResponseDecoder::open_unit(std::span<uint8_t> unit, uint8_t* out) {
    bool ok = aead_->open(nonce_, unit, out);
    // The nonce moves on even when the tag fails, so a unit can not be tried again.
    increment_nonce(nonce_);
    return ok;
}

Result<void> ResponseDecoder::read_header_2022(std::span<uint8_t> unit) {
    if (!open_unit(unit, unit.data())) return Error("shadowsocks: response header authentication failed");
    const uint8_t* p = unit.data();
    if (p[0] != kServerStream) return Error(fmt::format("shadowsocks 2022: response header of type {}", p[0]));
    uint64_t ts = get_be(p + 1, 8);
    uint64_t now = clock_();
    if (skew(ts, now) > kMaxClockSkewSecs)
        return Error(fmt::format("shadowsocks 2022: response timestamp {} is {}s away from ours", ts, skew(ts, now)));
    // The offsets here use the size of the stored request salt while next_unit uses the method's
    // salt length, so the two must be equal.
    if (std::memcmp(p + 9, request_salt_.data(), request_salt_.size()) != 0)
        return Error("shadowsocks 2022: response answers another request");
    // The header already carries the first payload's length, so the decoder skips Want::Length
    // once.
    payload_len_ = get_be(p + 9 + request_salt_.size(), 2);
    want_ = Want::Payload;
    return {};
}

Result<size_t> ResponseDecoder::decode(std::span<uint8_t> in, std::vector<uint8_t>& plain) {
    size_t used = 0;
    while (used < in.size()) {
        std::span<uint8_t> rest = in.subspan(used);
        if (want_ == Want::Raw) {
            size_t at = plain.size();
            plain.resize(at + rest.size());
            rc4_->apply(rest, plain.data() + at);
            return in.size();
        }
        size_t unit_len = next_unit();
        // A partial unit is left untouched and `want_` keeps its place. After a length of 100, for
        // instance, the payload unit needs 100 bytes plus the tag.
        if (rest.size() < unit_len) break;
        std::span<uint8_t> unit = rest.first(unit_len);
        switch (want_) {
            case Want::Salt:
                if (method_->kind == MethodKind::Stream) {
                    KV_TRY_ASSIGN(Rc4Md5 rc4, Rc4Md5::make(key_, unit));
                    rc4_.emplace(std::move(rc4));
                    want_ = Want::Raw;
                } else {
                    aead_.emplace(method_->primitive, session_key(*method_, key_, unit));
                    want_ = method_->kind == MethodKind::Aead2022 ? Want::Header2022 : Want::Length;
                }
                break;
            case Want::Header2022: KV_TRY(read_header_2022(unit)); break;
            case Want::Length: {
                std::array<uint8_t, 2> len;
                if (!open_unit(unit, len.data())) return Error("shadowsocks: chunk authentication failed");
                payload_len_ = get_be(len.data(), 2);
                // Only the AEAD methods can fail here, as two bytes can not exceed the 2022 limit
                // of 0xFFFF.
                if (payload_len_ > max_chunk_payload(*method_))
                    return Error(fmt::format("shadowsocks: chunk of {} bytes over the limit of {}", payload_len_,
                                             max_chunk_payload(*method_)));
                want_ = Want::Payload;
                break;
            }
            case Want::Payload: {
                size_t at = plain.size();
                plain.resize(at + payload_len_);
                if (!open_unit(unit, plain.data() + at)) return Error("shadowsocks: chunk authentication failed");
                want_ = Want::Length;
                break;
            }
            case Want::Raw: break;
        }
        used += unit_len;
    }
    return used;
}

}  // namespace korvane::proxy::ss
