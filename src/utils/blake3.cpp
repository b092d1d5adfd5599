/*
 * Computes BLAKE3 hashes, keyed hashes and derived keys of any output length from input fed in
 * pieces. `update` gathers 64-byte blocks, compresses them into the chaining value of a 1024-byte
 * chunk, and merges finished chunks into a stack of subtree values. The newest block and chunk
 * stay open until more input comes, since the last ones need flags of their own. `finalize` closes
 * them on copies and folds the stack down to the root, so the hasher is unchanged and may take
 * more input.
 */
#include "utils/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace korvane {

namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr uint32_t kChunkStart = 1 << 0;
constexpr uint32_t kChunkEnd = 1 << 1;
constexpr uint32_t kParent = 1 << 2;
constexpr uint32_t kRoot = 1 << 3;
constexpr uint32_t kKeyedHash = 1 << 4;
constexpr uint32_t kDeriveKeyContext = 1 << 5;
constexpr uint32_t kDeriveKeyMaterial = 1 << 6;

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(std::array<uint32_t, 16>& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

// Each round mixes the four columns of the state, then its four diagonals. The first eight words
// of the result are the chaining value; the full sixteen serve only as root output.
std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& cv, const std::array<uint32_t, 16>& block,
                                  uint64_t counter, uint32_t block_len, uint32_t flags) {
    std::array<uint32_t, 16> s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                                  kIv[0], kIv[1], kIv[2], kIv[3], static_cast<uint32_t>(counter),
                                  static_cast<uint32_t>(counter >> 32), block_len, flags};
    std::array<uint32_t, 16> m = block;
    for (int round = 0; round < 7; ++round) {
        g(s, 0, 4, 8, 12, m[0], m[1]);
        g(s, 1, 5, 9, 13, m[2], m[3]);
        g(s, 2, 6, 10, 14, m[4], m[5]);
        g(s, 3, 7, 11, 15, m[6], m[7]);
        g(s, 0, 5, 10, 15, m[8], m[9]);
        g(s, 1, 6, 11, 12, m[10], m[11]);
        g(s, 2, 7, 8, 13, m[12], m[13]);
        g(s, 3, 4, 9, 14, m[14], m[15]);
        if (round < 6) {
            std::array<uint32_t, 16> p;
            for (size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
            m = p;
        }
    }
    // The order matters: the lower word must take the upper one before cv is mixed into that.
    for (size_t i = 0; i < 8; ++i) {
        s[i] ^= s[i + 8];
        s[i + 8] ^= cv[i];
    }
    return s;
}

// Reads little-endian words whatever the host's byte order: bytes 01 02 03 04 become 0x04030201.
std::array<uint32_t, 16> block_words(const uint8_t* p) {
    std::array<uint32_t, 16> w;
    for (size_t i = 0; i < 16; ++i)
        w[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
               uint32_t(p[4 * i + 3]) << 24;
    return w;
}

std::array<uint32_t, 8> first_eight(const std::array<uint32_t, 16>& w) {
    std::array<uint32_t, 8> cv;
    std::copy_n(w.begin(), 8, cv.begin());
    return cv;
}

}  // namespace

// A node not yet compressed: as a chaining value for its parent, or as the root with any length
// of output.
struct Blake3::Output {
    Words input_cv;
    std::array<uint32_t, 16> block;
    // The chunk's index, or 0 for a parent; root_bytes counts output blocks instead.
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;

    Words chaining_value() const { return first_eight(compress(input_cv, block, counter, block_len, flags)); }

    // Compresses the same node again with a rising counter, 64 bytes a time: 100 bytes take two
    // compressions, the second cut off after 36.
    void root_bytes(std::span<uint8_t> out) const {
        uint64_t block_counter = 0;
        for (size_t off = 0; off < out.size(); ++block_counter) {
            auto w = compress(input_cv, block, block_counter, block_len, flags | kRoot);
            for (size_t i = 0; i < 16 && off < out.size(); ++i)
                for (int b = 0; b < 4 && off < out.size(); ++b) out[off++] = static_cast<uint8_t>(w[i] >> (8 * b));
        }
    }
};

Blake3::Blake3() : Blake3(kIv, 0) {}

