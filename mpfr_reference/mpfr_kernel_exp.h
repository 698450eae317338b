// The exact kernel: kt::kernel_exp followed step by step in GNU MPFR, each
// rounding done once by MPFR, to hold the library's kernel values against.
// Kept for the tests and for tools/kernel_exp_mpfr_sweep; no product code
// links it.
#pragma once

#include <cstdint>  // before mpfr.h, for its intmax_t functions

#include <mpfr.h>

namespace kt::mpfr {

// q * 2^r rounded once into the double range (subnormals, 0, infinity);
// q has at most 53 bits.
double scale_to_double(const mpfr_t q, long r);

// The first step of kernel_exp.h, t = round53(-a * L), for |a| < 2^1000.
double reference_t(double a);

// The kernel value K of kernel_exp.h, each rounding done by MPFR.
double reference_kernel_exp(double a);

}  // namespace kt::mpfr
