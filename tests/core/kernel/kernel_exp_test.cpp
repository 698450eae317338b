// kt::kernel_exp against its MPFR reference, bit for bit, on well over a
// million arguments; the fast evaluation of 2^f - 1 against its written
// error bound; every precision of the exact path against MPFR.
#include "core/kernel/kernel_exp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mpfr_reference/mpfr_kernel_exp.h"

namespace {

using kt::kernel_exp;
using kt::mpfr::reference_kernel_exp;
using kt::mpfr::reference_t;
using u64 = std::uint64_t;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();
constexpr double kLog2e = 1.4426950408889634;  // only to aim the sweeps

// Same result: NaN equals NaN, +0 and -0 differ.
bool same_bits(double x, double y) {
  if (std::isnan(x) && std::isnan(y)) return true;
  return std::bit_cast<u64>(x) == std::bit_cast<u64>(y);
}

std::string hex(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

// Runs body(i) for i in [0, n) on every core, in contiguous blocks.  MPFR
// keeps caches per thread; each worker frees its own.
template <class Body>
void parallel_for(std::size_t n, const Body& body) {
  const std::size_t workers = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t block = (n + workers - 1) / workers;
  std::vector<std::thread> pool;
  for (std::size_t w = 0; w < workers; ++w) {
    pool.emplace_back([w, n, block, &body] {
      for (std::size_t i = w * block; i < std::min(n, (w + 1) * block); ++i) body(i);
      mpfr_free_cache();
    });
  }
  for (std::thread& t : pool) t.join();
}

// Expects fn(a) to equal the reference bit for bit for every a; shows the
// first mismatches in hexadecimal.
template <class Fn>
void expect_matches_reference(const std::vector<double>& args, const Fn& fn, const char* what) {
  std::vector<double> want(args.size());
  parallel_for(args.size(), [&](std::size_t i) { want[i] = reference_kernel_exp(args[i]); });
  std::size_t bad = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const double got = fn(args[i]);
    if (!same_bits(got, want[i]) && ++bad <= 10)
      ADD_FAILURE() << what << ": a = " << hex(args[i]) << " gives " << hex(got)
                    << ", reference " << hex(want[i]);
  }
  EXPECT_EQ(bad, 0U) << what << ": mismatches among " << args.size() << " arguments";
  std::printf("[ checked  ] %zu arguments against MPFR: %s\n", args.size(), what);
}

void expect_matches_reference(const std::vector<double>& args, const char* what) {
  expect_matches_reference(args, [](double a) { return kernel_exp(a); }, what);
}

// a and `count` neighbouring doubles on each side.
void add_neighbours(std::vector<double>& out, double a, int count) {
  out.push_back(a);
  double up = a, down = a;
  for (int k = 0; k < count; ++k) {
    up = std::nextafter(up, kInf);
    down = std::nextafter(down, -kInf);
    out.push_back(up);
    out.push_back(down);
  }
}

// a + k * stride units in the last place of a, |k| <= count.
void add_strided(std::vector<double>& out, double a, int count, double stride) {
  const double ulp = std::nextafter(std::fabs(a), kInf) - std::fabs(a);
  for (int k = -count; k <= count; ++k) out.push_back(a + k * stride * ulp);
}

// Random sign and significand, biased exponent uniform in [lo, hi] (0 gives
// subnormals): log-uniform magnitudes.
void add_log_uniform(std::vector<double>& out, std::mt19937_64& rng, u64 lo, u64 hi, std::size_t n) {
  std::uniform_int_distribution<u64> exponent(lo, hi);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(std::bit_cast<double>((rng() & 0x800FFFFFFFFFFFFFU) | (exponent(rng) << 52)));
}

void add_uniform(std::vector<double>& out, std::mt19937_64& rng, double lo, double hi, std::size_t n) {
  std::uniform_real_distribution<double> u(lo, hi);
  for (std::size_t i = 0; i < n; ++i) out.push_back(u(rng));
}

// The doubles near a0 (within `count` on each side) whose t is exactly `t`.
std::vector<double> with_t(double a0, double t, int count) {
  std::vector<double> near, hits;
  add_neighbours(near, a0, count);
  for (double a : near)
    if (reference_t(a) == t) hits.push_back(a);
  return hits;
}

// ---------------------------------------------------------------------------
// The reference's last step must round once into the double range.

TEST(KernelExpReference, ScalingRoundsOnceIntoTheDoubleRange) {
  // ldexp of a double is exact or rounded once.  The q cover ties and odd and
  // even last bits; r spans the subnormals, underflow to 0 and overflow.
  const double qs[] = {1.0, 1.0 + 0x1p-52, 1.5, 1.25, 1.75, 0x1.6a09e667f3bcdp-1,
                       0x1.6a09e667f3bccp+0, 0x1.0000000000001p-1, 0x1.fffffffffffffp-1};
  mpfr_t q;
  mpfr_init2(q, 53);
  for (double qd : qs) {
    mpfr_set_d(q, qd, MPFR_RNDN);
    for (long r = -1135; r <= 1030; r += (r > -1000 && r < 1000) ? 97 : 1)
      EXPECT_TRUE(same_bits(kt::mpfr::scale_to_double(q, r), std::ldexp(qd, static_cast<int>(r))))
          << hex(qd) << " * 2^" << r;
  }
  // A tie between 0 and the smallest subnormal goes to 0; one between 1 and
  // 2 units goes to 2; just above the tie, up.
  const struct {
    double q;
    long r;
    double want;
  } exact[] = {{1.0, -1075, 0.0}, {1.5, -1074, 0x1p-1073}, {1.0 + 0x1p-52, -1075, kMinSub}};
  for (const auto& c : exact) {
    mpfr_set_d(q, c.q, MPFR_RNDN);
    EXPECT_TRUE(same_bits(kt::mpfr::scale_to_double(q, c.r), c.want)) << hex(c.q) << " * 2^" << c.r;
  }
  mpfr_clear(q);
}

// ---------------------------------------------------------------------------
// kernel_exp against the reference.

TEST(KernelExp, SpecialValues) {
  const struct {
    double a;
    double want;
  } cases[] = {
      {0.0, 1.0},        {-0.0, 1.0},         {kMinSub, 1.0},      {-kMinSub, 1.0},
      {kMinNormal, 1.0}, {-kMinNormal, 1.0},  {0x1p-56, 1.0},      {-0x1p-56, 1.0},
      {kMax, 0.0},       {-kMax, kInf},       {1024.0, 0.0},       {-1024.0, kInf},
      {745.2, 0.0},      {-710.0, kInf},      {kInf, kNaN},        {-kInf, kNaN},
      {kNaN, kNaN},      {-kNaN, kNaN},       {std::bit_cast<double>(u64{0x7FF0000000000001U}), kNaN},
  };
  std::vector<double> args;
  for (const auto& c : cases) {
    EXPECT_TRUE(same_bits(kernel_exp(c.a), c.want))
        << "a = " << hex(c.a) << " gives " << hex(kernel_exp(c.a)) << ", want " << hex(c.want);
    args.push_back(c.a);
  }
  expect_matches_reference(args, "special values");
}

TEST(KernelExp, MatchesReferenceOnAMillionArguments) {
  std::mt19937_64 rng(20240611);
  std::vector<double> args;
  add_uniform(args, rng, -1.0, 745.2, 1000000);
  expect_matches_reference(args, "uniform on [-1, 745.2]");
}

TEST(KernelExp, MatchesReferenceAcrossMagnitudes) {
  std::mt19937_64 rng(7);
  std::vector<double> args;
  add_log_uniform(args, rng, 0, 1022, 100000);     // |a| < 1, down to subnormals
  add_log_uniform(args, rng, 1023, 1032, 50000);   // 1 <= |a| < 2^10
  add_log_uniform(args, rng, 1033, 2046, 20000);   // huge, up to DBL_MAX
  add_uniform(args, rng, -745.2, -1.0, 100000);    // K > 1, up to overflow
  expect_matches_reference(args, "log-uniform magnitudes and negative arguments");
}

TEST(KernelExp, MatchesReferenceAroundThresholds) {
  // Where behaviour changes: the shortcut K = 1 (|a| < 2^-55), q = 1 for
  // |t| < 2^-54, r leaving 0 (|t| = 1/2), K subnormal (t = -1022), the last
  // subnormal and zero (t = -1074, -1075, -1075.5), overflow (t = 1024), the
  // shortcut to 0 or infinity (|a| = 2^10), and the largest doubles.
  const double centres[] = {0x1p-55,        0x1p-54 / kLog2e, 0.5 / kLog2e,   1022 / kLog2e,
                            1074 / kLog2e,  1075 / kLog2e,    1075.5 / kLog2e, 1024 / kLog2e,
                            1024.0,         kMax};
  std::vector<double> args;
  for (double c : centres) {
    for (double s : {c, -c}) {
      add_neighbours(args, s, 1000);
      if (c != kMax) add_strided(args, s, 300, 0x1p20);
    }
  }
  expect_matches_reference(args, "sweeps around thresholds");
}

TEST(KernelExp, HalfIntegerTRoundsToEven) {
  // Arguments whose t is exactly k + 1/2: r must be the even neighbour, and
  // f = +-1/2 is the end of the range of 2^f - 1.
  std::vector<double> args;
  for (int k = -1478; k <= 1477; ++k) {
    const double t = k + 0.5;
    for (double a : with_t(-t / kLog2e, t, 8)) args.push_back(a);
  }
  EXPECT_GT(args.size(), 1000U);
  expect_matches_reference(args, "t a half-integer");
}

TEST(KernelExp, IntegerTGivesAPowerOfTwo) {
  // Where t is an integer k, f = 0 and K = 2^k exactly (0 below 2^-1075,
  // infinity from 2^1024): checked without MPFR.  Around each such a, f is
  // tiny and 1 + E rounds near 1 from either side: checked with MPFR.
  std::vector<double> near;
  std::size_t exact = 0;
  for (int k = -1480; k <= 1480; ++k) {
    if (k == 0) continue;
    const double a0 = -k / kLog2e;
    for (double a : with_t(a0, k, 8)) {
      EXPECT_TRUE(same_bits(kernel_exp(a), std::ldexp(1.0, k))) << "a = " << hex(a) << ", t = " << k;
      ++exact;
    }
    add_neighbours(near, a0, 30);
  }
  EXPECT_GT(exact, 1000U);
  expect_matches_reference(near, "t near an integer");
}

TEST(KernelExp, IndependentOfTheRoundingMode) {
  // The result is built from integers alone: the FPU's rounding mode must
  // not change a bit.
  std::mt19937_64 rng(3);
  std::vector<double> args;
  add_uniform(args, rng, -745.2, 745.2, 20000);
  add_log_uniform(args, rng, 0, 1022, 5000);
  std::vector<double> nearest;
  for (double a : args) nearest.push_back(kernel_exp(a));
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < args.size(); ++i) bad += same_bits(kernel_exp(args[i]), nearest[i]) ? 0 : 1;
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(bad, 0U) << "rounding mode " << mode;
  }
}

