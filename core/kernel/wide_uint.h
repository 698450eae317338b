// Unsigned 128-bit integers for kernel_exp's fixed-point arithmetic on
// compilers without unsigned __int128 (MSVC): two 64-bit words with the
// operators kernel_exp uses, every one exact modulo 2^128 as the built-in
// type is.  The 64 x 64 -> 128-bit product, the only step the words cannot
// take in plain 64-bit operations, comes from _umul128 (MSVC on x64),
// __umulh (MSVC on ARM64) or four 32-bit half products elsewhere, and in
// constant expressions.  tests/core/kernel/wide_uint_test.cpp checks every
// operator and kernel_exp on this path against unsigned __int128.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#if defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_ARM64))
#include <intrin.h>
#define KT_WIDE_MSVC_PRODUCT 1
#endif

namespace kt::wide {

struct U128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  constexpr U128() = default;
  // From any unsigned or non-negative value, as an integer promotion would.
  constexpr U128(std::uint64_t value) : lo(value) {}  // NOLINT: implicit as for the built-in type
  constexpr U128(std::uint64_t high, std::uint64_t low) : hi(high), lo(low) {}

  // The low bits, as a conversion of the built-in type to a narrower integer
  // gives.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  constexpr explicit operator T() const {
    return static_cast<T>(lo);
  }
  constexpr explicit operator bool() const { return (hi | lo) != 0; }
};

// The 128-bit product of two 64-bit words from their 32-bit halves.
constexpr U128 product_from_halves(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t half = 0xFFFFFFFFU;
  const std::uint64_t a0 = a & half, a1 = a >> 32, b0 = b & half, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // Each sum is below 3 * 2^32 and cannot overflow.
  const std::uint64_t middle = (p00 >> 32) + (p01 & half) + (p10 & half);
  return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & half)};
}

constexpr U128 product(std::uint64_t a, std::uint64_t b) {
#ifdef KT_WIDE_MSVC_PRODUCT
  if (!std::is_constant_evaluated()) {
#if defined(_M_X64)
    std::uint64_t high;
    const std::uint64_t low = _umul128(a, b, &high);
    return {high, low};
#else
    return {__umulh(a, b), a * b};
#endif
  }
#endif
  return product_from_halves(a, b);
}

constexpr U128 operator+(U128 a, U128 b) {
  const std::uint64_t lo = a.lo + b.lo;
  return {a.hi + b.hi + (lo < a.lo ? 1U : 0U), lo};
}
constexpr U128 operator-(U128 a, U128 b) {
  return {a.hi - b.hi - (a.lo < b.lo ? 1U : 0U), a.lo - b.lo};
}
constexpr U128 operator*(U128 a, U128 b) {
  U128 p = product(a.lo, b.lo);
  p.hi += a.lo * b.hi + a.hi * b.lo;
  return p;
}
constexpr U128 operator&(U128 a, U128 b) { return {a.hi & b.hi, a.lo & b.lo}; }
constexpr U128 operator|(U128 a, U128 b) { return {a.hi | b.hi, a.lo | b.lo}; }
constexpr U128 operator^(U128 a, U128 b) { return {a.hi ^ b.hi, a.lo ^ b.lo}; }
constexpr U128 operator~(U128 a) { return {~a.hi, ~a.lo}; }

// Shifts by 0 to 127 bits (larger counts are undefined for the built-in
// type too).
constexpr U128 operator<<(U128 a, int k) {
  if (k == 0) return a;
  if (k >= 64) return {a.lo << (k - 64), 0};
  return {(a.hi << k) | (a.lo >> (64 - k)), a.lo << k};
}
constexpr U128 operator>>(U128 a, int k) {
  if (k == 0) return a;
  if (k >= 64) return {0, a.hi >> (k - 64)};
  return {a.hi >> k, (a.lo >> k) | (a.hi << (64 - k))};
}

constexpr bool operator==(U128 a, U128 b) { return a.hi == b.hi && a.lo == b.lo; }
constexpr bool operator<(U128 a, U128 b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }
constexpr bool operator>(U128 a, U128 b) { return b < a; }
constexpr bool operator<=(U128 a, U128 b) { return !(b < a); }
constexpr bool operator>=(U128 a, U128 b) { return !(a < b); }

// Quotient and remainder by restoring long division, one bit at a time
// (kernel_exp divides only on its rare exact path).  d must not be 0.
struct Division {
  U128 quotient, remainder;
};
constexpr Division divide(U128 n, U128 d) {
  Division r{};
  const int bits = n.hi != 0 ? 128 - std::countl_zero(n.hi) : 64 - std::countl_zero(n.lo);
  for (int k = bits - 1; k >= 0; --k) {
    r.remainder = (r.remainder << 1) | ((n >> k) & U128{1});
    r.quotient = r.quotient << 1;
    if (r.remainder >= d) {
      r.remainder = r.remainder - d;
      r.quotient.lo |= 1;
    }
  }
  return r;
}
constexpr U128 operator/(U128 n, U128 d) { return divide(n, d).quotient; }
constexpr U128 operator%(U128 n, U128 d) { return divide(n, d).remainder; }

constexpr U128& operator+=(U128& a, U128 b) { return a = a + b; }
constexpr U128& operator-=(U128& a, U128 b) { return a = a - b; }
constexpr U128& operator|=(U128& a, U128 b) { return a = a | b; }
constexpr U128& operator&=(U128& a, U128 b) { return a = a & b; }
constexpr U128& operator<<=(U128& a, int k) { return a = a << k; }
constexpr U128& operator>>=(U128& a, int k) { return a = a >> k; }

}  // namespace kt::wide
