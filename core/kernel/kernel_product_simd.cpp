// The vector code of the kernel products (kernel_product_simd.h), compiled
// once for every SIMD target after the preamble
// core/kernel/simd_per_target.h (each copy in its own namespace
// kt::N_<TARGET>), and its target-free entry points, which take the target
// through the one dispatch table (core/kernel/simd_dispatch.h).
//
// A tile holds up to kVectors vectors of rows, lane l of vector u row
// first + u*N + l, and does for each of them, in this order:
//
//   for j = 0 .. n-1 ascending:
//     dot = +0.0;  dot = dot + x_i[k] * x_j[k] for k = 0 .. d-1 ascending
//     s = sq_norms[j] + sq_norms[i];  dist = s - (dot + dot)
//     K = kernel_exp(dist * kernel_scale)   (the exact vector exponential)
//     H = K, or ridge + K when j == i
//     sum_r = sum_r + x_r[j] * H            for every side r (from +0.0)
//   (the values of a block of columns formed first, then the sums over it)
//
// which is gaussian_kernel(i, j) (products and sums of two operands
// commute bit for bit).  The columns go in blocks of kJBlock, the features
// of a block in blocks of kKBlock, as kernel_predict's tiles do: the tile's
// features are gathered once per block of features and the block's
// columns' patterns read from cache; each dot product still adds its
// products in ascending k, and each sum its terms in ascending j.  Lanes
// past the last row of a range repeat that row; their sums are dropped.
//
// The tile keeps the sums of up to kernel_product_tile_sides sides, in
// registers four sides at a time across each block of columns; a pass of
// more sides takes them in groups of that many.  A stored tile's values are
// kept, block of columns after block, in the layout that the sums read, so
// that a product from the store does the sums' very operations on the very
// values.  A block's values lie in the tile's own aligned array or in the
// caller's store, which may come from a host's allocator with no more than
// malloc's alignment: they are read and written with unaligned loads and
// stores (the same values, so the same bits).
//
// Only additions, subtractions and multiplications, each rounded on its own
// (-ffp-contract=off, no MulAdd).

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/kernel/kernel_product_simd.cpp"
#include "core/kernel/simd_per_target.h"  // IWYU pragma: keep
// clang-format on

#include "core/kernel/kernel_product_simd.h"

#include <cstddef>
#include <cstdint>

#include "core/kernel/kernel_simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {

