// The vectorised exponential and kernel values against the scalar core, bit
// for bit, on every compiled SIMD target that this processor supports; the
// exponential against MPFR on a subset and its table against MPFR.
#include "core/kernel/kernel_simd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/kernel_exp.h"
#include "core/kernel/kernel_exp_table.h"
#include "core/kernel/numeric_core.h"
#include "core/pair/column_cache.h"
#include "mpfr_reference/mpfr_kernel_exp.h"

namespace {

using u64 = std::uint64_t;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLog2e = 1.4426950408889634;  // only to aim the arguments
constexpr double kLn2 = 0.6931471805599453;

// Sanitizer builds run the same cases on fewer random arguments.
#ifdef KT_TEST_SCALE_DOWN
constexpr std::size_t kScale = 20;
#else
constexpr std::size_t kScale = 1;
#endif

std::string hex(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

bool same_bits(double x, double y) { return std::bit_cast<u64>(x) == std::bit_cast<u64>(y); }

// One test on one target (GetParam()), which the test passes to the vector
// code; skipped where this processor does not support it.
class TargetTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!kt::simd::target_supported(GetParam()))
      GTEST_SKIP() << kt::simd::target_name(GetParam()) << " is not supported by this processor";
  }
};

std::string target_label(const ::testing::TestParamInfo<int>& info) {
  return kt::simd::target_name(info.param);
}

// ---------------------------------------------------------------------------
// Arguments of the exponential.

void add_log_uniform(std::vector<double>& out, std::mt19937_64& rng, u64 lo, u64 hi, std::size_t n) {
  std::uniform_int_distribution<u64> exponent(lo, hi);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(std::bit_cast<double>((rng() & 0x800FFFFFFFFFFFFFU) | (exponent(rng) << 52)));
}

void add_uniform(std::vector<double>& out, std::mt19937_64& rng, double lo, double hi, std::size_t n) {
  std::uniform_real_distribution<double> u(lo, hi);
  for (std::size_t i = 0; i < n; ++i) out.push_back(u(rng));
}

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

