// The products of kernel_product.h: the per-target vector code of one tile
// of rows, compiled once for every SIMD target after the preamble
// core/kernel/simd_per_target.h (each copy in its own namespace
// kt::N_<TARGET>), then the target-free driver, its dispatch table and the
// plain reference.
//
// A tile holds up to kVectors vectors of rows, lane l of vector u row
// first + u*N + l, and does for each of them what the reference does, in
// its order:
//
//   for j = 0 .. n-1 ascending:
//     dot = +0.0;  dot = dot + x_i[k] * x_j[k] for k = 0 .. d-1 ascending
//     s = sq_norms[j] + sq_norms[i];  dist = s - (dot + dot)
//     K = kernel_exp(dist * kernel_scale)   (the exact vector exponential)
//     H = K, or ridge + K when j == i
//     sum_r = sum_r + x_r[j] * H            for every side r (from +0.0)
//
// which is gaussian_kernel(i, j) (products and sums of two operands
// commute bit for bit).  The columns go in blocks of kJBlock, the features
// of a block in blocks of kKBlock, as kernel_predict's tiles do: the tile's
// features are gathered once per block of features and the block's
// columns' patterns read from cache; each dot product still adds its
// products in ascending k, and each sum its terms in ascending j.  Lanes
// past the last row of a range repeat that row; their sums are dropped.
//
// Only additions, subtractions and multiplications, each rounded on its own
// (-ffp-contract=off, no MulAdd).

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "trainers/pcg_fit/kernel_product.cpp"
#include "core/kernel/simd_per_target.h"  // IWYU pragma: keep
// clang-format on

#include <cstddef>
#include <cstdint>

#include "core/kernel/kernel_simd-inl.h"
#include "trainers/pcg_fit/kernel_product.h"

#ifndef KT_KERNEL_PRODUCT_ENTRY_DECLARATIONS
#define KT_KERNEL_PRODUCT_ENTRY_DECLARATIONS                                               \
  void product_rows_target(const ::kt::KernelProductPass& pass, std::int32_t first,        \
                           std::int32_t count);                                            \
  void product_block_target(const ::kt::KernelProductPass& pass, std::int32_t first,       \
                            std::int32_t count, std::int32_t c0, std::int32_t c1,          \
                            double* const* row_out, double* const* col_acc);
