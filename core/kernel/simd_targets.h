// The SIMD targets compiled for the kernel values, the pair sweeps and the
// predictions, in one place: included by each file of per-target code
// before Highway's foreach_target.h, and matched by the dispatch table of
// core/kernel/kernel_simd.cpp.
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
// which the dispatch lists separately.
#if HWY_TARGETS & HWY_EMU128
#define KT_BASELINE_COPY(call) N_EMU128::call
#else
#define KT_BASELINE_COPY(call) N_SCALAR::call
#endif