// Arguments a whose 2^f (f = t - rint(t), t = reference_t(a)) lies within
// 2^-62 of a midpoint between neighbouring values of q: the band where the
// vector evaluation's error decides, and which its rounding test must hand to
// the scalar function.  A margin narrower than that error gives wrong bits
// here long before random arguments show it.  Drawn over t in (-58, 3), so
// over every table interval and both sides of q = 1, kept by MPFR.
std::vector<double> near_midpoint_arguments(std::size_t want) {
  const std::size_t workers = std::max(1U, std::thread::hardware_concurrency());
  std::vector<std::vector<double>> found(workers);
  std::vector<std::thread> pool;
  for (std::size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      std::mt19937_64 rng(77 + w);
      std::uniform_real_distribution<double> u(-2.0, 40.0);
      mpfr_t y, z;
      mpfr_inits2(200, y, z, static_cast<mpfr_ptr>(nullptr));
      while (found[w].size() < (want + workers - 1) / workers) {
        const double a = u(rng);
        const double t = kt::mpfr::reference_t(a);
        const double f = t - std::nearbyint(t);
        mpfr_set_d(y, f, MPFR_RNDN);
        mpfr_exp2(y, y, MPFR_RNDN);
        // With s the spacing of q at 2^f, the midpoints are the odd multiples
        // of s/2: distance = |frac(2^f / s) - 1/2| s.
        const int grid = mpfr_cmp_ui(y, 1) >= 0 ? 52 : 53;
        mpfr_mul_2si(z, y, grid, MPFR_RNDN);
        mpfr_frac(z, z, MPFR_RNDN);
        mpfr_sub_d(z, z, 0.5, MPFR_RNDN);
        if (std::fabs(std::ldexp(mpfr_get_d(z, MPFR_RNDN), -grid)) < 0x1p-62) found[w].push_back(a);
      }
      mpfr_clears(y, z, static_cast<mpfr_ptr>(nullptr));
      mpfr_free_cache();
    });
  }
  for (std::thread& t : pool) t.join();
  std::vector<double> out;
  for (const std::vector<double>& f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// The arguments, in a fixed order: first the ones built to sit at the edges
// (the MPFR subset starts with them), then the random bulk.
std::vector<double> exp_arguments() {
  std::vector<double> args;
  // Special values and the shortcut thresholds: 0 and subnormals, |a| =
  // 2^-55 (K = 1 below), |a| = 2^10 (0 or infinity from there), infinities,
  // NaNs with payloads, the largest doubles.
  for (double a : {0.0, -0.0, 0x1p-1074, 0x1p-1022, 0x1p-56, 0x1p-55, 1024.0, 1e300,
                   std::numeric_limits<double>::max(), kInf, kNaN,
                   std::bit_cast<double>(u64{0x7FF0000000000001U}),
                   std::bit_cast<double>(u64{0xFFF8000000000123U})}) {
    add_neighbours(args, a, 40);
    add_neighbours(args, -a, 40);
  }
  // Where the result changes regime: K subnormal (t = -1022), the last
  // subnormal and 0 (t = -1074, -1075, -1075.5), overflow (t = 1024), r
  // leaving 0 (|t| = 1/2), the ends of the table (|f| = 1/2048, 1023/2048),
  // and every integer and half-integer t, where r changes (ties to even).
  for (double t : {-1022.0, -1074.0, -1075.0, -1075.5, 1024.0, 1023.5, 0.5, -0.5, 1.0 / 2048,
                   -1.0 / 2048, 1023.0 / 2048, -1023.0 / 2048})
    add_neighbours(args, -t / kLog2e, 2000);
  for (int k = -2956; k <= 2956; ++k) add_neighbours(args, -(k * 0.5) / kLog2e, 20);
  // 2^t next to the midpoints between neighbouring values of q near 1,
  // 1 + (2k+1) 2^-53 and 1 - (2k+1) 2^-54: for small t the spacing of 2^t is
  // far below the margin of the rounding test, so these sit right at it.
  for (int k = 0; k < 3000; ++k) {
    const double up = std::ldexp(2.0 * k + 1, -53) / kLn2;
    const double down = std::ldexp(2.0 * k + 1, -54) / kLn2;
    add_neighbours(args, -up / kLog2e, 30);
    add_neighbours(args, down / kLog2e, 30);
  }
  // Table points j/1024 + small offsets, and f = j/1024 exactly for r = 0.
  for (int j = -512; j <= 512; ++j) add_neighbours(args, -(j / 1024.0) / kLog2e, 100);
  for (double a : near_midpoint_arguments(40'000 / kScale)) args.push_back(a);

  std::mt19937_64 rng(20240612);
  const std::size_t bulk = 10'000'000 / kScale;
  add_uniform(args, rng, -1.0, 745.2, bulk / 2);           // the kernel's range
  add_uniform(args, rng, -745.2, -1.0, bulk / 10);         // K > 1 up to overflow
  add_log_uniform(args, rng, 968, 1032, bulk * 3 / 10);    // 2^-55 <= |a| < 2^10
  add_log_uniform(args, rng, 0, 2046, bulk / 10);          // every magnitude
  return args;
}

const std::vector<double>& exp_args() {
  static const std::vector<double> args = exp_arguments();
  return args;
}

const std::vector<double>& scalar_values() {
  static const std::vector<double> values = [] {
    std::vector<double> v(exp_args().size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = kt::kernel_exp(exp_args()[i]);
    return v;
  }();
  return values;
}

// The vector function on the arguments, in runs of varying length so that
// tails of every size go through too.
std::vector<double> vector_values(const std::vector<double>& args, std::int32_t target) {
  std::vector<double> out(args.size());
  std::size_t i = 0;
  for (std::int32_t run = 1; i < args.size(); run = run % 37 + 1) {
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(args.size() - i, 4096 + run));
    kt::kernel_exp_run(args.data() + i, n, out.data() + i, target);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

void expect_same(const std::vector<double>& args, const std::vector<double>& got,
                 const std::vector<double>& want, const char* what) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!same_bits(got[i], want[i]) && ++bad <= 10)
      ADD_FAILURE() << what << ": a = " << hex(args[i]) << " gives " << hex(got[i]) << ", want "
                    << hex(want[i]);
  }
  EXPECT_EQ(bad, 0U) << what << ": mismatches among " << args.size();
}

TEST_P(TargetTest, VectorExpMatchesScalarBitForBit) {
  const std::vector<double>& args = exp_args();
  expect_same(args, vector_values(args, GetParam()), scalar_values(), "against kernel_exp");
  std::printf("[ checked  ] %zu arguments against kernel_exp on %s\n", args.size(),
              kt::simd::target_name(GetParam()));
}

TEST_P(TargetTest, VectorExpMatchesMpfr) {
  // MPFR costs microseconds per argument: a subset, starting with every
  // argument built at an edge, evaluated on every core.
  const std::vector<double>& all = exp_args();
  const std::size_t n = std::min(all.size(), 1'000'000 / kScale);
  const std::vector<double> args(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  static std::vector<double> want;
  if (want.empty()) {
    want.resize(n);
    const std::size_t workers = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t block = (n + workers - 1) / workers;
    std::vector<std::thread> pool;
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&, w] {
        for (std::size_t i = w * block; i < std::min(n, (w + 1) * block); ++i)
          want[i] = kt::mpfr::reference_kernel_exp(args[i]);
        mpfr_free_cache();
      });
    }
    for (std::thread& t : pool) t.join();
  }
  expect_same(args, vector_values(args, GetParam()), want, "against MPFR");
  std::printf("[ checked  ] %zu arguments against MPFR on %s\n", n, kt::simd::target_name(GetParam()));
}

