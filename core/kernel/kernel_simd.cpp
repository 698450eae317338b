// The per-target copies of the kernel values (core/kernel/kernel_simd-inl.h)
// and their target-free entry points, which take the target from the run's
// KernelData through the one dispatch table (core/kernel/simd_dispatch.h).
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/kernel/kernel_simd.cpp"
#include "core/kernel/simd_per_target.h"  // IWYU pragma: keep
// clang-format on

#include "core/kernel/kernel_simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {

void kernel_row_target(const KernelData& data, std::int32_t p, std::int32_t first,
                       std::int32_t count, double* out) {
  KernelRow(data, p, first, count, out);
}

void kernel_exp_run_target(const double* a, std::int32_t count, double* out) {
  KernelExpRun(a, count, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include "core/kernel/kernel_simd.h"
#include "core/kernel/simd_dispatch.h"

namespace kt {

void kernel_row(const KernelData& data, std::int32_t p, std::int32_t first, std::int32_t count,
                double* out) {
  simd::target_code(data.simd_target).kernel_row(data, p, first, count, out);
}

void kernel_exp_run(const double* a, std::int32_t count, double* out, std::int32_t simd_target) {
  simd::target_code(simd_target).kernel_exp_run(a, count, out);
}

}  // namespace kt

#endif  // HWY_ONCE