namespace {

constexpr int kVectors = 4;           // vectors of rows per tile
constexpr std::int64_t kJBlock = 32;  // columns per block
constexpr std::int64_t kKBlock = 16;  // features per block

// Where a tile's sums go: side r's entry of row i at ptrs[r][i], or at
// base[r * stride + i] when ptrs is null.
struct TileOutputs {
  double* const* ptrs;
  double* base;
  std::int64_t stride;
  double* side(int r) const { return ptrs != nullptr ? ptrs[r] : base + r * stride; }
};

// The transposed terms of a block of jc columns whose values lie at
// values[jj * stride + p] (row first + p, column jj of the block), sides
// r0 .. r1-1: col_acc[r * side_stride + offset + jj] + x_r[first] *
// value(0, jj) + .. in ascending p, eight columns side by side for eight
// independent chains.
HWY_INLINE void AddColumnTerms(const KernelProductPass& pass, int r0, int r1, const double* values,
                               std::int64_t stride, std::int64_t first, std::int64_t count,
                               std::int64_t offset, std::int64_t jc, double* col_acc,
                               std::int64_t side_stride) {
  constexpr std::int64_t kGroup = 8;
  for (int r = r0; r < r1; ++r) {
    const double* xr = pass.x[r] + first;
    double* acc = col_acc + r * side_stride + offset;
    std::int64_t jj = 0;
    for (; jj + kGroup <= jc; jj += kGroup) {
      double c[kGroup];
      for (std::int64_t q = 0; q < kGroup; ++q) c[q] = acc[jj + q];
      for (std::int64_t p = 0; p < count; ++p)
        for (std::int64_t q = 0; q < kGroup; ++q)
          c[q] = c[q] + xr[p] * values[(jj + q) * stride + p];
      for (std::int64_t q = 0; q < kGroup; ++q) acc[jj + q] = c[q];
    }
    for (; jj < jc; ++jj) {
      double c = acc[jj];
      for (std::int64_t p = 0; p < count; ++p) c = c + xr[p] * values[jj * stride + p];
      acc[jj] = c;
    }
  }
}

// The sums of G sides (x[0 .. G-1]) over the jc columns j0 .. j0+jc-1 whose
// values of H lie at values[jj * U * N + u * N + l]: sums[g * U * N + u * N
// + l] + x_g[j0] * value(0) + .., in ascending columns, held in registers
// across the block.
template <int U, int G>
HWY_INLINE void AccumulateSides(const double* const* x, const double* values, std::int64_t j0,
                                std::int64_t jc, double* sums) {
  const D d;
  const std::int64_t N = static_cast<std::int64_t>(hn::Lanes(d));
  V s[G][U];
  for (int g = 0; g < G; ++g)
    for (int u = 0; u < U; ++u) s[g][u] = hn::Load(d, sums + (g * U + u) * N);
  for (std::int64_t jj = 0; jj < jc; ++jj) {
    const double* vj = values + jj * U * N;
    for (int g = 0; g < G; ++g) {
      const V x_j = hn::Set(d, x[g][j0 + jj]);
      for (int u = 0; u < U; ++u)
        s[g][u] = hn::Add(s[g][u], hn::Mul(x_j, hn::LoadU(d, vj + u * N)));
    }
  }
  for (int g = 0; g < G; ++g)
    for (int u = 0; u < U; ++u) hn::Store(s[g][u], d, sums + (g * U + u) * N);
}

// The values of H for the tile's rows against the jc columns j0 ..
// j0+jc-1 into values[jj * U * N + u * N + l] (row first + u*N + l, column
// j0 + jj): the dot products, the distance and the exponential, the ridge
// on the diagonal.  xt and xt_from carry the tile's gathered features from
// one block of columns to the next.
template <int U>
HWY_INLINE void compute_values(const KernelProductPass& pass, std::int64_t first,
                               std::int64_t count, std::int64_t j0, std::int64_t jc,
                               const VI* offsets, const V* sq_i, V scale, V (*xt)[U],
                               std::int64_t& xt_from, double* values) {
  const D d;
  const std::int64_t N = static_cast<std::int64_t>(hn::Lanes(d));
  const KernelData& data = pass.data;
  const std::int64_t dd = data.d > 0 ? data.d : 0;
  double* dots = values;
  for (std::int64_t q = 0; q < jc * U; ++q) hn::StoreU(hn::Zero(d), d, dots + q * N);
  for (std::int64_t k0 = 0; k0 < dd; k0 += kKBlock) {
    const std::int64_t kc = dd - k0 < kKBlock ? dd - k0 : kKBlock;
    if (xt_from != k0) {
      for (std::int64_t kk = 0; kk < kc; ++kk)
        for (int u = 0; u < U; ++u) xt[kk][u] = hn::GatherIndex(d, data.X + k0 + kk, offsets[u]);
      xt_from = k0;
    }
    for (std::int64_t jj = 0; jj < jc; ++jj) {
      const double* xj = data.X + (j0 + jj) * dd + k0;
      double* dj = dots + jj * U * N;
      V acc[U];
      for (int u = 0; u < U; ++u) acc[u] = hn::LoadU(d, dj + u * N);
      for (std::int64_t kk = 0; kk < kc; ++kk) {
        const V xk = hn::Set(d, xj[kk]);
        for (int u = 0; u < U; ++u) acc[u] = hn::Add(acc[u], hn::Mul(xt[kk][u], xk));
      }
      for (int u = 0; u < U; ++u) hn::StoreU(acc[u], d, dj + u * N);
    }
  }

  for (std::int64_t jj = 0; jj < jc; ++jj) {
    const std::int64_t j = j0 + jj;
    double* dj = dots + jj * U * N;  // the dot products in, the values of H out
    const V sq_j = hn::Set(d, data.sq_norms[j]);
    V a[U];
    for (int u = 0; u < U; ++u) {
      const V dot = hn::LoadU(d, dj + u * N);
      const V s = hn::Add(sq_j, sq_i[u]);
      const V dist = hn::Sub(s, hn::Add(dot, dot));
      a[u] = hn::Mul(dist, scale);
    }
    kernel_exp_store<U>(d, a, dj);
    // The diagonal entry H(j, j) = ridge + K(j, j), in the lane of row j.
    if (j >= first && j < first + count) dj[j - first] = pass.ridge + dj[j - first];
  }
}

constexpr int kSideGroup = 4;  // sides whose sums a block keeps in registers

// A store's rows are rounded up to kStoreLanes (kernel_product_stored_doubles).
static_assert(kStoreLanes % static_cast<std::int64_t>(kMaxLanes) == 0,
              "a store's rounding must hold every target's tiles");

// Rows first .. first+count-1 (1 <= count <= U * lanes) against the
// columns c0 .. c1-1 for the sides r0 .. r1-1 (at most
// kernel_product_tile_sides of them): out.side(r)[first + p] = the sum over
// those columns for p = 0 .. count-1; with col_acc, also the transposed
// terms of every column (AddColumnTerms).
template <int U>
HWY_INLINE void product_tile(const KernelProductPass& pass, int r0, int r1, std::int64_t first,
                             std::int64_t count, std::int64_t c0, std::int64_t c1,
                             const TileOutputs& out, double* col_acc, std::int64_t side_stride,
                             double*& stored, bool fill) {
  const D d;
  const DI di;
  const std::int64_t N = static_cast<std::int64_t>(hn::Lanes(d));
  const KernelData& data = pass.data;
  const std::int64_t dd = data.d > 0 ? data.d : 0;
  const int sides = r1 - r0;

  // Lane l of vector u holds row first + min(u*N + l, count - 1).
  VI offsets[U];
  V sq_i[U];
  {
    HWY_ALIGN std::int64_t off[kMaxLanes];
    HWY_ALIGN double sq[kMaxLanes];
    for (int u = 0; u < U; ++u) {
      for (std::int64_t l = 0; l < N; ++l) {
        const std::int64_t p = u * N + l < count ? u * N + l : count - 1;
        off[l] = (first + p) * dd;
        sq[l] = data.sq_norms[first + p];
      }
      offsets[u] = hn::Load(di, off);
      sq_i[u] = hn::Load(d, sq);
    }
  }

  const V scale = hn::Set(d, data.kernel_scale);
  HWY_ALIGN double sums[kernel_product_tile_sides * U * kMaxLanes];
  for (std::int64_t q = 0; q < sides * U; ++q) hn::Store(hn::Zero(d), d, sums + q * N);

  HWY_ALIGN double dots[kJBlock * U * kMaxLanes];
  V xt[kKBlock][U];           // features k0 .. k0+kc-1 of the tile's rows
  std::int64_t xt_from = -1;  // the k0 that xt holds

  for (std::int64_t j0 = c0; j0 < c1; j0 += kJBlock) {
    const std::int64_t jc = c1 - j0 < kJBlock ? c1 - j0 : kJBlock;
    // The block's values: computed into dots, or into the store when
    // filling it, or read from the store.
    double* values = stored != nullptr ? stored : dots;
    if (stored != nullptr) stored += jc * U * N;
    if (stored == nullptr || fill) {
      compute_values<U>(pass, first, count, j0, jc, offsets, sq_i, scale, xt, xt_from, values);
    }

    for (int g = 0; g < sides; g += kSideGroup) {
      const double* const* xg = pass.x + r0 + g;
      double* sg = sums + g * U * N;
      switch (sides - g < kSideGroup ? sides - g : kSideGroup) {
        case 1:
          AccumulateSides<U, 1>(xg, values, j0, jc, sg);
          break;
        case 2:
          AccumulateSides<U, 2>(xg, values, j0, jc, sg);
          break;
        case 3:
          AccumulateSides<U, 3>(xg, values, j0, jc, sg);
          break;
        default:
          AccumulateSides<U, kSideGroup>(xg, values, j0, jc, sg);
          break;
      }
    }
    if (col_acc != nullptr)
      AddColumnTerms(pass, r0, r1, values, U * N, first, count, j0 - c0, jc, col_acc, side_stride);
  }

  for (int g = 0; g < sides; ++g) {
    double* o = out.side(r0 + g);
    const double* sg = sums + g * U * N;
    for (std::int64_t p = 0; p < count; ++p) o[first + p] = sg[p];
  }
}

// Rows first .. first+count-1 against columns c0 .. c1-1, tile after tile
// in ascending rows (so that col_acc's terms come in ascending order), the
// sides in groups of kernel_product_tile_sides.  With a store, its values
// are computed and kept (fill) or read (not fill), tile after tile; a
// second group of sides reads what the first kept.
HWY_INLINE void product_rows(const KernelProductPass& pass, std::int64_t first, std::int64_t count,
                             std::int64_t c0, std::int64_t c1, const TileOutputs& out,
                             double* col_acc, std::int64_t side_stride, double* store, bool fill) {
  const std::int64_t N = static_cast<std::int64_t>(hn::Lanes(D()));
  const std::int64_t tile = kVectors * N;
  const std::int64_t end = first + count;
  for (int r0 = 0; r0 < pass.sides; r0 += kernel_product_tile_sides) {
    const int r1 =
        pass.sides - r0 < kernel_product_tile_sides ? pass.sides : r0 + kernel_product_tile_sides;
    double* stored = store;
    const bool fill_now = fill && r0 == 0;
    std::int64_t i = first;
    for (; i + tile <= end; i += tile)
      product_tile<kVectors>(pass, r0, r1, i, tile, c0, c1, out, col_acc, side_stride, stored,
                             fill_now);
    const std::int64_t rest = end - i;
    if (rest <= 0) continue;
    // The last, partial tile: as few vectors as hold it.
    switch ((rest + N - 1) / N) {
      case 1:
        product_tile<1>(pass, r0, r1, i, rest, c0, c1, out, col_acc, side_stride, stored, fill_now);
        break;
      case 2:
        product_tile<2>(pass, r0, r1, i, rest, c0, c1, out, col_acc, side_stride, stored, fill_now);
        break;
      case 3:
        product_tile<3>(pass, r0, r1, i, rest, c0, c1, out, col_acc, side_stride, stored, fill_now);
        break;
      default:
        product_tile<kVectors>(pass, r0, r1, i, rest, c0, c1, out, col_acc, side_stride, stored,
                               fill_now);
        break;
    }
  }
}

}  // namespace

