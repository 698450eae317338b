// The vectorised predictions (predict_range in prediction.h), compiled once
// per SIMD target after the preamble core/kernel/simd_per_target.h, each
// copy in its own namespace kt::N_<TARGET>.  The target is the model's
// (KernelExpansion::simd_target), through the one dispatch table of
// core/kernel/simd_dispatch.h.
//
// Lanes run across the new patterns: lane l of a vector holds pattern
// z_i and does exactly what predict_pattern does for it, in its order:
//
//   for j = 0 .. n-1 ascending:
//     dot = +0.0;  dot = dot + z_i[k] * x_j[k] for k = 0 .. d-1 ascending
//     s = sq_norms[j] + z_sq_norms[i];  dist = s - (dot + dot)
//     K = kernel_exp(dist * kernel_scale)      (the exact vector exponential)
//     sum = sum + alpha[j] * K                  (sum from +0.0)
//   f[i] = sum + bias
//
// Products and sums of two operands commute bit for bit, except for the
// payload of a NaN; a NaN dot product or distance makes K the exponential's
// one NaN, so only a NaN in alpha or bias can carry its payload to f, where
// it may come out with another one.
//
// Blocking changes no order.  A tile of up to kVectors vectors of new
// patterns walks the training patterns in blocks of kJBlock; within a block
// the dot products are accumulated over the features in blocks of kKBlock
// (the features of the tile's patterns gathered once per block of features,
// for all training patterns of the block), and each dot product still adds
// its products in ascending k.  Then the block's kernel values are formed
// and added to the sums in ascending j.  The lanes past the last pattern of
// a range repeat that pattern; their results are dropped.

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/prediction/prediction_simd.cpp"
#include "core/kernel/simd_per_target.h"  // IWYU pragma: keep
// clang-format on

#include <cstddef>
#include <cstdint>

