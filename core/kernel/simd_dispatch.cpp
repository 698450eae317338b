// The dispatch table of the vector code (simd_dispatch.h): one row per
// compiled target, built from the one list of core/kernel/simd_targets.h,
// and the processor check that says which rows this processor runs, made
// from cpuid and xgetbv (nothing of libhwy is needed at run time).
#include "core/kernel/simd_dispatch.h"

#include <atomic>
#include <cstring>

#include "core/kernel/simd_entries.h"
#include "core/kernel/simd_targets.h"

#if HWY_ARCH_X86 && defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#elif HWY_ARCH_X86
#include <cpuid.h>
#endif

// Each target's copy of the entry points, defined by the per-target files.
#define KT_DECLARE_TARGET_ENTRIES(name, ns, check) \
  namespace kt {                                   \
  namespace ns {                                   \
  KT_SIMD_ENTRY_DECLARATIONS                       \
  }                                                \
  }
KT_FOR_EACH_SIMD_TARGET(KT_DECLARE_TARGET_ENTRIES)
#undef KT_DECLARE_TARGET_ENTRIES

namespace kt {
namespace simd {
namespace {

#if HWY_ARCH_X86
struct CpuFeatures {
  unsigned ecx1 = 0, ebx7 = 0;
  unsigned long long xcr0 = 0;
};

#if defined(_MSC_VER) && !defined(__clang__)
// MSVC: the intrinsics of <intrin.h>.
CpuFeatures read_cpu_features() {
  CpuFeatures f;
  int regs[4];  // eax, ebx, ecx, edx
  __cpuid(regs, 0);
  const int highest = regs[0];
  if (highest < 1) return f;
  __cpuid(regs, 1);
  f.ecx1 = static_cast<unsigned>(regs[2]);
  if (highest >= 7) {
    __cpuidex(regs, 7, 0);
    f.ebx7 = static_cast<unsigned>(regs[1]);
  }
  if ((f.ecx1 & (1U << 27)) != 0) f.xcr0 = _xgetbv(0);  // OSXSAVE: xgetbv is available
  return f;
}
#else
// GCC and clang: <cpuid.h>, and xgetbv by its encoding (no -mxsave needed).
CpuFeatures read_cpu_features() {
  CpuFeatures f;
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
  f.ecx1 = ecx;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) f.ebx7 = ebx;
  if ((f.ecx1 & (1U << 27)) != 0) {  // OSXSAVE: xgetbv is available
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    f.xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
  }
  return f;
}
#endif

bool all_bits(unsigned long long value, unsigned long long bits) { return (value & bits) == bits; }

// The instruction sets that Highway's target attributes enable for SSE4:
// SSSE3, SSE4.1, SSE4.2, PCLMULQDQ, AES.
bool has_sse4() {
  const CpuFeatures f = read_cpu_features();
  return all_bits(f.ecx1, (1U << 9) | (1U << 19) | (1U << 20) | (1U << 1) | (1U << 25));
}

// AVX2: in addition AVX, AVX2, BMI1, BMI2, FMA and F16C (FMA is enabled by
// the target but never used for arithmetic: -ffp-contract=off and no MulAdd),
// and the OS saving the YMM state (XCR0 bits 1 and 2).
bool has_avx2() {
  const CpuFeatures f = read_cpu_features();
  return has_sse4() && all_bits(f.ecx1, (1U << 28) | (1U << 12) | (1U << 29) | (1U << 27)) &&
         all_bits(f.ebx7, (1U << 5) | (1U << 3) | (1U << 8)) && all_bits(f.xcr0, 0x6);
}

// AVX-512: in addition AVX512F, DQ, BW and VL, and the OS saving the opmask
// and ZMM state (XCR0 bits 5 to 7).
bool has_avx512() {
  const CpuFeatures f = read_cpu_features();
  return has_avx2() && all_bits(f.ebx7, (1U << 16) | (1U << 17) | (1U << 30) | (1U << 31)) &&
         all_bits(f.xcr0, 0xE6);
}
#endif

bool always() { return true; }

struct Target {
  bool (*supported)();
  TargetCode code;
};

#define KT_TARGET_ROW(name, ns, check)                                                           \
  {check,                                                                                        \
   {name, &ns::kernel_row_target, &ns::kernel_exp_run_target, &ns::UpdateGradientAndScan,        \
    &ns::SubtractScaledColumn, &ns::GainAndPartner, &ns::predict_range_target,                   \
    &ns::factor_solve_rows_target, &ns::factor_update_tile_target, &ns::factor_tile_rows_target, \
    &ns::factor_tile_columns_target, &ns::solve_block_rows_target,                               \
    &ns::update_inverse_rows_target, &ns::kernel_product_rows_target,                            \
    &ns::kernel_product_block_target, &ns::nystrom_old_part_target,                              \
    &ns::nystrom_pivot_group_target, &ns::nystrom_gram_rows_target}},

constexpr Target kTargets[] = {KT_FOR_EACH_SIMD_TARGET(KT_TARGET_ROW)};
#undef KT_TARGET_ROW

constexpr std::int32_t kTargetCount =
    static_cast<std::int32_t>(sizeof kTargets / sizeof kTargets[0]);

// What this processor supports: bit t for target t, and the top bit once
// the check has run.  Checked on first use; concurrent first calls find the
// same bits.  (An atomic, not a function-local static: its guard would
// need the C++ runtime, which a MEX file must not depend on.)
constexpr std::uint32_t kChecked = std::uint32_t{1} << 31;
static_assert(kTargetCount < 31, "one bit per target");
std::atomic<std::uint32_t> g_supported{0};

std::uint32_t supported_targets() {
  std::uint32_t bits = g_supported.load(std::memory_order_relaxed);
  if (bits == 0) {
    bits = kChecked;
    for (std::int32_t t = 0; t < kTargetCount; ++t)
      if (kTargets[t].supported()) bits |= std::uint32_t{1} << t;
    g_supported.store(bits, std::memory_order_relaxed);
  }
  return bits;
}

bool supports(std::uint32_t bits, std::int32_t target) {
  return target >= 0 && target < kTargetCount && (bits >> target & 1U) != 0;
}

// The lowest supported index, the best; the baseline's bit is always set.
std::int32_t best_of(std::uint32_t bits) {
  std::int32_t t = 0;
  while (!supports(bits, t) && t < kTargetCount - 1) ++t;
  return t;
}

}  // namespace

std::int32_t target_count() { return kTargetCount; }

const char* target_name(std::int32_t target) { return kTargets[target].code.name; }

bool target_supported(std::int32_t target) { return supports(supported_targets(), target); }

std::int32_t best_target() { return best_of(supported_targets()); }

std::int32_t target_named(const char* name) {
  if (name == nullptr) return simd_best;
  for (std::int32_t t = 0; t < kTargetCount; ++t)
    if (std::strcmp(name, kTargets[t].code.name) == 0 && target_supported(t)) return t;
  return simd_best;
}

const TargetCode& target_code(std::int32_t target) {
  const std::uint32_t bits = supported_targets();
  return kTargets[supports(bits, target) ? target : best_of(bits)].code;
}

}  // namespace simd
}  // namespace kt
