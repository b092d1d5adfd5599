#pragma once
// BLAKE3 in portable code: the plain hash, the keyed hash and key derivation, with output of any
// length. Written here because no packaged library offers it; speed does not matter for its one
// use (a key per Shadowsocks session), so there is no SIMD path.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvane {

class Blake3 {
public:
    static constexpr size_t kKeyLen = 32;
    static constexpr size_t kOutLen = 32;

    // The plain hash.
    Blake3();
    // The keyed hash.
    explicit Blake3(std::span<const uint8_t, kKeyLen> key);
    // Key derivation: the hasher of the key material for this context.
    static Blake3 derive_key(std::string_view context);

    void update(std::span<const uint8_t> input);
    // Any length of output; the first 32 bytes are the hash proper. The hasher may go on.
    void finalize(std::span<uint8_t> out) const;

private:
    using Words = std::array<uint32_t, 8>;
    struct Output;
    Blake3(const Words& key, uint32_t flags);
    Output chunk_output() const;
    static Output parent_output(const Words& left, const Words& right, const Words& key, uint32_t flags);
    void compress_block_into_chunk();
    void push_chunk_cv(Words cv, uint64_t total_chunks);

    Words key_;
    uint32_t flags_;
    // The chunk being filled.
    Words cv_;
    uint64_t chunk_counter_ = 0;
    std::array<uint8_t, 64> block_{};
    uint8_t block_len_ = 0;
    uint8_t blocks_compressed_ = 0;
    // Chaining values of complete subtrees, one per set bit of chunk_counter_.
    std::array<Words, 54> stack_{};
    uint8_t stack_len_ = 0;
};

// The derive-key mode in one call: `out.size()` bytes of key for `material` under `context`.
void blake3_derive_key(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace korvane
