// The numerical core: scans, dot products, kernel values and the column cache.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/numeric_core.h"
#include "core/pair/column_cache.h"

namespace kt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One input vector with the value and position its scan must report; a NaN in expected selects the
// is-NaN check, because NaN never equals itself.
struct ScanCase {
  std::vector<double> v;
  double expected;  // NaN compares as "is NaN"
  std::int32_t index;
};

void expect_scan(double (*scan)(const double*, std::int32_t, std::int32_t*), const ScanCase& c) {
  // Starts at -7, which is no valid position, so a scan that returns without writing the index
  // fails the last check.
  std::int32_t index = -7;
  const double value = scan(c.v.data(), static_cast<std::int32_t>(c.v.size()), &index);
  if (std::isnan(c.expected))
    EXPECT_TRUE(std::isnan(value));
  else
    EXPECT_EQ(value, c.expected);
  EXPECT_EQ(index, c.index);
}

TEST(Scans, ArgminKeepsEarliestAndSkipsLaterNaN) {
  // A leading NaN stays the result because no later element displaces it, while a later NaN is
  // passed over: {1, nan, 0} still reaches the 0 at index 2.
  const ScanCase cases[] = {
      {{3, 1, 1}, 1, 1},        {{4}, 4, 0},           {{nan, -4, 2}, nan, 0},
      {{1, nan, 0}, 0, 2},      {{-0.0, 0.0}, -0.0, 0}, {{2, 2, 2}, 2, 0},
  };
  for (const ScanCase& c : cases) expect_scan(argmin_scan, c);
}

TEST(Scans, ArgmaxTakesNaNAndTheElementAfterIt) {
  // A NaN displaces the current maximum and is itself displaced by whatever follows. In {1, 7,
  // nan, 2, 3} the 7 is lost at the NaN, the 2 replaces the NaN and the 3 beats the 2, giving 3 at
  // index 4.
  const ScanCase cases[] = {
      {{2, 5, 5}, 5, 1},          {{4}, 4, 0},         {{1, 7, nan, 2, 3}, 3, 4},
      {{1, 7, nan}, nan, 2},      {{nan, 2, 5}, 5, 2}, {{nan, 5, 2}, 5, 1},
  };
  for (const ScanCase& c : cases) expect_scan(argmax_scan, c);
}

TEST(Kernel, DotProductAndKernelAreExactlySymmetric) {
  // Coordinates whose products round differently in each position.
  const std::vector<double> X = {0.1, 0.7, -1.3, 2.9, 0.3, 1e-3, -0.77, 5.5, 1.0 / 3, 0.2};
  const std::int32_t d = 5, n = 2;
  std::vector<double> sq(n);
  compute_sq_norms(X.data(), d, n, sq.data());
  // Exact equality, with no tolerance: swapping the two patterns may not change even the last bit.
  EXPECT_EQ(pattern_dot(0, 1, d, X.data()), pattern_dot(1, 0, d, X.data()));
  EXPECT_EQ(gaussian_kernel(0.37, 0, 1, d, X.data(), sq.data()),
            gaussian_kernel(0.37, 1, 0, d, X.data(), sq.data()));
  // With zero coordinates the dot product is an empty sum.
  EXPECT_EQ(pattern_dot(0, 0, 0, X.data()), 0.0);
}

TEST(Kernel, ValuesAtTheLimits) {
  // Patterns 0 and 1 coincide, 2 is elsewhere, 3 has an overflowing norm.
  const std::vector<double> X = {0.25, -1.5, 0.25, -1.5, 3.0, 4.0, 1e200, 0.0};
  const std::int32_t d = 2, n = 4;
  std::vector<double> sq(n);
  compute_sq_norms(X.data(), d, n, sq.data());
  // 1e200 squared is beyond the largest double, so the norm becomes infinite; the NaN expectations
  // for pattern 3 rest on this, hence the ASSERT.
  ASSERT_EQ(sq[3], inf);
  auto K = [&](double scale, std::int32_t i, std::int32_t j) {
    return gaussian_kernel(scale, i, j, d, X.data(), sq.data());
  };
  EXPECT_EQ(K(0.8, 0, 0), 1.0);
  EXPECT_EQ(K(0.8, 0, 1), 1.0);  // identical coordinates, distinct patterns
  EXPECT_EQ(K(0.0, 0, 2), 1.0);  // a zero scale makes every value 1
  // The squared distance is 2.3125 + 25 + 10.5 = 37.8125, so the product is about 3.8e301, still
  // finite.
  EXPECT_EQ(K(1e300, 0, 2), 0.0);  // a huge finite product gives 0, not NaN
  // Infinity times the zero distance is NaN, and on the next line an infinite product must also
  // give NaN, unlike the huge finite one above.
  EXPECT_TRUE(std::isnan(K(inf, 0, 0)));
  EXPECT_TRUE(std::isnan(K(inf, 0, 2)));
  EXPECT_TRUE(std::isnan(K(0.8, 0, 3)));
  // Norms and dot product are all infinite here, so the distance is inf - inf.
  EXPECT_TRUE(std::isnan(K(0.8, 3, 3)));
  EXPECT_TRUE(std::isnan(K(nan, 0, 2)));
}