// The delegated constructor starts from kIv, so both key_ and cv_ must be replaced: the first
// chunk chains from cv_, later chunks and parents from key_.
Blake3::Blake3(std::span<const uint8_t, kKeyLen> key) : Blake3(kIv, kKeyedHash) {
    std::array<uint8_t, 64> padded{};
    std::copy(key.begin(), key.end(), padded.begin());
    key_ = first_eight(block_words(padded.data()));
    cv_ = key_;
}

Blake3::Blake3(const Words& key, uint32_t flags) : key_(key), flags_(flags), cv_(key) {}

// The hash of the context becomes the key of the hasher returned, which then takes the key
// material through `update`.
Blake3 Blake3::derive_key(std::string_view context) {
    Blake3 ctx(kIv, kDeriveKeyContext);
    ctx.update({reinterpret_cast<const uint8_t*>(context.data()), context.size()});
    std::array<uint8_t, 64> context_key{};
    ctx.finalize(std::span(context_key).first(kOutLen));
    return Blake3(first_eight(block_words(context_key.data())), kDeriveKeyMaterial);
}

void Blake3::compress_block_into_chunk() {
    uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
    cv_ = first_eight(compress(cv_, block_words(block_.data()), chunk_counter_, kBlockLen, flags_ | start));
    ++blocks_compressed_;
    block_len_ = 0;
    // A later short block must be followed by zeros, not by bytes of this one.
    block_.fill(0);
}

Blake3::Output Blake3::chunk_output() const {
    uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
    return Output{cv_, block_words(block_.data()), chunk_counter_, block_len_, flags_ | start | kChunkEnd};
}

// total_chunks counts this chunk too and must not be 0, or the loop would never end. At 4 (binary
// 100) it merges twice, chunk 4 with chunk 3 and the result with the pair before, leaving one
// entry.
void Blake3::push_chunk_cv(Words cv, uint64_t total_chunks) {
    // Each trailing zero bit of the count closes one subtree.
    while ((total_chunks & 1) == 0) {
        cv = parent_output(stack_[--stack_len_], cv, key_, flags_).chaining_value();
        total_chunks >>= 1;
    }
    stack_[stack_len_++] = cv;
}

void Blake3::update(std::span<const uint8_t> input) {
    while (!input.empty()) {
        // A full chunk shows as 15 blocks compressed and 64 bytes buffered, 15 * 64 + 64 = 1024,
        // because its last block is still waiting.
        size_t chunk_len = size_t(blocks_compressed_) * kBlockLen + block_len_;
        if (chunk_len == kChunkLen) {
            // Only now is it sure that this chunk is not the last.
            Words cv = chunk_output().chaining_value();
            uint64_t total = chunk_counter_ + 1;
            push_chunk_cv(cv, total);
            cv_ = key_;
            chunk_counter_ = total;
            block_.fill(0);
            block_len_ = 0;
            blocks_compressed_ = 0;
        }
        // Input is left, so this block does not end the chunk and can go without kChunkEnd. It
        // also frees room, so `take` is at least 1.
        if (block_len_ == kBlockLen) compress_block_into_chunk();
        size_t take = std::min(kBlockLen - block_len_, input.size());
        std::memcpy(block_.data() + block_len_, input.data(), take);
        block_len_ = static_cast<uint8_t>(block_len_ + take);
        input = input.subspan(take);
    }
}

// The open chunk is the rightmost leaf, and each stack entry, from the top down, becomes the left
// sibling of what has been folded so far. With an empty stack the chunk itself is the root; empty
// input is one block of length 0.
void Blake3::finalize(std::span<uint8_t> out) const {
    Output node = chunk_output();
    for (size_t i = stack_len_; i-- > 0;) node = parent_output(stack_[i], node.chaining_value(), key_, flags_);
    node.root_bytes(out);
}

Blake3::Output Blake3::parent_output(const Words& left, const Words& right, const Words& key, uint32_t flags) {
    std::array<uint32_t, 16> block;
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    return Output{key, block, 0, kBlockLen, flags | kParent};
}

// The length of `out` is not mixed in: 32 bytes are the first half of what 64 would be.
void blake3_derive_key(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
    Blake3 h = Blake3::derive_key(context);
    h.update(material);
    h.finalize(out);
}

}  // namespace korvane
