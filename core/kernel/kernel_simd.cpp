// The per-target copies of core/kernel/kernel_simd-inl.h and our own dispatch among
// them.  Highway is used for its headers alone: its per-target code is
// compiled into this file, and the choice of target is made here from cpuid
// and xgetbv, so that nothing of libhwy is needed at run time.
#include "core/kernel/simd_targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/kernel/kernel_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "core/kernel/kernel_simd-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {

void kernel_row_target(const KernelData& data, std::int32_t p, std::int32_t first, std::int32_t count,
                       double* out) {
  KernelRow(data, p, first, count, out);
}

void kernel_exp_run_target(const double* a, std::int32_t count, double* out) {
  KernelExpRun(a, count, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <atomic>
#include <cstdlib>
#include <cstring>

#if HWY_ARCH_X86 && defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#elif HWY_ARCH_X86
#include <cpuid.h>
#endif

#include "core/kernel/kernel_simd.h"

namespace kt {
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

using RowFn = void (*)(const KernelData&, std::int32_t, std::int32_t, std::int32_t, double*);
using ExpFn = void (*)(const double*, std::int32_t, double*);

struct Target {
  const char* name;
  bool (*supported)();
  RowFn row;
  ExpFn exp_run;
};

#define KT_TARGET_ENTRY(ns) &ns::kernel_row_target, &ns::kernel_exp_run_target

constexpr Target kTargets[] = {
#if HWY_ARCH_X86 && (HWY_TARGETS & HWY_AVX3)
    {"avx512", has_avx512, KT_TARGET_ENTRY(N_AVX3)},
#endif
#if HWY_ARCH_X86 && (HWY_TARGETS & HWY_AVX2)
    {"avx2", has_avx2, KT_TARGET_ENTRY(N_AVX2)},
#endif
#if HWY_ARCH_X86 && (HWY_TARGETS & HWY_SSE4)
    {"sse4", has_sse4, KT_TARGET_ENTRY(N_SSE4)},
#endif
#if HWY_ARCH_ARM_A64 && (HWY_TARGETS & HWY_NEON)
    // Every AArch64 processor has NEON (Advanced SIMD).
    {"neon", always, KT_TARGET_ENTRY(N_NEON)},
#endif
    // Highway's portable code, for every processor (simd_targets.h).
    {"baseline", always, &KT_BASELINE_COPY(kernel_row_target), &KT_BASELINE_COPY(kernel_exp_run_target)},
};
#undef KT_TARGET_ENTRY

constexpr int kTargetCount = static_cast<int>(sizeof kTargets / sizeof kTargets[0]);

// -1 until the first call chooses.  Concurrent first calls choose the same.
std::atomic<int> g_active{-1};

int choose_target() {
  if (const char* forced = std::getenv("KT_SIMD_TARGET")) {
    for (int t = 0; t < kTargetCount; ++t)
      if (std::strcmp(forced, kTargets[t].name) == 0 && kTargets[t].supported()) return t;
  }
  for (int t = 0; t < kTargetCount; ++t)
    if (kTargets[t].supported()) return t;
  return kTargetCount - 1;
}

const Target& active() {
  int t = g_active.load(std::memory_order_relaxed);
  if (t < 0) {
    t = choose_target();
    g_active.store(t, std::memory_order_relaxed);
  }
  return kTargets[t];
}

}  // namespace

void kernel_row(const KernelData& data, std::int32_t p, std::int32_t first, std::int32_t count,
                double* out) {
  active().row(data, p, first, count, out);
}

void kernel_exp_run(const double* a, std::int32_t count, double* out) { active().exp_run(a, count, out); }

namespace simd {

int target_count() { return kTargetCount; }

const char* target_name(int target) { return kTargets[target].name; }

bool target_supported(int target) { return kTargets[target].supported(); }

int active_target() {
  active();
  return g_active.load(std::memory_order_relaxed);
}

bool select_target(int target) {
  if (target < 0 || target >= kTargetCount || !kTargets[target].supported()) return false;
  g_active.store(target, std::memory_order_relaxed);
  return true;
}

}  // namespace simd
}  // namespace kt

#endif  // HWY_ONCE