TEST(Kernel, NearlyIdenticalPatternsMayGiveAValueAboveOne) {
  // dist can round below 0; the kernel then exceeds 1 instead of failing.
  const std::vector<double> X = {0.1, 0.2, 0.3, 0.1 + 0x1p-55, 0.2, 0.3 - 0x1p-54};
  std::vector<double> sq(2);
  compute_sq_norms(X.data(), 3, 2, sq.data());
  const double dot = pattern_dot(0, 1, 3, X.data());
  const double dist = (sq[0] + sq[1]) - (dot + dot);
  // The scale of 1e10 magnifies a rounding residue near 2^-54 to roughly 5e-7, enough to move the
  // kernel visibly away from 1.
  const double k = gaussian_kernel(1e10, 0, 1, 3, X.data(), sq.data());
  if (dist < 0) {
    EXPECT_GT(k, 1.0);
  } else {
    EXPECT_LE(k, 1.0);
  }
  EXPECT_FALSE(std::isnan(k));
}

// Four one-dimensional patterns with a cache over them. The vectors own the storage, and cache and
// data only point into it, so the vectors must not be resized after construction.
struct CacheFixture {
  std::vector<double> X = {0.0, 1.0, 2.0, 5.0};
  std::int32_t n = 4;
  std::vector<double> sq = std::vector<double>(4);
  std::vector<double> columns;
  std::vector<std::int32_t> slot_of_pattern = std::vector<std::int32_t>(4, 0);
  std::vector<std::int32_t> pattern_of_slot;
  ColumnCache cache{};
  KernelData data{};

  // The fill values are deliberate: -1.0 cannot be a kernel value, so unwritten entries stand out,
  // and 9 is a stale slot entry that reset_cache has to clear.
  explicit CacheFixture(std::int32_t slots) : columns(slots * 4, -1.0), pattern_of_slot(slots, 9) {
    compute_sq_norms(X.data(), 1, n, sq.data());
    cache = {slots, columns.data(), slot_of_pattern.data(), pattern_of_slot.data()};
    data = {X.data(), 1, n, 0.5, sq.data()};
    reset_cache(cache, n);
  }
};

TEST(ColumnCache, FillWritesTheRegularisedColumnAndLeavesTheMaps) {
  CacheFixture f(2);
  // Zero marks an empty slot, since the maps store positions plus one.
  EXPECT_EQ(f.pattern_of_slot, (std::vector<std::int32_t>{0, 0}));
  fill_slot(f.cache, f.data, 0.25, 1, 2);
  const double* column = slot_column(f.cache, 1, f.n);
  for (std::int32_t i = 0; i < f.n; ++i) {
    const double k = gaussian_kernel(f.data, i, 2);
    // The ridge is added on the diagonal entry only, here row 2 of column 2.
    EXPECT_EQ(column[i], i == 2 ? 0.25 + k : k) << i;
  }
  EXPECT_EQ(column[2], 1.25);
  EXPECT_EQ(cached_slot(f.cache, 2), no_slot);
  EXPECT_EQ(slot_column(f.cache, 0, f.n)[0], -1.0);  // other slot untouched
}

TEST(ColumnCache, BindEvictsTheSlotsPreviousPattern) {
  CacheFixture f(2);
  fill_slot(f.cache, f.data, 1.0, 0, 3);
  bind_slot(f.cache, 0, 3);
  fill_slot(f.cache, f.data, 1.0, 1, 1);
  bind_slot(f.cache, 1, 1);
  EXPECT_EQ(cached_slot(f.cache, 3), 0);
  EXPECT_EQ(cached_slot(f.cache, 1), 1);

  // Slot 0 now contains column 2 while the maps still name pattern 3, so a caller has to bind
  // before it looks anything up.
  fill_slot(f.cache, f.data, 1.0, 0, 2);
  EXPECT_EQ(cached_slot(f.cache, 3), 0);  // the maps change only at the bind
  bind_slot(f.cache, 0, 2);
  EXPECT_EQ(cached_slot(f.cache, 3), no_slot);
  EXPECT_EQ(cached_slot(f.cache, 2), 0);
  EXPECT_EQ(cached_slot(f.cache, 1), 1);
  // Both maps are one-based: pattern 1 is in slot 1 (stored as 2), pattern 2 in slot 0 (stored as
  // 1), and 0 means not cached.
  EXPECT_EQ(f.slot_of_pattern, (std::vector<std::int32_t>{0, 2, 1, 0}));
  EXPECT_EQ(f.pattern_of_slot, (std::vector<std::int32_t>{3, 2}));
  EXPECT_EQ(slot_column(f.cache, 0, f.n)[2], 2.0);  // K(2,2) + ridge
}

TEST(ColumnCache, OneSlotHoldsAtMostOneColumn) {
  CacheFixture f(1);
  // The repeated 2 rebinds a pattern to the slot it already occupies, which must not evict it.
  for (std::int32_t j : {0, 2, 2, 1}) {
    fill_slot(f.cache, f.data, 1.0, 0, j);
    bind_slot(f.cache, 0, j);
    std::int32_t held = 0;
    for (std::int32_t p = 0; p < f.n; ++p) held += cached_slot(f.cache, p) != no_slot;
    EXPECT_EQ(held, 1);
    EXPECT_EQ(cached_slot(f.cache, j), 0);
  }
}

}  // namespace
}  // namespace kt
