// The exponential of the Gaussian kernel.
//
// kernel_exp(a) is the kernel value for the scaled squared distance
// a = dist * kernel_scale, defined to the last bit:
//   t = (-a) * L            L = log2(e) to 64 bits, 0xB8AA3B295C17F0BC * 2^-63;
//                           the exact product rounded once to 53 bits, with an
//                           unbounded exponent (a finite a never overflows t)
//   r = t rounded to the nearest integer, ties to even;  f = t - r (exact)
//   E = 2^f - 1             correctly rounded to 64 significant bits
//   q = 1 + E               rounded to 53 bits
//   K = q * 2^r             rounded once into the double range
// NaN or infinite a gives NaN.  The function has no state and never fails.
#pragma once

#include <cstdint>

namespace kt {

double kernel_exp(double a);

// Internal entry points, exposed for the tests only.
namespace detail {

// The fast evaluation of 2^f - 1 for f = (-1)^neg * m * 2^e with
// 2^-54 <= |f| <= 1/2 and 0 < m < 2^64:
//   |2^f - 1| = (hi * 2^64 + lo) * 2^exp  up to  err  units of lo,
// with hi >= 2^63 (the sign of 2^f - 1 is that of f).
struct Exp2m1Approx {
  std::uint64_t hi;
  std::uint64_t lo;
  int exp;
  std::uint64_t err;
};
Exp2m1Approx exp2m1_fast(bool neg, std::uint64_t m, int e);

// One level of the exact evaluation of 2^f - 1 (same f as above) with
// `limbs` 64-bit words of working precision (4, 8, 16 or 32).  Sets
// |2^f - 1| rounded to 64 bits = sig * 2^exp (sig >= 2^63) and returns
// whether that precision proves the rounding correct.
bool exp2m1_exact(bool neg, std::uint64_t m, int e, int limbs, std::uint64_t& sig, int& exp);

// kernel_exp with the rounding test of the fast path widened by `margin`
// units of the last place: margin 0 is kernel_exp itself, margin >= 2^63
// sends every argument with a nontrivial 2^f - 1 through the exact path.
double kernel_exp_margin(double a, std::uint64_t margin);

}  // namespace detail
}  // namespace kt
