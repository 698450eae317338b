// Vectorised kernel values, identical bit for bit to the scalar core.
//
// The entry points are target-free: each call goes to the vector code of
// the SIMD target that the run chose (KernelData::simd_target, by default
// the best one this processor supports), through the one dispatch table of
// core/kernel/simd_dispatch.h.  Every target gives the same bits.
#pragma once

#include <cstdint>

#include "core/kernel/numeric_core.h"
#include "core/kernel/simd_dispatch.h"

namespace kt {

// out[m] = gaussian_kernel(data, first + m, p) for m = 0 .. count-1, which by
// the kernel's exact symmetry is also gaussian_kernel(data, p, first + m):
// one column of K (fixed second index) or one row (fixed first index).
// Requires 0 <= p < n and 0 <= first, first + count <= n.  No allocation.
void kernel_row(const KernelData& data, std::int32_t p, std::int32_t first, std::int32_t count,
                double* out);

// out[i] = kernel_exp(a[i]) for i = 0 .. count-1, on the given target.
void kernel_exp_run(const double* a, std::int32_t count, double* out,
                    std::int32_t simd_target = simd_best);

}  // namespace kt
