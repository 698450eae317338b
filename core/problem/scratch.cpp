/*
 * Gives each entry of a scratch list its block of memory, all or nothing, through an allocator
 * that is a pair of functions and a context. One allocator takes from the heap, the other cuts
 * pieces in list order from a buffer the caller provides. For the buffer, scratch_bytes adds up
 * the same rounded pieces beforehand, and aligned_scratch_buffer moves the start to an aligned
 * address.
 */
#include "core/problem/scratch.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace kt {

bool carve_scratch(ScratchList& list, const ScratchAllocator& allocator) {
  // Cleared before anything can fail, so that release_scratch, after a partial carve, frees only
  // blocks really taken.
  for (int k = 0; k < list.count; ++k) list.blocks[k] = nullptr;
  if (list.overflowed) return false;
  for (int k = 0; k < list.count; ++k) {
    const ScratchEntry& entry = list.entries[k];
    void* block =
        allocator.take(allocator.context, static_cast<std::size_t>(entry.count), entry.size);
    // A null block for a count of zero is no failure: calloc may return null there.
    if (block == nullptr && entry.count > 0) {
      release_scratch(list, allocator);
      return false;
    }
    list.blocks[k] = block;
    entry.assign(entry.where, block);
  }
  return true;
}

void release_scratch(ScratchList& list, const ScratchAllocator& allocator) {
  for (int k = 0; k < list.count; ++k) {
    if (list.blocks[k] != nullptr) allocator.release(allocator.context, list.blocks[k]);
    list.blocks[k] = nullptr;
  }
}

namespace {

void* heap_take(void*, std::size_t count, std::size_t size) { return std::calloc(count, size); }

void heap_release(void*, void* block) { std::free(block); }

// count * size rounded up to scratch_alignment, or false when it overflows.
bool aligned_piece(std::size_t count, std::size_t size, std::size_t& piece) {
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  if (size != 0 && count > most / size) return false;
  const std::size_t bytes = count * size;
  if (bytes > most - (scratch_alignment - 1)) return false;
  piece = (bytes + (scratch_alignment - 1)) / scratch_alignment * scratch_alignment;
  return true;
}

void* buffer_take(void* context, std::size_t count, std::size_t size) {
  auto& buffer = *static_cast<ScratchBuffer*>(context);
  std::size_t piece = 0;
  // Compared with what is left, since used + piece could wrap; used never passes bytes.
  if (!aligned_piece(count, size, piece) || piece > buffer.bytes - buffer.used) return nullptr;
  unsigned char* block = buffer.data + buffer.used;
  buffer.used += piece;
  return block;
}

// Pieces are not given back singly: used stays where it is.
void buffer_release(void*, void*) {}

}  // namespace

ScratchAllocator heap_allocator() { return {nullptr, heap_take, heap_release}; }

bool scratch_bytes(const ScratchList& list, std::size_t& bytes) {
  bytes = 0;
  if (list.overflowed) return false;
  for (int k = 0; k < list.count; ++k) {
    const ScratchEntry& entry = list.entries[k];
    std::size_t piece = 0;
    if (entry.count < 0 ||
        !aligned_piece(static_cast<std::size_t>(entry.count), entry.size, piece) ||
        piece > std::numeric_limits<std::size_t>::max() - bytes)
      return false;
    bytes += piece;
  }
  return true;
}

ScratchAllocator buffer_allocator(ScratchBuffer& buffer) {
  return {&buffer, buffer_take, buffer_release};
}

ScratchBuffer aligned_scratch_buffer(unsigned char* data, std::size_t bytes) {
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  // With an alignment of 64, address 100 skips 64 - 36 = 28 bytes; the outer remainder turns 64
  // into 0 for an aligned address.
  const std::size_t skip = (scratch_alignment - address % scratch_alignment) % scratch_alignment;
  if (skip > bytes) return {data, 0};
  return {data + skip, bytes - skip};
}

}  // namespace kt
