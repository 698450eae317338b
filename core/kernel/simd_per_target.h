// The preamble of every file of per-target vector code, written once.  Such
// a file defines HWY_TARGET_INCLUDE as its own path and then includes this
// header:
//
//   #undef HWY_TARGET_INCLUDE
//   #define HWY_TARGET_INCLUDE "core/pair/pair_sweeps.cpp"
//   #include "core/kernel/simd_per_target.h"  // IWYU pragma: keep
//
// Highway's foreach_target.h then compiles the file once per target of
// core/kernel/simd_targets.h, each copy in its own namespace kt::N_<TARGET>
// with that target's instruction set; HWY_ONCE is true in the last pass,
// where the file's target-free code goes.  Only Highway's headers are used,
// nothing of libhwy is linked.
//
// In every target's namespace this header declares the entry points of
// core/kernel/simd_entries.h and the names that the vector code shares:
// hn (the target's Highway operations), D and DI (the tags of doubles and
// of 64-bit integers in full vectors), V, VI and M (their vectors and
// masks), and kMaxLanes (room for the lanes of a vector of doubles).
//
// No include guard: foreach_target.h re-includes the including file, and
// this header, once per target; the per-target part below is guarded by
// Highway's toggle.
#include <cstddef>
#include <cstdint>

#include "core/kernel/simd_entries.h"
#include "core/kernel/simd_targets.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#if defined(KT_CORE_KERNEL_SIMD_PER_TARGET_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KT_CORE_KERNEL_SIMD_PER_TARGET_H_
#undef KT_CORE_KERNEL_SIMD_PER_TARGET_H_
#else
#define KT_CORE_KERNEL_SIMD_PER_TARGET_H_
#endif

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<double>;
using DI = hn::RebindToSigned<D>;
using V = hn::Vec<D>;
using VI = hn::Vec<DI>;
using M = hn::Mask<D>;

inline constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);

KT_SIMD_ENTRY_DECLARATIONS

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#endif  // KT_CORE_KERNEL_SIMD_PER_TARGET_H_