#endif

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {

KT_KERNEL_PRODUCT_ENTRY_DECLARATIONS

namespace {

constexpr int kVectors = 4;           // vectors of rows per tile
constexpr std::int64_t kJBlock = 32;  // columns per block
constexpr std::int64_t kKBlock = 16;  // features per block

// The transposed terms of a block of jc columns whose values lie at
// values[jj * stride + p] (row first + p, column jj of the block):
// col_acc[r][offset + jj] + x_r[first] * value(0, jj) + .. in ascending p,
// eight columns side by side for eight independent chains.
template <int R>
HWY_INLINE void AddColumnTerms(const KernelProductPass& pass, const double* values, std::int64_t stride,
                               std::int64_t first, std::int64_t count, std::int64_t offset,
                               std::int64_t jc, double* const* col_acc) {
  constexpr std::int64_t kGroup = 8;
  for (int r = 0; r < R; ++r) {
    const double* xr = pass.x[r] + first;
    double* acc = col_acc[r] + offset;
    std::int64_t jj = 0;
    for (; jj + kGroup <= jc; jj += kGroup) {
      double c[kGroup];
      for (std::int64_t q = 0; q < kGroup; ++q) c[q] = acc[jj + q];
      for (std::int64_t p = 0; p < count; ++p)
        for (std::int64_t q = 0; q < kGroup; ++q) c[q] = c[q] + xr[p] * values[(jj + q) * stride + p];
      for (std::int64_t q = 0; q < kGroup; ++q) acc[jj + q] = c[q];
    }
    for (; jj < jc; ++jj) {
      double c = acc[jj];
      for (std::int64_t p = 0; p < count; ++p) c = c + xr[p] * values[jj * stride + p];
      acc[jj] = c;
    }
  }
}

// row_out[r][first + p] = the sum over the columns c0 .. c1-1 for p = 0 ..
// count-1, 1 <= count <= U * lanes, R sides; with col_acc, also
// col_acc[r][j - c0] += x_r[first] K(first, j) + .. + x_r[first+count-1]
// K(first+count-1, j), those terms in ascending order, for every column j.
template <int U, int R>
HWY_INLINE void product_tile(const KernelProductPass& pass, std::int64_t first, std::int64_t count,
                             std::int64_t c0, std::int64_t c1, double* const* row_out,
                             double* const* col_acc) {
  const D d;
  const DI di;
  const std::int64_t N = static_cast<std::int64_t>(hn::Lanes(d));
  const KernelData& data = pass.data;
  const std::int64_t dd = data.d > 0 ? data.d : 0;
  const std::int64_t n = data.n;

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
  V sum[R][U];
  for (int r = 0; r < R; ++r)
    for (int u = 0; u < U; ++u) sum[r][u] = hn::Zero(d);

  HWY_ALIGN double dots[kJBlock * U * kMaxLanes];
  HWY_ALIGN double kv[U * kMaxLanes];
  V xt[kKBlock][U];           // features k0 .. k0+kc-1 of the tile's rows
  std::int64_t xt_from = -1;  // the k0 that xt holds

  (void)n;
  for (std::int64_t j0 = c0; j0 < c1; j0 += kJBlock) {
    const std::int64_t jc = c1 - j0 < kJBlock ? c1 - j0 : kJBlock;
    for (std::int64_t q = 0; q < jc * U; ++q) hn::Store(hn::Zero(d), d, dots + q * N);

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
        for (int u = 0; u < U; ++u) acc[u] = hn::Load(d, dj + u * N);
        for (std::int64_t kk = 0; kk < kc; ++kk) {
          const V xk = hn::Set(d, xj[kk]);
          for (int u = 0; u < U; ++u) acc[u] = hn::Add(acc[u], hn::Mul(xt[kk][u], xk));
        }
        for (int u = 0; u < U; ++u) hn::Store(acc[u], d, dj + u * N);
      }
    }

    for (std::int64_t jj = 0; jj < jc; ++jj) {
      const std::int64_t j = j0 + jj;
      double* dj = dots + jj * U * N;  // the dot products in, the values of H out
      const V sq_j = hn::Set(d, data.sq_norms[j]);
      V a[U];
      for (int u = 0; u < U; ++u) {
        const V dot = hn::Load(d, dj + u * N);
        const V s = hn::Add(sq_j, sq_i[u]);
        const V dist = hn::Sub(s, hn::Add(dot, dot));
        a[u] = hn::Mul(dist, scale);
      }
      kernel_exp_store<U>(d, a, dj);
      // The diagonal entry H(j, j) = ridge + K(j, j), in the lane of row j.
      if (j >= first && j < first + count) dj[j - first] = pass.ridge + dj[j - first];
      for (int r = 0; r < R; ++r) {
        const V x_j = hn::Set(d, pass.x[r][j]);
        for (int u = 0; u < U; ++u) sum[r][u] = hn::Add(sum[r][u], hn::Mul(x_j, hn::Load(d, dj + u * N)));
      }
    }
    if (col_acc != nullptr) AddColumnTerms<R>(pass, dots, U * N, first, count, j0 - c0, jc, col_acc);
  }

  for (int r = 0; r < R; ++r) {
    for (int u = 0; u < U; ++u) hn::Store(sum[r][u], d, kv + u * N);
    for (std::int64_t p = 0; p < count; ++p) row_out[r][first + p] = kv[p];
  }
}

// Rows first .. first+count-1 against columns c0 .. c1-1, tile after tile
// in ascending rows (so that col_acc's terms come in ascending order).
template <int R>
HWY_INLINE void product_rows_sides(const KernelProductPass& pass, std::int64_t first, std::int64_t count,
                                   std::int64_t c0, std::int64_t c1, double* const* row_out,
                                   double* const* col_acc) {
  const std::int64_t N = static_cast<std::int64_t>(hn::Lanes(D()));
  const std::int64_t tile = kVectors * N;
  const std::int64_t end = first + count;
  std::int64_t i = first;
  for (; i + tile <= end; i += tile) product_tile<kVectors, R>(pass, i, tile, c0, c1, row_out, col_acc);
  const std::int64_t rest = end - i;
  if (rest <= 0) return;
  // The last, partial tile: as few vectors as hold it.
  switch ((rest + N - 1) / N) {
    case 1: product_tile<1, R>(pass, i, rest, c0, c1, row_out, col_acc); break;
    case 2: product_tile<2, R>(pass, i, rest, c0, c1, row_out, col_acc); break;
    case 3: product_tile<3, R>(pass, i, rest, c0, c1, row_out, col_acc); break;
    default: product_tile<kVectors, R>(pass, i, rest, c0, c1, row_out, col_acc); break;
  }
}

}  // namespace

void product_rows_target(const KernelProductPass& pass, std::int32_t first, std::int32_t count) {
  if (pass.sides == 1)
    product_rows_sides<1>(pass, first, count, 0, pass.data.n, pass.out, nullptr);
  else
    product_rows_sides<2>(pass, first, count, 0, pass.data.n, pass.out, nullptr);
}

