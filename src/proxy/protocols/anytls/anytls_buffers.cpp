/*
 * Lends frame buffers from per-thread lists and falls back to the allocator when a list is empty.
 * All state is thread_local, so no lock is needed, and a buffer joins the list of the thread that
 * gives it back.
 */
#include "proxy/protocols/anytls/anytls_buffers.hpp"

#include <array>
#include <vector>

namespace korvane::proxy {

namespace {

constexpr std::array<size_t, 3> kSizes = {16 * 1024, 32 * 1024, kLargestFrameBuffer};
// Parallel to kSizes. A thread keeps at most 8 * 16 + 8 * 32 + 20 * 64 = 1664 KiB.
constexpr std::array<size_t, 3> kKept = {8, 8, kKeptLargestFrameBuffers};

size_t size_class(size_t size) {
    for (size_t i = 0; i < kSizes.size(); ++i)
        if (size == kSizes[i]) return i;
    return kSizes.size();
}

// Trivially destructible, so still readable while the thread's other objects go: a buffer given
// back after its thread's spares have gone is freed.
thread_local bool t_gone = false;

struct Kept {
    std::array<std::vector<std::unique_ptr<uint8_t[]>>, kSizes.size()> lists;
    ~Kept() { t_gone = true; }
};
thread_local Kept t_kept;
thread_local size_t t_fresh = 0;

}  // namespace

size_t frame_buffer_size(size_t n) {
    for (size_t s : kSizes)
        if (n <= s) return s;
    return kLargestFrameBuffer;
}

std::unique_ptr<uint8_t[]> take_frame_buffer(size_t size) {
    size_t c = size_class(size);
    if (!t_gone && c < kSizes.size() && !t_kept.lists[c].empty()) {
        auto out = std::move(t_kept.lists[c].back());
        t_kept.lists[c].pop_back();
        return out;
    }
    ++t_fresh;
    return std::make_unique_for_overwrite<uint8_t[]>(size);
}

size_t fresh_frame_buffers() { return t_fresh; }

void give_back_frame_buffer(size_t size, std::unique_ptr<uint8_t[]> buffer) {
    size_t c = size_class(size);
    // A buffer that is not kept is freed when the parameter goes out of scope.
    if (!t_gone && c < kSizes.size() && t_kept.lists[c].size() < kKept[c]) t_kept.lists[c].push_back(std::move(buffer));
}

}  // namespace korvane::proxy
