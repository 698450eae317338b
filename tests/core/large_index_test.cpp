// Flat positions past 2^31: n*d and slot_count*n may exceed the 32-bit
// range.  The arrays are reserved, not committed, so only the pages that the
// test touches take memory.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/numeric_core.h"
#include "core/pair/column_cache.h"

namespace kt {
namespace {

// An untouched, zero-filled reservation of `count` doubles.
struct Reservation {
  // Stays null when the reservation fails, which the tests check in order to skip.
  double* data = nullptr;
  std::size_t bytes = 0;
  explicit Reservation(std::size_t count) : bytes(count * sizeof(double)) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    // mmap reports failure with MAP_FAILED rather than a null pointer, so it is translated here.
    if (p != MAP_FAILED) data = static_cast<double*>(p);
  }
  ~Reservation() {
    if (data != nullptr) munmap(data, bytes);
  }
};

TEST(LargeIndex, PatternsPastTwoToThe31stCoordinate) {
  const std::int32_t d = 1 << 16;
  const std::int32_t n = (1 << 15) + 1;  // pattern n-1 starts at 2^31
  // Both factors are widened before multiplying: 2^31 + 2^16 doubles, about 16 GiB of address
  // space, does not fit 32 bits.
  Reservation X(static_cast<std::size_t>(d) * static_cast<std::size_t>(n));
  if (X.data == nullptr) GTEST_SKIP() << "cannot reserve the address space";
  // The shift is done in 64 bits because 2^31 is one more than the largest int32.
  double* last = X.data + (std::int64_t{1} << 31);
  for (std::int32_t k = 0; k < 4; ++k) {
    X.data[k] = 1.0 + k;
    last[k] = 2.0;
  }
  // The coordinates not set here read as zero, so only the first four contribute: 20 in this
  // product and 4 * 4 = 16 in the next.
  EXPECT_EQ(pattern_dot(n - 1, 0, d, X.data), 2.0 * (1 + 2 + 3 + 4));
  EXPECT_EQ(pattern_dot(n - 1, n - 1, d, X.data), 16.0);
}

TEST(LargeIndex, SlotsPastTwoToThe31stEntry) {
  const std::int32_t n = 1 << 16;
  const std::int32_t slots = (1 << 15) + 1;  // slot slots-1 starts at 2^31
  Reservation columns(static_cast<std::size_t>(slots) * static_cast<std::size_t>(n));
  if (columns.data == nullptr) GTEST_SKIP() << "cannot reserve the address space";
  std::vector<double> X(static_cast<std::size_t>(n)), sq(static_cast<std::size_t>(n));
  // Multiples of 2^-10 are exact in a double and spread the patterns from 0 to just under 64.
  for (std::int32_t i = 0; i < n; ++i) X[static_cast<std::size_t>(i)] = i * 0x1p-10;
  compute_sq_norms(X.data(), 1, n, sq.data());
  // Zero-initialised maps already describe an empty cache, so no reset is needed.
  std::vector<std::int32_t> slot_of_pattern(static_cast<std::size_t>(n)),
      pattern_of_slot(static_cast<std::size_t>(slots));
  ColumnCache cache{slots, columns.data, slot_of_pattern.data(), pattern_of_slot.data()};
  const KernelData data{X.data(), 1, n, 0.5, sq.data()};

  // Slot 2^15 times 2^16 rows puts the column's first entry at exactly 2^31; only this column is
  // written.
  fill_slot(cache, data, 0.25, slots - 1, 7);
  bind_slot(cache, slots - 1, 7);
  const double* column = columns.data + (std::int64_t{1} << 31);
  EXPECT_EQ(slot_column(cache, cached_slot(cache, 7), n), column);
  // K(7,7) is 1 and the ridge adds 0.25.
  EXPECT_EQ(column[7], 1.25);
  // Row 7 is left out because it carries the ridge; the others must equal the plain kernel value,
  // including the last row of the column.
  for (std::int32_t i : {0, 1, 100, n - 1}) EXPECT_EQ(column[i], gaussian_kernel(data, i, 7)) << i;
}

}  // namespace
}  // namespace kt
