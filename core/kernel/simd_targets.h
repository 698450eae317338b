// The SIMD targets compiled for the kernel values, the pair sweeps, the
// predictions, the kernel products, the Cholesky factor and the diagonal of
// its inverse, in one place: the Highway settings that every file of
// per-target code sees before foreach_target.h (through
// core/kernel/simd_per_target.h), and the one list of those targets that
// the dispatch table of core/kernel/simd_dispatch.cpp is built from.
//
// Every target that Highway can reach on the processor family is compiled
// except those the dispatch never chooses: SSSE3 (little over the baseline
// next to SSE4) and AVX3_DL and later (nothing more for doubles), and on ARM
// the SVE family, whose sizeless vectors cannot be array elements or struct
// members as the lane scans need, so that only NEON and the portable
// baseline are built there.
#pragma once

#ifndef HWY_COMPILE_ALL_ATTAINABLE
#define HWY_COMPILE_ALL_ATTAINABLE
#endif
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS \
  (HWY_SSSE3 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif

#include "hwy/detect_targets.h"

// The baseline copy, which every processor runs: Highway's portable code
// (EMU128, or SCALAR where the compiler has the bug that rules EMU128 out).
// On x86-64 it is also the static target; on ARM the static target is NEON,
// which the list names separately.
#if HWY_TARGETS & HWY_EMU128
#define KT_BASELINE_NAMESPACE N_EMU128
#else
#define KT_BASELINE_NAMESPACE N_SCALAR
#endif

// The compiled targets, best first: KT_FOR_EACH_SIMD_TARGET(X) expands to
// X(name, namespace, check) for each, where name is the target's name for
// users (simd::target_named, benchmark labels), namespace that of its copy of
// the per-target code, and check the processor test of
// core/kernel/simd_dispatch.cpp that says whether this processor runs it.
// The last one runs on every processor of the architecture.
#if HWY_ARCH_X86 && (HWY_TARGETS & HWY_AVX3)
#define KT_SIMD_LIST_AVX512(X) X("avx512", N_AVX3, has_avx512)
#else
#define KT_SIMD_LIST_AVX512(X)
#endif
#if HWY_ARCH_X86 && (HWY_TARGETS & HWY_AVX2)
#define KT_SIMD_LIST_AVX2(X) X("avx2", N_AVX2, has_avx2)
#else
#define KT_SIMD_LIST_AVX2(X)
#endif
#if HWY_ARCH_X86 && (HWY_TARGETS & HWY_SSE4)
#define KT_SIMD_LIST_SSE4(X) X("sse4", N_SSE4, has_sse4)
#else
#define KT_SIMD_LIST_SSE4(X)
#endif
// Every AArch64 processor has NEON (Advanced SIMD).
#if HWY_ARCH_ARM_A64 && (HWY_TARGETS & HWY_NEON)
#define KT_SIMD_LIST_NEON(X) X("neon", N_NEON, always)
#else
#define KT_SIMD_LIST_NEON(X)
#endif

#define KT_FOR_EACH_SIMD_TARGET(X) \
  KT_SIMD_LIST_AVX512(X)           \
  KT_SIMD_LIST_AVX2(X)             \
  KT_SIMD_LIST_SSE4(X)             \
  KT_SIMD_LIST_NEON(X)             \
  X("baseline", KT_BASELINE_NAMESPACE, always)
