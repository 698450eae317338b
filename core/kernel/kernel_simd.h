// Vectorised kernel values, identical bit for bit to the scalar core.
//
// The entry points are target-free: each call goes to the vector code of the
// best instruction set that the processor offers among those compiled in
// (see kt::simd below), chosen once per process by our own processor check.
// Every target gives the same bits.
#pragma once

#include <cstdint>

#include "core/numeric_core.h"

namespace kt {

// out[m] = gaussian_kernel(data, first + m, p) for m = 0 .. count-1, which by
// the kernel's exact symmetry is also gaussian_kernel(data, p, first + m):
// one column of K (fixed second index) or one row (fixed first index).
// Requires 0 <= p < n and 0 <= first, first + count <= n.  No allocation.
void kernel_row(const KernelData& data, std::int32_t p, std::int32_t first, std::int32_t count,
                double* out);

// out[i] = kernel_exp(a[i]) for i = 0 .. count-1.
void kernel_exp_run(const double* a, std::int32_t count, double* out);

namespace simd {

// The compiled targets, best first; the last one runs on every processor of
// the architecture.
int target_count();
const char* target_name(int target);
bool target_supported(int target);  // by this processor (and its OS)

// The target in use.  On first use the best supported one, unless the
// environment variable KT_SIMD_TARGET names a supported target.
int active_target();

// Test hook: use `target` from now on, if this processor supports it.
bool select_target(int target);

}  // namespace simd
}  // namespace kt