void product_block_target(const KernelProductPass& pass, std::int32_t first, std::int32_t count,
                          std::int32_t c0, std::int32_t c1, double* const* row_out,
                          double* const* col_acc) {
  if (pass.sides == 1)
    product_rows_sides<1>(pass, first, count, c0, c1, row_out, col_acc);
  else
    product_rows_sides<2>(pass, first, count, c0, c1, row_out, col_acc);
}

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include "core/kernel/simd_dispatch.h"

// Each target's copy of the product, defined above.
#define KT_DECLARE_PRODUCT_ENTRIES(name, ns, check) \
  namespace kt {                                    \
  namespace ns {                                    \
  KT_KERNEL_PRODUCT_ENTRY_DECLARATIONS              \
  }                                                 \
  }
KT_FOR_EACH_SIMD_TARGET(KT_DECLARE_PRODUCT_ENTRIES)
#undef KT_DECLARE_PRODUCT_ENTRIES

namespace kt {
namespace {

using ProductRows = void (*)(const KernelProductPass&, std::int32_t, std::int32_t);

// The product's own dispatch table beside core's, built by the same macro
// from the same list, so that row t is the code of kt::simd's target t.
#define KT_PRODUCT_ROW(name, ns, check) &ns::product_rows_target,
constexpr ProductRows kProductRows[] = {KT_FOR_EACH_SIMD_TARGET(KT_PRODUCT_ROW)};
#undef KT_PRODUCT_ROW

using ProductBlock = void (*)(const KernelProductPass&, std::int32_t, std::int32_t, std::int32_t,
                              std::int32_t, double* const*, double* const*);
#define KT_PRODUCT_BLOCK(name, ns, check) &ns::product_block_target,
constexpr ProductBlock kProductBlocks[] = {KT_FOR_EACH_SIMD_TARGET(KT_PRODUCT_BLOCK)};
#undef KT_PRODUCT_BLOCK

// Block I of the symmetric product: rows I*B .. min(n, (I+1)*B) - 1.
IndexRange product_block_range(std::int32_t block, std::int32_t n) {
  const std::int64_t width = symmetric_product_block(n);
  const std::int64_t begin = static_cast<std::int64_t>(block) * width;
  const std::int64_t end = begin + width < n ? begin + width : n;
  return {static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end)};
}

// Rows that a worker computes between two looks at the abandon flag: a
// multiple of every target's tile, so that the blocks do not add partial
// tiles.
constexpr std::int32_t kRowBlock = 64;

}  // namespace

std::int32_t kernel_product_target(std::int32_t target) {
  return simd::target_supported(target) ? target : simd::best_target();
}

void kernel_product_rows(const KernelProductPass& pass, std::int32_t first, std::int32_t count) {
  if (count <= 0) return;
  kProductRows[kernel_product_target(pass.data.simd_target)](pass, first, count);
}

bool kernel_product(const KernelProductPass& pass, Team& team, const RunMonitor* monitor,
                    const RunProgress& progress) {
  const ProductRows rows_code = kProductRows[kernel_product_target(pass.data.simd_target)];
  const std::int64_t between =
      monitor != nullptr ? monitor->kernel_values_between_polls : std::int64_t{0};
  const std::int64_t n = pass.data.n;
  std::atomic<bool> abandoned{false};
  auto task = [&](int worker) {
    const IndexRange range = team_range(worker, team.size, pass.data.n);
    std::int64_t since_poll = 0;
    for (std::int32_t i = range.begin; i < range.end; i += kRowBlock) {
      if (between > 0 && abandoned.load(std::memory_order_relaxed)) return;
      const std::int32_t count = range.end - i < kRowBlock ? range.end - i : kRowBlock;
      rows_code(pass, i, count);
      if (between > 0 && worker == 0) {
        since_poll += count * n;
        if (since_poll >= between) {
          since_poll = 0;
          if (monitor->poll(monitor->context, progress)) abandoned.store(true, std::memory_order_relaxed);
        }
      }
    }
  };
  team_run(team, task);
  return !abandoned.load(std::memory_order_relaxed);
}

std::int32_t symmetric_product_blocks(std::int32_t n) {
  const std::int64_t width = symmetric_product_block(n);
  return static_cast<std::int32_t>((static_cast<std::int64_t>(n) + width - 1) / width);
}

double symmetric_product_values(std::int32_t n) {
  const std::int32_t blocks = symmetric_product_blocks(n);
  double diagonal = 0.0;
  for (std::int32_t b = 0; b < blocks; ++b) {
    const IndexRange r = product_block_range(b, n);
    const double len = r.end - r.begin;
    diagonal = diagonal + len * len;
  }
  const double dn = n;
  return (dn * dn + diagonal) * 0.5;
}