void kernel_product_rows_target(const KernelProductPass& pass, std::int32_t first,
                                std::int32_t count) {
  product_rows(pass, first, count, 0, pass.data.n, {pass.out, nullptr, 0}, nullptr, 0, nullptr,
               false);
}

void kernel_product_block_target(const KernelProductPass& pass, std::int32_t first,
                                 std::int32_t count, std::int32_t c0, std::int32_t c1,
                                 double* row_out, double* col_acc, std::int64_t side_stride,
                                 double* store, bool fill) {
  product_rows(pass, first, count, c0, c1, {nullptr, row_out, side_stride}, col_acc, side_stride,
               store, fill);
}

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kt {

void kernel_product_rows(const KernelProductPass& pass, std::int32_t first, std::int32_t count) {
  if (count <= 0) return;
  simd::target_code(pass.data.simd_target).kernel_product_rows(pass, first, count);
}

void kernel_product_block(const KernelProductPass& pass, std::int32_t first, std::int32_t count,
                          std::int32_t c0, std::int32_t c1, double* row_out, double* col_acc,
                          std::int64_t side_stride, double* store, bool fill) {
  simd::target_code(pass.data.simd_target)
      .kernel_product_block(pass, first, count, c0, c1, row_out, col_acc, side_stride, store, fill);
}

std::int64_t kernel_product_stored_doubles(std::int32_t rows, std::int32_t cols) {
  // Every target's lanes divide kStoreLanes (checked with each target's code).
  return (static_cast<std::int64_t>(rows) + kStoreLanes - 1) / kStoreLanes * kStoreLanes * cols;
}

}  // namespace kt

#endif  // HWY_ONCE