TEST(VectorExpTable, EntriesWithin2ToMinus106OfMpfr) {
  mpfr_t x, y, err;
  mpfr_inits2(320, x, y, err, static_cast<mpfr_ptr>(nullptr));
  const int half = kt::detail::kExp2TableHalf;
  for (int j = -half; j <= half; ++j) {
    const double hi = kt::detail::kExp2Hi[j + half], lo = kt::detail::kExp2Lo[j + half];
    mpfr_set_si_2exp(x, j, -kt::detail::kExp2TableShift, MPFR_RNDN);
    mpfr_exp2(x, x, MPFR_RNDN);  // 2^(j/1024)
    mpfr_set_d(y, hi, MPFR_RNDN);
    mpfr_add_d(y, y, lo, MPFR_RNDN);  // exact at 320 bits
    mpfr_sub(err, y, x, MPFR_RNDN);
    mpfr_div(err, err, x, MPFR_RNDN);
    EXPECT_LE(std::fabs(mpfr_get_d(err, MPFR_RNDN)), 0x1p-106) << "j = " << j;
    // The high part is the double nearest the value, the low part at most
    // half an ulp of it (the bounds of the evaluation rely on both).
    EXPECT_EQ(mpfr_get_d(x, MPFR_RNDN), hi) << "j = " << j;
    EXPECT_LE(std::fabs(lo), 0.5 * (std::nextafter(hi, kInf) - hi)) << "j = " << j;
  }
  EXPECT_EQ(kt::detail::kExp2Hi[half], 1.0);
  mpfr_clears(x, y, err, static_cast<mpfr_ptr>(nullptr));
  mpfr_free_cache();
}

// ---------------------------------------------------------------------------
// Whole columns and rows of K.

struct Patterns {
  std::int32_t d, n;
  std::vector<double> X, sq;
};

// n patterns of d features: random coordinates, exact duplicates (K = 1),
// near-duplicates (dist slightly below 0), and, when `specials`, a NaN, an
// infinity and a huge coordinate (squared norm infinite).
Patterns make_patterns(std::int32_t d, std::int32_t n, bool specials, std::mt19937_64& rng) {
  Patterns p{d, n, std::vector<double>(static_cast<std::size_t>(d) * n), std::vector<double>(n)};
  std::normal_distribution<double> normal(0.0, 1.0);
  for (double& x : p.X) x = normal(rng);
  if (d > 0 && n > 4) {
    std::copy_n(p.X.begin(), d, p.X.begin() + 2 * d);  // pattern 2 = pattern 0
    for (std::int32_t k = 0; k < d; ++k) p.X[3 * d + k] = std::nextafter(p.X[d + k], kInf);
  }
  if (specials && d > 0 && n > 8) {
    p.X[5 * d] = kNaN;
    p.X[6 * d + d - 1] = -kInf;
    p.X[7 * d] = 1e200;
  }
  kt::compute_sq_norms(p.X.data(), d, n, p.sq.data());
  return p;
}

TEST_P(TargetTest, FillSlotMatchesScalarFillBitForBit) {
  // Every column of K + ridge I through both fills, for feature counts from
  // none to many and pattern counts around and off the vector widths.
  std::mt19937_64 rng(99);
  const double scales[] = {0.0, 0.1, 1.0, 37.5, 1e6, 1e300, kInf};
  std::size_t values = 0;
  for (std::int32_t d : {0, 1, 2, 3, 10, 50}) {
    for (std::int32_t n : {1, 2, 3, 5, 7, 8, 9, 17, 31, 67}) {
      for (bool specials : {false, true}) {
        const Patterns p = make_patterns(d, n, specials, rng);
        for (double scale : scales) {
          const kt::KernelData data{p.X.data(), d, n, scale, p.sq.data(), GetParam()};
          std::vector<double> got(static_cast<std::size_t>(n) * 2), want(got.size());
          std::vector<std::int32_t> slot_of_pattern(n), pattern_of_slot(2);
          kt::ColumnCache vec{2, got.data(), slot_of_pattern.data(), pattern_of_slot.data()};
          kt::ColumnCache ref{2, want.data(), slot_of_pattern.data(), pattern_of_slot.data()};
          for (std::int32_t j = 0; j < n; ++j) {
            kt::fill_slot(vec, data, 0.25, j % 2, j);
            kt::fill_slot_reference(ref, data, 0.25, j % 2, j);
            const double* g = got.data() + static_cast<std::size_t>(j % 2) * n;
            const double* w = want.data() + static_cast<std::size_t>(j % 2) * n;
            for (std::int32_t i = 0; i < n; ++i) {
              ++values;
              ASSERT_TRUE(same_bits(g[i], w[i]))
                  << "d = " << d << ", n = " << n << ", kernel_scale = " << scale << ", K(" << i << ", "
                  << j << ") = " << hex(g[i]) << ", scalar " << hex(w[i]);
            }
          }
        }
      }
    }
  }
  std::printf("[ checked  ] %zu column entries on %s\n", values, kt::simd::target_name(GetParam()));
}

