// The two-word 128-bit integers of core/kernel/wide_uint.h (the path of
// compilers without unsigned __int128) against unsigned __int128: every
// operator on operands chosen to reach the carries, borrows and shift
// boundaries; and kernel_exp compiled on that path (this file includes
// kernel_exp.cpp with KT_KERNEL_EXP_PORTABLE_WIDE, its entry points in
// kt::halves) against the library's, bit for bit, on the fast and on the
// exact path, and against MPFR on a sample.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/kernel_exp.h"
#include "core/kernel/wide_uint.h"
#include "mpfr_reference/mpfr_kernel_exp.h"

#define KT_KERNEL_EXP_PORTABLE_WIDE 1
#define KT_KERNEL_EXP_VARIANT halves
#include "core/kernel/kernel_exp.cpp"

namespace {

using kt::wide::U128;
using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 native;

native to_native(U128 x) { return (static_cast<native>(x.hi) << 64) | x.lo; }
U128 to_wide(native x) { return {static_cast<u64>(x >> 64), static_cast<u64>(x)}; }

std::string text(native x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(x >> 64),
                static_cast<unsigned long long>(x));
  return buf;
}

// Words that reach the edge cases: 0, 1, all ones, single bits, the 32-bit
// half boundaries, and random words.
std::vector<u64> words(std::mt19937_64& rng) {
  std::vector<u64> w = {0, 1, 2, 0xFFFFFFFFU, 0x100000000U, 0xFFFFFFFFFFFFFFFFU, 0x8000000000000000U,
                        0x7FFFFFFFFFFFFFFFU, 0xFFFFFFFF00000000U, 0x00000000FFFFFFFFU};
  for (int k = 0; k < 64; k += 7) w.push_back(u64{1} << k);
  for (int k = 0; k < 40; ++k) w.push_back(rng());
  return w;
}

TEST(WideUint, EveryOperatorMatchesTheBuiltInType) {
  std::mt19937_64 rng(17);
  const std::vector<u64> w = words(rng);
  std::vector<native> values;
  for (const u64 hi : w)
    for (const u64 lo : {u64{0}, u64{1}, u64{0xFFFFFFFFFFFFFFFFU}, rng(), rng()})
      values.push_back((static_cast<native>(hi) << 64) | lo);
  for (const u64 lo : w) values.push_back(lo);  // high word 0

  int failures = 0;
  auto check = [&](const char* op, native a, native b, native expected, U128 actual) {
    if (to_native(actual) != expected && failures++ < 10)
      ADD_FAILURE() << text(a) << " " << op << " " << text(b) << ": " << text(to_native(actual))
                    << " != " << text(expected);
  };
  for (const native a : values) {
    const U128 wa = to_wide(a);
    for (const native b : values) {
      const U128 wb = to_wide(b);
      check("+", a, b, a + b, wa + wb);
      check("-", a, b, a - b, wa - wb);
      check("*", a, b, a * b, wa * wb);
      check("&", a, b, a & b, wa & wb);
      check("|", a, b, a | b, wa | wb);
      check("^", a, b, a ^ b, wa ^ wb);
      if (b != 0) {
        check("/", a, b, a / b, wa / wb);
        check("%", a, b, a % b, wa % wb);
      }
      EXPECT_EQ(a < b, wa < wb);
      EXPECT_EQ(a == b, wa == wb);
      EXPECT_EQ(a >= b, wa >= wb);
    }
    for (int k = 0; k < 128; ++k) {
      check("<<", a, k, a << k, wa << k);
      check(">>", a, k, a >> k, wa >> k);
    }
    check("~", a, 0, ~a, ~wa);
    EXPECT_EQ(static_cast<bool>(a), static_cast<bool>(wa));
    EXPECT_EQ(static_cast<int>(a), static_cast<int>(wa));
  }
  for (const u64 a : w)
    for (const u64 b : w) {
      check("x", a, b, static_cast<native>(a) * b, kt::wide::product(a, b));
      check("x", a, b, static_cast<native>(a) * b, kt::wide::product_from_halves(a, b));
    }
  EXPECT_EQ(failures, 0);
}

