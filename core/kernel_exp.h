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

namespace kt {

double kernel_exp(double a);

}  // namespace kt