TEST_P(TargetTest, KernelRowMatchesGaussianKernelInBothOrders) {
  // Runs that start and end anywhere: a row K(r, first .. first+count-1), as
  // the conjugate-gradient trainer recomputes it, equals gaussian_kernel(r, j)
  // and gaussian_kernel(j, r).
  std::mt19937_64 rng(5);
  for (std::int32_t d : {1, 3, 10}) {
    const std::int32_t n = 41;
    const Patterns p = make_patterns(d, n, true, rng);
    const kt::KernelData data{p.X.data(), d, n, 0.7, p.sq.data(), GetParam()};
    std::vector<double> out(n);
    for (std::int32_t r : {0, 5, 17, 40}) {
      for (std::int32_t first : {0, 1, 3, 8}) {
        for (std::int32_t count : {0, 1, 4, 7, n - first}) {
          kt::kernel_row(data, r, first, count, out.data());
          for (std::int32_t m = 0; m < count; ++m) {
            ASSERT_TRUE(same_bits(out[m], kt::gaussian_kernel(data, r, first + m)))
                << "d = " << d << ", K(" << r << ", " << first + m << ")";
            ASSERT_TRUE(same_bits(out[m], kt::gaussian_kernel(data, first + m, r)))
                << "d = " << d << ", K(" << first + m << ", " << r << ")";
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, TargetTest, ::testing::Range(0, kt::simd::target_count()),
                         target_label);

TEST(SimdDispatch, BaselineIsLastAndAlwaysSupported) {
  const int last = kt::simd::target_count() - 1;
  EXPECT_STREQ(kt::simd::target_name(last), "baseline");
  EXPECT_TRUE(kt::simd::target_supported(last));
  EXPECT_FALSE(kt::simd::target_supported(kt::simd::target_count()));
  EXPECT_FALSE(kt::simd::target_supported(kt::simd_best));
  const int best = kt::simd::best_target();
  EXPECT_TRUE(kt::simd::target_supported(best));
  for (int t = 0; t < best; ++t) EXPECT_FALSE(kt::simd::target_supported(t)) << t;
  for (int t = 0; t < kt::simd::target_count(); ++t)
    std::printf("[ target   ] %s: %s%s\n", kt::simd::target_name(t),
                kt::simd::target_supported(t) ? "supported" : "not supported",
                t == best ? ", best" : "");
}

TEST(SimdDispatch, EveryChoiceGivesCodeThisProcessorRuns) {
  // A target's own code where it is supported; the best supported target's
  // for simd_best, for targets out of range and for unsupported ones.
  const char* best = kt::simd::target_name(kt::simd::best_target());
  for (const int t : {kt::simd_best, -2, kt::simd::target_count()})
    EXPECT_STREQ(kt::simd::target_code(t).name, best) << t;
  for (int t = 0; t < kt::simd::target_count(); ++t)
    EXPECT_STREQ(kt::simd::target_code(t).name,
                 kt::simd::target_supported(t) ? kt::simd::target_name(t) : best);
}

TEST(SimdDispatch, TargetsByName) {
  for (int t = 0; t < kt::simd::target_count(); ++t)
    EXPECT_EQ(kt::simd::target_named(kt::simd::target_name(t)),
              kt::simd::target_supported(t) ? t : kt::simd_best)
        << kt::simd::target_name(t);
  for (const char* name : {"", "AVX2", "avx", "baseline ", "neon2"})
    EXPECT_EQ(kt::simd::target_named(name), kt::simd_best) << '"' << name << '"';
  EXPECT_EQ(kt::simd::target_named(nullptr), kt::simd_best);
}

}  // namespace