#include "core/kernel/kernel_simd-inl.h"
#include "core/prediction/prediction.h"

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {
namespace {

constexpr int kVectors = 4;           // vectors of new patterns per tile
constexpr std::int64_t kJBlock = 32;  // training patterns per block
constexpr std::int64_t kKBlock = 16;  // features per block

// f[first + p] for p = 0 .. count-1, 1 <= count <= U * lanes.
template <int U>
HWY_INLINE void predict_tile(const KernelExpansion& model, const double* Z,
                             const double* z_sq_norms, std::int64_t first, std::int64_t count,
                             double* f) {
  const D d;
  const DI di;
  const std::int64_t N = static_cast<std::int64_t>(hn::Lanes(d));
  const std::int64_t dd = model.d > 0 ? model.d : 0;
  const std::int64_t n = model.n;

  // Lane l of vector u holds pattern first + min(u*N + l, count - 1).
  VI offsets[U];
  V z_sq[U];
  {
    HWY_ALIGN std::int64_t off[kMaxLanes];
    HWY_ALIGN double sq[kMaxLanes];
    for (int u = 0; u < U; ++u) {
      for (std::int64_t l = 0; l < N; ++l) {
        const std::int64_t p = u * N + l < count ? u * N + l : count - 1;
        off[l] = (first + p) * dd;
        sq[l] = z_sq_norms[first + p];
      }
      offsets[u] = hn::Load(di, off);
      z_sq[u] = hn::Load(d, sq);
    }
  }

  const V scale = hn::Set(d, model.kernel_scale);
  V sum[U];
  for (int u = 0; u < U; ++u) sum[u] = hn::Zero(d);

  HWY_ALIGN double dots[kJBlock * U * kMaxLanes];
  HWY_ALIGN double kv[U * kMaxLanes];
  V zt[kKBlock][U];           // features k0 .. k0+kc-1 of the tile's patterns
  std::int64_t zt_from = -1;  // the k0 that zt holds

  for (std::int64_t j0 = 0; j0 < n; j0 += kJBlock) {
    const std::int64_t jc = n - j0 < kJBlock ? n - j0 : kJBlock;
    for (std::int64_t q = 0; q < jc * U; ++q) hn::Store(hn::Zero(d), d, dots + q * N);

    for (std::int64_t k0 = 0; k0 < dd; k0 += kKBlock) {
      const std::int64_t kc = dd - k0 < kKBlock ? dd - k0 : kKBlock;
      if (zt_from != k0) {
        for (std::int64_t kk = 0; kk < kc; ++kk)
          for (int u = 0; u < U; ++u) zt[kk][u] = hn::GatherIndex(d, Z + k0 + kk, offsets[u]);
        zt_from = k0;
      }
      for (std::int64_t jj = 0; jj < jc; ++jj) {
        const double* xj = model.X + (j0 + jj) * dd + k0;
        double* dj = dots + jj * U * N;
        V acc[U];
        for (int u = 0; u < U; ++u) acc[u] = hn::Load(d, dj + u * N);
        for (std::int64_t kk = 0; kk < kc; ++kk) {
          const V xk = hn::Set(d, xj[kk]);
          for (int u = 0; u < U; ++u) acc[u] = hn::Add(acc[u], hn::Mul(zt[kk][u], xk));
        }
        for (int u = 0; u < U; ++u) hn::Store(acc[u], d, dj + u * N);
      }
    }

    for (std::int64_t jj = 0; jj < jc; ++jj) {
      const std::int64_t j = j0 + jj;
      const double* dj = dots + jj * U * N;
      const V sq_j = hn::Set(d, model.sq_norms[j]);
      V a[U];
      for (int u = 0; u < U; ++u) {
        const V dot = hn::Load(d, dj + u * N);
        const V s = hn::Add(sq_j, z_sq[u]);
        const V dist = hn::Sub(s, hn::Add(dot, dot));
        a[u] = hn::Mul(dist, scale);
      }
      kernel_exp_store<U>(d, a, kv);
      const V alpha_j = hn::Set(d, model.alpha[j]);
      for (int u = 0; u < U; ++u)
        sum[u] = hn::Add(sum[u], hn::Mul(alpha_j, hn::Load(d, kv + u * N)));
    }
  }

  const V bias = hn::Set(d, model.bias);
  for (int u = 0; u < U; ++u) hn::Store(hn::Add(sum[u], bias), d, kv + u * N);
  for (std::int64_t p = 0; p < count; ++p) f[first + p] = kv[p];
}

}  // namespace

void predict_range_target(const KernelExpansion& model, const double* Z, const double* z_sq_norms,
                          std::int32_t first, std::int32_t count, double* f) {
  const std::int64_t N = static_cast<std::int64_t>(hn::Lanes(D()));
  const std::int64_t tile = kVectors * N;
  const std::int64_t end = std::int64_t{first} + count;
  std::int64_t i = first;
  for (; i + tile <= end; i += tile) predict_tile<kVectors>(model, Z, z_sq_norms, i, tile, f);
  const std::int64_t rest = end - i;
  if (rest <= 0) return;
  // The last, partial tile: as few vectors as hold it.
  switch ((rest + N - 1) / N) {
    case 1:
      predict_tile<1>(model, Z, z_sq_norms, i, rest, f);
      break;
    case 2:
      predict_tile<2>(model, Z, z_sq_norms, i, rest, f);
      break;
    case 3:
      predict_tile<3>(model, Z, z_sq_norms, i, rest, f);
      break;
    default:
      predict_tile<kVectors>(model, Z, z_sq_norms, i, rest, f);
      break;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "core/kernel/simd_dispatch.h"

namespace kt {

void predict_range(const KernelExpansion& model, const double* Z, const double* z_sq_norms,
                   std::int32_t first, std::int32_t count, double* f) {
  if (count <= 0) return;
  simd::target_code(model.simd_target).predict_range(model, Z, z_sq_norms, first, count, f);
}

}  // namespace kt
#endif  // HWY_ONCE