bool kernel_product_symmetric(const KernelProductPass& pass, double* const* partials, Team& team,
                              const RunMonitor* monitor, const RunProgress& progress) {
  const ProductBlock block_code = kProductBlocks[kernel_product_target(pass.data.simd_target)];
  const std::int32_t n = pass.data.n;
  const std::int32_t blocks = symmetric_product_blocks(n);
  const std::int64_t tiles = static_cast<std::int64_t>(blocks) * (blocks + 1) / 2;
  const std::int64_t between =
      monitor != nullptr ? monitor->kernel_values_between_polls : std::int64_t{0};
  std::atomic<std::int64_t> next_tile{0};
  std::atomic<bool> abandoned{false};
  auto task = [&](int worker) {
    std::int64_t since_poll = 0;
    for (;;) {
      if (between > 0 && abandoned.load(std::memory_order_relaxed)) break;
      std::int64_t t = next_tile.fetch_add(1, std::memory_order_relaxed);
      if (t >= tiles) break;
      // Tile t of the lower triangle, row of blocks after row: (I, J), J <= I.
      std::int32_t I = 0;
      while (t > I) t -= ++I;
      const auto J = static_cast<std::int32_t>(t);
      const IndexRange rows = product_block_range(I, n);
      const IndexRange cols = product_block_range(J, n);
      double* row_out[kernel_product_max_sides];
      double* col_acc[kernel_product_max_sides];
      for (int r = 0; r < pass.sides; ++r) {
        row_out[r] = partials[r] + static_cast<std::int64_t>(J) * n;
        col_acc[r] = partials[r] + static_cast<std::int64_t>(I) * n + cols.begin;
        if (I > J)
          for (std::int32_t j = 0; j < cols.end - cols.begin; ++j) col_acc[r][j] = 0.0;
      }
      block_code(pass, rows.begin, rows.end - rows.begin, cols.begin, cols.end, row_out,
                 I > J ? col_acc : nullptr);
      if (between > 0 && worker == 0) {
        since_poll += static_cast<std::int64_t>(rows.end - rows.begin) * (cols.end - cols.begin);
        if (since_poll >= between) {
          since_poll = 0;
          if (monitor->poll(monitor->context, progress)) abandoned.store(true, std::memory_order_relaxed);
        }
      }
    }
    team_barrier(team);
    if (abandoned.load(std::memory_order_relaxed)) return;
    const IndexRange mine = team_range(worker, team.size, n);
    for (int r = 0; r < pass.sides; ++r)
      for (std::int32_t i = mine.begin; i < mine.end; ++i) {
        double sum = 0.0;
        for (std::int32_t b = 0; b < blocks; ++b) sum = sum + partials[r][static_cast<std::int64_t>(b) * n + i];
        pass.out[r][i] = sum;
      }
  };
  team_run(team, task);
  return !abandoned.load(std::memory_order_relaxed);
}

namespace reference {

void kernel_product_symmetric(const KernelProductPass& pass) {
  const KernelData& data = pass.data;
  const std::int32_t blocks = symmetric_product_blocks(data.n);
  for (std::int32_t i = 0; i < data.n; ++i) {
    double sum[kernel_product_max_sides] = {};
    for (std::int32_t b = 0; b < blocks; ++b) {
      const IndexRange cols = product_block_range(b, data.n);
      double part[kernel_product_max_sides] = {};
      for (std::int32_t j = cols.begin; j < cols.end; ++j) {
        double h = gaussian_kernel(data, i, j);
        if (j == i) h = pass.ridge + h;
        for (int r = 0; r < pass.sides; ++r) part[r] = part[r] + h * pass.x[r][j];
      }
      for (int r = 0; r < pass.sides; ++r) sum[r] = sum[r] + part[r];
    }
    for (int r = 0; r < pass.sides; ++r) pass.out[r][i] = sum[r];
  }
}

void kernel_product(const KernelProductPass& pass) {
  const KernelData& data = pass.data;
  for (std::int32_t i = 0; i < data.n; ++i) {
    double sum[kernel_product_max_sides] = {};
    for (std::int32_t j = 0; j < data.n; ++j) {
      double h = gaussian_kernel(data, i, j);
      if (j == i) h = pass.ridge + h;
      for (int r = 0; r < pass.sides; ++r) sum[r] = sum[r] + h * pass.x[r][j];
    }
    for (int r = 0; r < pass.sides; ++r) pass.out[r][i] = sum[r];
  }
}

}  // namespace reference

}  // namespace kt

#endif  // HWY_ONCE
