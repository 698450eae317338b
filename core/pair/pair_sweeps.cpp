// The pair trainers' fused sweeps (pair_sweeps.h), compiled once per SIMD
// target after the preamble core/kernel/simd_per_target.h, each copy in its
// own namespace kt::N_<TARGET>; the target-free entry points at the end go
// through the one dispatch table (core/kernel/simd_dispatch.h).
//
// Why the vector scans give exactly the sequential results.  With W lanes,
// lane l sees the elements l, l + W, l + 2W, ... of the vectorised prefix
// in ascending order and applies the sequential rule to them, so each lane
// keeps the earliest of its elements that the rule would keep.
//
// argmin_scan (replace when running > element, ordered).  If v[0] is NaN the
// sequential scan never replaces it: the result is (v[0], 0), whatever the
// lanes found.  Otherwise the running value is never NaN, and the result is
// the earliest index at which the minimum of the non-NaN elements occurs
// (equal meaning ==, so -0.0 and +0.0 tie).  Every lane starts from its own
// first element, or from (v[0], 0) when that element is NaN, so no lane ever
// holds a NaN; the lanes then hold the earliest minimum of their elements,
// and the reduction takes the smallest value and, among equal values, the
// smallest index: the earliest minimum of the whole prefix.
//
// argmax_scan (replace unless running >= element).  Without NaN the rule
// replaces exactly when the element is greater, so the result is the
// earliest index of the maximum, and the lanes and the reduction (largest
// value, smallest index among equal ones) give it as above.  A NaN anywhere
// restarts the sequential scan after it, which lanes working on their own
// elements cannot see; so the sweep notes whether the prefix held a NaN and,
// if so, runs the sequential scan over the stored gradient instead.  NaNs
// are rare (they arise only from degenerate problems), so that second pass
// costs nothing in ordinary runs.
//
// The elements after the vectorised prefix are computed one at a time and
// scanned by the sequential rules, starting from the prefix's result: the
// result of a sequential scan over a prefix, continued over the rest, is the
// result over the whole.

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/pair/pair_sweeps.cpp"
#include "core/kernel/simd_per_target.h"  // IWYU pragma: keep
// clang-format on

#include <cstddef>
#include <cstdint>

