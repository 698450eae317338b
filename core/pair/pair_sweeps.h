// The O(n) sweeps of the pair trainers' iterations, vectorised across
// patterns and fused so that each iteration passes over its arrays as few
// times as the arithmetic allows.
//
// Every element is computed by exactly the operations of the plain loops in
// pair_steps.h and maxgain_solver.cpp, in the same order and each rounded on
// its own (no contraction, no reassociation): the lanes of a vector only
// compute several independent elements at once.  The scans give exactly the
// value and index of argmin_scan and argmax_scan, including their rules for
// ties and NaNs (see pair_sweeps.cpp for why).
//
// The vector code is compiled for every target of the kernel values
// (core/kernel/simd_targets.h).  Each call names the run's SIMD target
// (TrainingProblem::simd_target, the same as its KernelData's), which
// chooses the copy through the one dispatch table
// (core/kernel/simd_dispatch.h), so one built module runs on any x86-64
// processor and every fast path of a run runs the same target's code.
#pragma once

#include <cstdint>

#include "core/pair/pair_steps.h"

namespace kt {

// For k = 0..n-1: gradient[k] = step*add_column[k] + (gradient[k] - step*sub_column[k])
// (without the inner subtraction when sub_column is null), then
// argmin_scan and argmax_scan of the updated gradient into *i_lo and *i_up.
// One pass: the two updates of an iteration and both scans.  When saw_nan
// is given, it tells whether any updated element is NaN.
GradientExtremes update_gradient_and_scan(std::int32_t simd_target, double* gradient, double step,
                                          const double* sub_column, const double* add_column,
                                          std::int32_t n, std::int32_t* i_lo, std::int32_t* i_up,
                                          bool* saw_nan = nullptr);

// gradient[k] = gradient[k] - step*column[k], k = 0..n-1.
void subtract_scaled_column_fast(std::int32_t simd_target, double* gradient, double step,
                                 const double* column, std::int32_t n);

// The second-order gain and its scan in one pass: for k = 0..n-1,
// gain[k] = -(((g - gradient[k])^2) / ((ridge + 1) - column[k])), then
// gain[i_first] = +0.0; returns the index that argmin_scan(gain, n) gives.
std::int32_t gain_and_partner(std::int32_t simd_target, double* gain, const double* gradient,
                              double g, const double* column, double ridge, std::int32_t i_first,
                              std::int32_t n);

}  // namespace kt
