// The scratch list and its carving: the list's order reaches the allocator,
// a failure releases exactly what was taken, and a buffer cut into aligned
// pieces holds exactly scratch_bytes.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/problem/scratch.h"

namespace kt {
namespace {

// std::calloc that records each request and release, and refuses the
// request numbered fail_at (0 first; -1 none).
struct RecordingHeap {
  int fail_at = -1;
  std::vector<std::size_t> bytes_taken;  // count * size of each request
  std::vector<void*> taken, released;

  static void* take(void* context, std::size_t count, std::size_t size) {
    auto& heap = *static_cast<RecordingHeap*>(context);
    heap.bytes_taken.push_back(count * size);
    if (static_cast<int>(heap.bytes_taken.size()) - 1 == heap.fail_at) return nullptr;
    void* block = std::calloc(count == 0 ? 1 : count, size);
    heap.taken.push_back(block);
    return block;
  }
  static void release(void* context, void* block) {
    static_cast<RecordingHeap*>(context)->released.push_back(block);
    std::free(block);
  }
  ScratchAllocator allocator() { return {this, take, release}; }
};

struct ThreeArrays {
  double* values = nullptr;
  std::int32_t* cells = nullptr;
  double* more = nullptr;
  ScratchList list() {
    ScratchList list;
    add_scratch(list, values, 5);
    add_scratch(list, cells, 3);
    add_scratch(list, more, 0);
    return list;
  }
};

TEST(ScratchList, TakesTheArraysInTheListsOrderAndReleasesThemInThatOrder) {
  RecordingHeap heap;
  ThreeArrays work;
  ScratchList list = work.list();
  ASSERT_TRUE(carve_scratch(list, heap.allocator()));
  EXPECT_EQ(heap.bytes_taken, (std::vector<std::size_t>{5 * sizeof(double), 3 * sizeof(std::int32_t), 0}));
  EXPECT_EQ(static_cast<void*>(work.values), heap.taken[0]);
  EXPECT_EQ(static_cast<void*>(work.cells), heap.taken[1]);
  EXPECT_EQ(static_cast<void*>(work.more), heap.taken[2]);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(work.values[k], 0.0);
  release_scratch(list, heap.allocator());
  EXPECT_EQ(heap.released, heap.taken);
}

TEST(ScratchList, AFailedBlockReleasesWhatWasTakenAndStops) {
  for (int fail_at = 0; fail_at < 2; ++fail_at) {
    RecordingHeap heap;
    heap.fail_at = fail_at;
    ThreeArrays work;
    ScratchList list = work.list();
    EXPECT_FALSE(carve_scratch(list, heap.allocator())) << fail_at;
    EXPECT_EQ(heap.bytes_taken.size(), static_cast<std::size_t>(fail_at) + 1) << fail_at;
    EXPECT_EQ(heap.released, heap.taken) << fail_at;
    release_scratch(list, heap.allocator());  // a second release frees nothing twice
    EXPECT_EQ(heap.released, heap.taken) << fail_at;
  }
}

TEST(ScratchBuffer, HoldsExactlyScratchBytesInAlignedPieces) {
  ThreeArrays work;
  ScratchList list = work.list();
  std::size_t bytes = 0;
  ASSERT_TRUE(scratch_bytes(list, bytes));
  EXPECT_EQ(bytes, 2 * scratch_alignment);  // 40 and 12 bytes, each rounded up; 0 takes nothing

  std::vector<unsigned char> storage(bytes + scratch_alignment, 0);
  ScratchBuffer exact = aligned_scratch_buffer(storage.data(), storage.size());
  exact.bytes = bytes;
  ASSERT_TRUE(carve_scratch(list, buffer_allocator(exact)));
  for (const void* block : {static_cast<void*>(work.values), static_cast<void*>(work.cells),
                            static_cast<void*>(work.more)})
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % scratch_alignment, 0u);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(work.cells) - reinterpret_cast<unsigned char*>(work.values),
            static_cast<std::ptrdiff_t>(scratch_alignment));

  ScratchBuffer short_by_one = aligned_scratch_buffer(storage.data(), storage.size());
  short_by_one.bytes = bytes - 1;
  EXPECT_FALSE(carve_scratch(list, buffer_allocator(short_by_one)));
}

TEST(ScratchBuffer, RefusesSizesThatOverflow) {
  double* values = nullptr;
  ScratchList list;
  add_scratch(list, values, std::numeric_limits<std::int64_t>::max());
  std::size_t bytes = 0;
  EXPECT_FALSE(scratch_bytes(list, bytes));
  unsigned char storage[2 * scratch_alignment] = {};
  ScratchBuffer buffer = aligned_scratch_buffer(storage, sizeof storage);
  EXPECT_FALSE(carve_scratch(list, buffer_allocator(buffer)));
}

// One array beyond the capacity is not written past the list's end: the
// list is marked, takes nothing from the allocator and has no byte count.
TEST(ScratchList, AnArrayBeyondTheCapacityMarksTheListAndNothingIsTaken) {
  RecordingHeap heap;
  double* arrays[ScratchList::capacity + 1] = {};
  ScratchList list;
  for (double*& array : arrays) add_scratch(list, array, 2);
  EXPECT_TRUE(list.overflowed);
  EXPECT_EQ(list.count, ScratchList::capacity);
  EXPECT_FALSE(carve_scratch(list, heap.allocator()));
  EXPECT_TRUE(heap.bytes_taken.empty());
  std::size_t bytes = 1;
  EXPECT_FALSE(scratch_bytes(list, bytes));
}

}  // namespace
}  // namespace kt