#include "core/kernel/numeric_core.h"
#include "core/pair/pair_sweeps.h"

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {
namespace {

// Per-lane running values and indices (indices held as doubles, exact far
// beyond 2^31).
struct LaneScan {
  V value;
  V index;
};

HWY_INLINE void store_lanes(D d, const LaneScan& scan, double* values, double* indices) {
  hn::StoreU(scan.value, d, values);
  hn::StoreU(scan.index, d, indices);
}

// The earliest minimum over the lanes (none of which holds a NaN).
HWY_INLINE double reduce_min(D d, const LaneScan& scan, std::int32_t* index) {
  HWY_ALIGN double values[kMaxLanes];
  HWY_ALIGN double indices[kMaxLanes];
  store_lanes(d, scan, values, indices);
  double best = values[0];
  double at = indices[0];
  for (std::size_t l = 1; l < hn::Lanes(d); ++l) {
    if (values[l] < best || (values[l] == best && indices[l] < at)) {
      best = values[l];
      at = indices[l];
    }
  }
  *index = static_cast<std::int32_t>(at);
  return best;
}

// The earliest maximum over the lanes of a NaN-free prefix.
HWY_INLINE double reduce_max(D d, const LaneScan& scan, std::int32_t* index) {
  HWY_ALIGN double values[kMaxLanes];
  HWY_ALIGN double indices[kMaxLanes];
  store_lanes(d, scan, values, indices);
  double best = values[0];
  double at = indices[0];
  for (std::size_t l = 1; l < hn::Lanes(d); ++l) {
    if (values[l] > best || (values[l] == best && indices[l] < at)) {
      best = values[l];
      at = indices[l];
    }
  }
  *index = static_cast<std::int32_t>(at);
  return best;
}

// Lanes started on the first vector: argmin lanes holding a NaN take (v0, 0).
HWY_INLINE LaneScan start_min(D d, V v, V index) {
  const M nan = hn::IsNaN(v);
  return {hn::IfThenElse(nan, hn::Set(d, hn::GetLane(v)), v), hn::IfThenZeroElse(nan, index)};
}

HWY_INLINE void step_min(LaneScan& scan, V v, V index) {
  const M take = hn::Gt(scan.value, v);
  scan.value = hn::IfThenElse(take, v, scan.value);
  scan.index = hn::IfThenElse(take, index, scan.index);
}

HWY_INLINE void step_max(LaneScan& scan, V v, V index) {
  const M keep = hn::Ge(scan.value, v);
  scan.value = hn::IfThenElse(keep, scan.value, v);
  scan.index = hn::IfThenElse(keep, scan.index, index);
}

// The updated gradient element, as the plain loops form it.
HWY_INLINE V updated(D d, const double* gradient, V step, const double* sub, const double* add,
                     std::size_t k) {
  V g = hn::LoadU(d, gradient + k);
  if (sub != nullptr) g = hn::Sub(g, hn::Mul(step, hn::LoadU(d, sub + k)));
  return hn::Add(hn::Mul(step, hn::LoadU(d, add + k)), g);
}

inline double updated_scalar(const double* gradient, double step, const double* sub,
                             const double* add, std::int32_t k) {
  double g = gradient[k];
  if (sub != nullptr) g = g - step * sub[k];
  return step * add[k] + g;
}

}  // namespace

GradientExtremes UpdateGradientAndScan(double* gradient, double step, const double* sub,
                                       const double* add, std::int32_t n, std::int32_t* i_lo,
                                       std::int32_t* i_up, bool* saw_nan) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const std::size_t count = static_cast<std::size_t>(n);
  if (count < 2 * lanes) {
    bool nan = false;
    for (std::int32_t k = 0; k < n; ++k) {
      gradient[k] = updated_scalar(gradient, step, sub, add, k);
      nan = nan || gradient[k] != gradient[k];
    }
    if (saw_nan != nullptr) *saw_nan = nan;
    return {argmin_scan(gradient, n, i_lo), argmax_scan(gradient, n, i_up)};
  }

  const V vstep = hn::Set(d, step);
  const V vlanes = hn::Set(d, static_cast<double>(lanes));
  V index = hn::Iota(d, 0.0);
  V v = updated(d, gradient, vstep, sub, add, 0);
  hn::StoreU(v, d, gradient);
  LaneScan lo = start_min(d, v, index);
  LaneScan up{v, index};
  M nan_seen = hn::IsNaN(v);

  std::size_t k = lanes;
  for (; k + lanes <= count; k += lanes) {
    index = hn::Add(index, vlanes);
    v = updated(d, gradient, vstep, sub, add, k);
    hn::StoreU(v, d, gradient + k);
    step_min(lo, v, index);
    step_max(up, v, index);
    nan_seen = hn::Or(nan_seen, hn::IsNaN(v));
  }
  const std::int32_t prefix = static_cast<std::int32_t>(k);
  bool tail_nan = false;
  for (std::int32_t t = prefix; t < n; ++t) {
    gradient[t] = updated_scalar(gradient, step, sub, add, t);
    tail_nan = tail_nan || gradient[t] != gradient[t];
  }
  if (saw_nan != nullptr) *saw_nan = tail_nan || !hn::AllFalse(d, nan_seen);

  GradientExtremes extremes;
  if (gradient[0] != gradient[0]) {  // a NaN first element stays the minimum
    extremes.f_min = gradient[0];
    *i_lo = 0;
  } else {
    double best = reduce_min(d, lo, i_lo);
    for (std::int32_t t = prefix; t < n; ++t) {
      if (best > gradient[t]) {
        best = gradient[t];
        *i_lo = t;
      }
    }
    extremes.f_min = best;
  }
  if (!hn::AllFalse(d, nan_seen)) {
    extremes.f_max = argmax_scan(gradient, n, i_up);
  } else {
    double best = reduce_max(d, up, i_up);
    for (std::int32_t t = prefix; t < n; ++t) {
      if (!(best >= gradient[t])) {
        best = gradient[t];
        *i_up = t;
      }
    }
    extremes.f_max = best;
  }
  return extremes;
}