// ---------------------------------------------------------------------------
// 2^f - 1 itself, through the test entry points.

struct Dyadic {
  bool neg;
  u64 m;
  int e;  // f = (-1)^neg m 2^e, 2^-54 <= |f| <= 1/2
};

void set_f(mpfr_t f, const Dyadic& d) {
  mpfr_set_uj_2exp(f, d.m, d.e, MPFR_RNDN);  // exact at 64 bits
  if (d.neg) mpfr_neg(f, f, MPFR_RNDN);
}

// f of every kind the fast path distinguishes: 53- and 64-bit significands
// over the whole range of |f|; f at, near and halfway between the table
// points j/256; the ends 1/2 and 2^-54 and significands of a few bits.
std::vector<Dyadic> sample_f(std::mt19937_64& rng, std::size_t n) {
  std::vector<Dyadic> out;
  std::uniform_int_distribution<int> binade(-54, -2), j(1, 128), kind(0, 3);
  for (std::size_t i = 0; i < n; ++i) {
    const bool neg = (rng() & 1) != 0;
    switch (kind(rng)) {
      case 0: out.push_back({neg, (rng() >> 11) | (u64{1} << 52), binade(rng) - 52}); break;
      case 1: out.push_back({neg, rng() | (u64{1} << 63), binade(rng) - 63}); break;
      case 2: {
        // j/256 +- d 2^-60 with d < 2^40: f near a table point (below 1/2).
        const u64 d = rng() >> 24;
        const int jj = j(rng);
        const u64 base = static_cast<u64>(jj) << 52;
        out.push_back({neg, (rng() & 1) != 0 || jj == 128 ? base - d : base + d, -60});
        break;
      }
      default: out.push_back({neg, (rng() >> 45) | (u64{1} << 18), binade(rng) - 18}); break;
    }
  }
  for (int k = 1; k <= 128; ++k) {
    for (bool neg : {false, true}) {
      out.push_back({neg, static_cast<u64>(k), -8});          // j/256 exactly
      out.push_back({neg, static_cast<u64>(2 * k - 1), -9});  // halfway between
    }
  }
  for (bool neg : {false, true}) {
    out.push_back({neg, 1, -1});
    out.push_back({neg, 1, -54});
    out.push_back({neg, ~u64{0}, -64 - 53});  // just below 2^-53
  }
  return out;
}