// Same result: NaN equals NaN, +0 and -0 differ.
bool same_bits(double x, double y) {
  if (std::isnan(x) && std::isnan(y)) return true;
  return std::bit_cast<u64>(x) == std::bit_cast<u64>(y);
}

// Arguments over the whole range of kernel_exp: random doubles of every
// exponent, the ones near the underflow to subnormals and to zero, and the
// special values.
std::vector<double> arguments() {
  std::mt19937_64 rng(29);
  std::vector<double> a = {0.0, -0.0, 1.0, -1.0, 708.39641853226408, 745.13321910194110,
                           745.1332191019412, 1e308, std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  std::uniform_real_distribution<double> range(0.0, 760.0), edge(700.0, 746.0);
  for (int k = 0; k < 200000; ++k) a.push_back(range(rng));
  for (int k = 0; k < 50000; ++k) a.push_back(edge(rng));
  for (int k = 0; k < 50000; ++k) {
    const double x = std::bit_cast<double>(rng() >> 1);  // every positive exponent
    if (std::isfinite(x)) a.push_back(x);
  }
  return a;
}

TEST(WideUint, KernelExpOnTheTwoWordPathGivesTheLibrarysBits) {
  int failures = 0;
  std::size_t k = 0;
  for (const double a : arguments()) {
    const double expected = kt::kernel_exp(a);
    const double fast = kt::halves::kernel_exp(a);
    if (!same_bits(fast, expected) && failures++ < 10)
      ADD_FAILURE() << "kernel_exp(" << a << "): " << fast << " != " << expected;
    // Every 16th argument through the exact path as well.
    if (k++ % 16 == 0) {
      const double exact = kt::halves::detail::kernel_exp_margin(a, u64{1} << 63);
      if (!same_bits(exact, kt::detail::kernel_exp_margin(a, u64{1} << 63)) && failures++ < 10)
        ADD_FAILURE() << "exact path at " << a;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(WideUint, TwoToTheFMinusOneMatchesOnBothPaths) {
  std::mt19937_64 rng(31);
  int failures = 0;
  for (int k = 0; k < 20000; ++k) {
    // f = m 2^e in a binade from 2^-54 to 2^-2, with a 64- or a 53-bit m.
    const int binade = -54 + static_cast<int>(rng() % 53);
    const bool full = (k & 1) != 0;
    const u64 m = full ? rng() | (u64{1} << 63) : (rng() >> 11) | (u64{1} << 52);
    const int e = binade - (full ? 63 : 52);
    const bool neg = (rng() & 1) != 0;
    const auto fast = kt::detail::exp2m1_fast(neg, m, e);
    const auto wide = kt::halves::detail::exp2m1_fast(neg, m, e);
    if ((fast.hi != wide.hi || fast.lo != wide.lo || fast.exp != wide.exp || fast.err != wide.err) &&
        failures++ < 10)
      ADD_FAILURE() << "exp2m1_fast(" << neg << ", " << m << ", " << e << ")";
    for (const int limbs : {4, 8}) {
      u64 sig = 0, wide_sig = 0;
      int exp = 0, wide_exp = 0;
      const bool proven = kt::detail::exp2m1_exact(neg, m, e, limbs, sig, exp);
      const bool wide_proven = kt::halves::detail::exp2m1_exact(neg, m, e, limbs, wide_sig, wide_exp);
      if ((proven != wide_proven || sig != wide_sig || exp != wide_exp) && failures++ < 10)
        ADD_FAILURE() << "exp2m1_exact(" << neg << ", " << m << ", " << e << ", " << limbs << ")";
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(WideUint, KernelExpOnTheTwoWordPathMatchesMpfr) {
  const std::vector<double> a = arguments();
  int failures = 0;
  for (std::size_t k = 0; k < a.size(); k += 37) {
    const double reference = kt::mpfr::reference_kernel_exp(a[k]);
    if (!same_bits(kt::halves::kernel_exp(a[k]), reference) && failures++ < 10)
      ADD_FAILURE() << "kernel_exp(" << a[k] << ") against MPFR";
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