void SubtractScaledColumn(double* gradient, double step, const double* column, std::int32_t n) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const std::size_t count = static_cast<std::size_t>(n);
  const V vstep = hn::Set(d, step);
  std::size_t k = 0;
  for (; k + lanes <= count; k += lanes) {
    const V g = hn::LoadU(d, gradient + k);
    hn::StoreU(hn::Sub(g, hn::Mul(vstep, hn::LoadU(d, column + k))), d, gradient + k);
  }
  for (; k < count; ++k) gradient[k] = gradient[k] - step * column[k];
}

std::int32_t GainAndPartner(double* gain, const double* gradient, double g, const double* column,
                            double ridge, std::int32_t i_first, std::int32_t n) {
  const double diagonal = ridge + 1.0;
  const auto gain_at = [&](std::int32_t k) {
    const double delta = g - gradient[k];
    return k == i_first ? +0.0 : -((delta * delta) / (diagonal - column[k]));
  };
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const std::size_t count = static_cast<std::size_t>(n);
  std::int32_t partner = 0;
  if (count < 2 * lanes) {
    for (std::int32_t k = 0; k < n; ++k) gain[k] = gain_at(k);
    argmin_scan(gain, n, &partner);
    return partner;
  }

  const V vg = hn::Set(d, g);
  const V vdiagonal = hn::Set(d, diagonal);
  const V vfirst = hn::Set(d, static_cast<double>(i_first));
  const V vlanes = hn::Set(d, static_cast<double>(lanes));
  const auto gain_vector = [&](std::size_t k, V at) {
    const V delta = hn::Sub(vg, hn::LoadU(d, gradient + k));
    const V value =
        hn::Neg(hn::Div(hn::Mul(delta, delta), hn::Sub(vdiagonal, hn::LoadU(d, column + k))));
    return hn::IfThenZeroElse(hn::Eq(at, vfirst), value);
  };

  V index = hn::Iota(d, 0.0);
  V v = gain_vector(0, index);
  hn::StoreU(v, d, gain);
  LaneScan lo = start_min(d, v, index);
  std::size_t k = lanes;
  for (; k + lanes <= count; k += lanes) {
    index = hn::Add(index, vlanes);
    v = gain_vector(k, index);
    hn::StoreU(v, d, gain + k);
    step_min(lo, v, index);
  }
  const std::int32_t prefix = static_cast<std::int32_t>(k);
  for (std::int32_t t = prefix; t < n; ++t) gain[t] = gain_at(t);

  if (gain[0] != gain[0]) return 0;
  double best = reduce_min(d, lo, &partner);
  for (std::int32_t t = prefix; t < n; ++t) {
    if (best > gain[t]) {
      best = gain[t];
      partner = t;
    }
  }
  return partner;
}

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "core/kernel/simd_dispatch.h"

namespace kt {

GradientExtremes update_gradient_and_scan(std::int32_t simd_target, double* gradient, double step,
                                          const double* sub_column, const double* add_column,
                                          std::int32_t n, std::int32_t* i_lo, std::int32_t* i_up,
                                          bool* saw_nan) {
  return simd::target_code(simd_target)
      .update_gradient_and_scan(gradient, step, sub_column, add_column, n, i_lo, i_up, saw_nan);
}

void subtract_scaled_column_fast(std::int32_t simd_target, double* gradient, double step,
                                 const double* column, std::int32_t n) {
  simd::target_code(simd_target).subtract_scaled_column(gradient, step, column, n);
}

std::int32_t gain_and_partner(std::int32_t simd_target, double* gain, const double* gradient,
                              double g, const double* column, double ridge, std::int32_t i_first,
                              std::int32_t n) {
  return simd::target_code(simd_target)
      .gain_and_partner(gain, gradient, g, column, ridge, i_first, n);
}

}  // namespace kt
#endif  // HWY_ONCE