// |2^f - 1| rounded to 64 bits as sig 2^exp, 2^63 <= sig < 2^64.
void mpfr_exp2m1_64(const Dyadic& d, u64& sig, int& exp) {
  mpfr_t f, E;
  mpfr_init2(f, 64);
  mpfr_init2(E, 64);
  set_f(f, d);
  mpfr_exp2m1(E, f, MPFR_RNDN);
  mpfr_abs(E, E, MPFR_RNDN);
  exp = static_cast<int>(mpfr_get_exp(E)) - 64;
  mpfr_mul_2si(E, E, -exp, MPFR_RNDN);
  sig = mpfr_get_uj(E, MPFR_RNDN);
  mpfr_clears(f, E, static_cast<mpfr_ptr>(nullptr));
}

TEST(Exp2m1Fast, ErrorStaysWithinItsBound) {
  // The rounding test relies on |approximation - |2^f - 1|| <= err: measure
  // the actual error against a 320-bit value.
  std::mt19937_64 rng(11);
  const std::vector<Dyadic> fs = sample_f(rng, 100000);
  std::vector<double> ratio(fs.size());
  parallel_for(fs.size(), [&](std::size_t i) {
    const kt::detail::Exp2m1Approx w = kt::detail::exp2m1_fast(fs[i].neg, fs[i].m, fs[i].e);
    mpfr_t f, E, A, lo;
    mpfr_inits2(320, f, E, A, lo, static_cast<mpfr_ptr>(nullptr));
    set_f(f, fs[i]);
    mpfr_exp2m1(E, f, MPFR_RNDN);
    mpfr_abs(E, E, MPFR_RNDN);
    mpfr_mul_2si(E, E, -w.exp, MPFR_RNDN);  // in units of the last place
    mpfr_set_uj_2exp(A, w.hi, 64, MPFR_RNDN);
    mpfr_set_uj(lo, w.lo, MPFR_RNDN);
    mpfr_add(A, A, lo, MPFR_RNDN);  // the 128-bit approximation, exact
    mpfr_sub(A, A, E, MPFR_RNDN);
    ratio[i] = std::fabs(mpfr_get_d(A, MPFR_RNDN)) / static_cast<double>(w.err);
    if (w.hi < (u64{1} << 63)) ratio[i] = kInf;  // not normalised
    mpfr_clears(f, E, A, lo, static_cast<mpfr_ptr>(nullptr));
  });
  std::size_t bad = 0, undecided = 0;
  for (std::size_t i = 0; i < fs.size(); ++i) {
    if (!(ratio[i] <= 1.0) && ++bad <= 10)
      ADD_FAILURE() << "f = " << (fs[i].neg ? "-" : "") << fs[i].m << " * 2^" << fs[i].e
                    << ": error " << ratio[i] << " times its bound";
    const kt::detail::Exp2m1Approx w = kt::detail::exp2m1_fast(fs[i].neg, fs[i].m, fs[i].e);
    const u64 dist = w.lo >= (u64{1} << 63) ? w.lo - (u64{1} << 63) : (u64{1} << 63) - w.lo;
    undecided += dist <= w.err ? 1 : 0;
  }
  EXPECT_EQ(bad, 0U);
  std::printf("[ checked  ] %zu values of 2^f - 1: largest error %.3f of its bound, %zu undecided\n",
              fs.size(), *std::max_element(ratio.begin(), ratio.end()), undecided);
}

