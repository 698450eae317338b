// The scratch arrays of a run as a list, and the one routine that takes
// them from an allocator.
//
// Each solver declares its arrays beside its workspace: a function that
// adds, in a fixed order, where each pointer goes, how many elements it
// needs and how large one is.  carve_scratch then takes the list's blocks
// from any zero-filling allocator in that order (the host's mxCalloc,
// std::calloc, or one buffer cut into aligned pieces) and points the
// workspace at them.  The order is part of a MEX call's contract: the host
// sees one mxCalloc per entry, in the list's order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kt {

// One array of a list: `count` elements of `size` bytes, whose address goes
// to *where (a T*, assigned through `assign` so that no pointer is punned).
struct ScratchEntry {
  void* where;
  void (*assign)(void* where, void* block);
  std::int64_t count;
  std::size_t size;
};

struct ScratchList {
  static constexpr int capacity = 16;
  ScratchEntry entries[capacity];
  int count = 0;
  void* blocks[capacity] = {};  // what carve_scratch took, entry by entry
  // An array was added beyond the capacity and not kept: such a list is
  // never carved, and its bytes are not counted.
  bool overflowed = false;
};

template <class T>
void assign_scratch_pointer(void* where, void* block) {
  *static_cast<T**>(where) = static_cast<T*>(block);
}

// Appends an array of `count` elements of T that carve_scratch points
// `where` at.  A list holds at most ScratchList::capacity arrays; one more
// marks the list overflowed instead of writing past its end.
template <class T>
void add_scratch(ScratchList& list, T*& where, std::int64_t count) {
  if (list.count == ScratchList::capacity) {
    list.overflowed = true;
    return;
  }
  list.entries[list.count++] = {&where, assign_scratch_pointer<T>, count, sizeof(T)};
}

// A zero-filling allocator as a few function pointers.  take returns count
// elements of size bytes, all zero, or null when it has none; release
// gives back a block that take returned (it may do nothing).
struct ScratchAllocator {
  void* context;
  void* (*take)(void* context, std::size_t count, std::size_t size);
  void (*release)(void* context, void* block);
};

// Takes every array of the list from `allocator`, in the list's order, and
// points the workspace at them; true when all were obtained.  A block that
// is not obtained (a null for a count above 0) stops the carving: the
// blocks already taken are released, in the order they were taken, and
// false is returned.  An overflowed list takes nothing and gives false.
bool carve_scratch(ScratchList& list, const ScratchAllocator& allocator);

// Releases the list's blocks in the order they were taken.
void release_scratch(ScratchList& list, const ScratchAllocator& allocator);

// std::calloc and std::free.
ScratchAllocator heap_allocator();

// Every block of a list at a multiple of this many bytes from the start of
// a buffer that is itself aligned so.
inline constexpr std::size_t scratch_alignment = 64;

// The bytes that a buffer must hold to give the list's arrays, each piece
// rounded up to scratch_alignment, into `bytes`; false when the total does
// not fit in std::size_t or the list overflowed.
bool scratch_bytes(const ScratchList& list, std::size_t& bytes);

// One zero-filled buffer of at least scratch_bytes(list) bytes, aligned to
// scratch_alignment (a numpy array, a vector), handed out piece by piece;
// release does nothing, so what a run leaves in it can be read afterwards.
struct ScratchBuffer {
  unsigned char* data;
  std::size_t bytes;
  std::size_t used = 0;
};
ScratchAllocator buffer_allocator(ScratchBuffer& buffer);

// The part of `bytes` bytes at `data` that starts at a multiple of
// scratch_alignment: a buffer of scratch_bytes + scratch_alignment - 1
// bytes from any allocator holds a list's arrays.
ScratchBuffer aligned_scratch_buffer(unsigned char* data, std::size_t bytes);

}  // namespace kt
