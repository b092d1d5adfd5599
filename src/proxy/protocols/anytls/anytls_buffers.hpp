#pragma once
// The buffers that frames borrow on both sides: 16, 32 or 64 KiB. Each thread keeps a few of each
// size that were given back on it, so that a long transfer reuses the same memory instead of the
// allocator handing it back to the system and faulting it in again for every frame. What a
// thread keeps is bounded, whatever the number of sessions.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvane::proxy {

inline constexpr size_t kLargestFrameBuffer = 64 * 1024;
// The 64 KiB buffers a thread keeps: a session's whole write backlog in blocks, with the frame
// that may go over it (anytls_write_channel). Fewer, and every batch a writer fills up to the
// backlog takes one fresh from the allocator, which trims the heap again when it is given back.
inline constexpr size_t kKeptLargestFrameBuffers = 20;

// The size a buffer for `n` bytes (8 KiB < n <= 64 KiB) has.
size_t frame_buffer_size(size_t n);
// Not zero-filled.
std::unique_ptr<uint8_t[]> take_frame_buffer(size_t size);
void give_back_frame_buffer(size_t size, std::unique_ptr<uint8_t[]> buffer);
// Buffers this thread has had to allocate, none being kept: a steady transfer makes no more.
size_t fresh_frame_buffers();

}  // namespace korvane::proxy