TEST(Exp2m1Exact, EveryPrecisionMatchesMpfr) {
  // Each Ziv level on its own must decide random f and give MPFR's rounding.
  const struct {
    int limbs;
    std::size_t count;
  } levels[] = {{4, 20000}, {8, 5000}, {16, 1000}, {32, 200}};
  std::mt19937_64 rng(5);
  for (const auto& level : levels) {
    const std::vector<Dyadic> fs = sample_f(rng, level.count);
    struct Result {
      bool decided;
      u64 sig, want_sig;
      int exp, want_exp;
    };
    std::vector<Result> res(fs.size());
    parallel_for(fs.size(), [&](std::size_t i) {
      Result& r = res[i];
      r.decided = kt::detail::exp2m1_exact(fs[i].neg, fs[i].m, fs[i].e, level.limbs, r.sig, r.exp);
      mpfr_exp2m1_64(fs[i], r.want_sig, r.want_exp);
    });
    std::size_t bad = 0;
    for (std::size_t i = 0; i < fs.size(); ++i) {
      const Result& r = res[i];
      if ((!r.decided || r.sig != r.want_sig || r.exp != r.want_exp) && ++bad <= 10)
        ADD_FAILURE() << level.limbs << " words, f = " << (fs[i].neg ? "-" : "") << fs[i].m << " * 2^"
                      << fs[i].e << ": " << (r.decided ? "" : "undecided, ") << r.sig << " * 2^" << r.exp
                      << ", MPFR " << r.want_sig << " * 2^" << r.want_exp;
    }
    EXPECT_EQ(bad, 0U) << level.limbs << " words";
    std::printf("[ checked  ] %zu values of 2^f - 1 with %d words\n", fs.size(), level.limbs);
  }
}

TEST(KernelExp, ExactPathMatchesReference) {
  // The whole function with the rounding test widened: by 2^57 units, about
  // one argument in 64 takes the exact path; from 2^63 on, every one does.
  std::mt19937_64 rng(13);
  std::vector<double> args;
  add_uniform(args, rng, -1.0, 745.2, 60000);
  add_uniform(args, rng, -745.2, -1.0, 20000);
  add_log_uniform(args, rng, 968, 1022, 20000);  // 2^-55 <= |a| < 1
  for (u64 margin : {u64{1} << 57, ~u64{0}}) {
    expect_matches_reference(
        args, [margin](double a) { return kt::detail::kernel_exp_margin(a, margin); },
        margin == ~u64{0} ? "exact path for every argument" : "exact path for one in 64");
  }
}

}  // namespace
