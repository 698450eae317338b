// The fold of the processes' scans: chunks grouped into processes in any
// way, empty ones among them, folded within each group and then group
// after group, give the single scans' value and index, bit for bit, on
// vectors full of ties and NaNs.
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/numeric_core.h"
#include "core/team/chunk_scans.h"

namespace {

using kt::ScanRecord;

// One chunk's record as the workers publish it; the gain scan runs on the
// same vector and carries the value of `other` at its index.
ScanRecord chunk_record(const std::vector<double>& v, const std::vector<double>& other,
                        std::int32_t begin, std::int32_t end) {
  ScanRecord out = kt::empty_record;
  if (begin >= end) return out;
  const kt::ChunkMin lo = kt::chunk_min(v.data(), begin, end, begin == 0);
  const kt::ChunkMax up = kt::chunk_max(v.data(), begin, end);
  out.lo_value = lo.value;
  out.lo_index = lo.index;
  out.up_value = up.value;
  out.up_index = up.index;
  out.up_has_nan = up.has_nan;
  if (lo.index >= 0) {
    out.gain_value = lo.value;
    out.gain_index = lo.index;
    out.gradient_at_gain = other[lo.index];
  }
  return out;
}

TEST(ScanFold, GroupsOfChunksGiveTheSingleScans) {
  std::mt19937 random(12);
  const double values[] = {-1.0, 0.0, 0.0, 1.0, 2.0, -0.0, NAN};
  for (int trial = 0; trial < 20000; ++trial) {
    const std::int32_t n = 1 + static_cast<std::int32_t>(random() % 40);
    std::vector<double> v(static_cast<std::size_t>(n)), other(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < n; ++k) {
      v[k] = values[random() % 7];
      other[k] = static_cast<double>(k) + 0.5;
    }
    // Cut points, repeated ones making empty chunks, then the chunks dealt
    // into groups of consecutive chunks.
    std::vector<std::int32_t> cuts = {0};
    while (cuts.back() < n && cuts.size() < 12)
      cuts.push_back(std::min<std::int32_t>(n, cuts.back() + static_cast<std::int32_t>(random() % 9)));
    cuts.push_back(n);
    ScanRecord all = kt::empty_record;
    ScanRecord group = kt::empty_record;
    ScanRecord flat = kt::empty_record;
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
      const ScanRecord chunk = chunk_record(v, other, cuts[c], cuts[c + 1]);
      kt::fold_record(flat, chunk);
      kt::fold_record(group, chunk);
      if (random() % 3 == 0) {
        kt::fold_record(all, group);
        group = kt::empty_record;
      }
    }
    kt::fold_record(all, group);

    std::int32_t lo_at = 0, up_at = 0;
    const double lo = kt::argmin_scan(v.data(), n, &lo_at);
    const double up = kt::argmax_scan(v.data(), n, &up_at);
    for (const ScanRecord* got : {&all, &flat}) {
      ASSERT_EQ(got->lo_index, lo_at) << trial;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got->lo_value), std::bit_cast<std::uint64_t>(lo)) << trial;
      ASSERT_EQ(got->up_index, up_at) << trial;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got->up_value), std::bit_cast<std::uint64_t>(up)) << trial;
      ASSERT_EQ(got->gain_index, lo_at) << trial;
      ASSERT_EQ(got->gradient_at_gain, other[lo_at]) << trial;
    }
  }
}

}  // namespace
