// pcg_fit's Nystrom factor by the vector code against the plain loops, bit
// for bit on every SIMD target: F, the pivots, mu and L of whole builds at
// sizes that cut every register tile and round, at several team sizes, and
// F'F's rows for ranges of rows that start and end inside a tile; then the
// preconditioner's apply against its plain loops.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/factor/nystrom_simd.h"
#include "core/kernel/numeric_core.h"
#include "core/kernel/simd_dispatch.h"
#include "core/team/team.h"
#include "tests/support/pair_fixture.h"
#include "trainers/pcg_fit/nystrom_preconditioner.h"

namespace kt {
namespace {

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// A factor's arrays, every double filled with a pattern the build must
// overwrite wherever it is read back.
struct FactorArrays {
  std::vector<double> factor, residual, column, block, round, small;
  std::vector<std::int32_t> drawn, pivots;
  NystromFactor f;

  FactorArrays(std::int32_t n, std::int32_t k)
      : factor(static_cast<std::size_t>(n) * k, -7.0),
        residual(n, -7.0),
        column(n, -7.0),
        block(static_cast<std::size_t>(n) * pcg_pivot_block, -7.0),
        round(static_cast<std::size_t>(nystrom_round_doubles(k)), -7.0),
        small(static_cast<std::size_t>(k) * k, -7.0),
        drawn(2 * pcg_pivot_block, -1),
        pivots(k, -1) {
    f.n = n;
    f.k = k;
    f.factor = factor.data();
    f.residual = residual.data();
    f.column = column.data();
    f.block = block.data();
    f.round = round.data();
    f.drawn = drawn.data();
    f.small = small.data();
    f.pivots = pivots.data();
  }
};

struct BuildCase {
  std::int32_t n;
  std::int32_t d;
  std::int32_t k;
  double kernel_scale;
};

class NystromFactorMatchesPlainLoops : public ::testing::TestWithParam<int> {};

TEST_P(NystromFactorMatchesPlainLoops, AtAwkwardSizesAndEveryTeamSize) {
  const int target = GetParam();
  if (!simd::target_supported(target))
    GTEST_SKIP() << simd::target_name(target) << " is not supported";
  // n a multiple of no tile; k = 1 and 3 (rounds of fewer candidates than a
  // pivot group), 64 and 65 (a whole round, then a round of one), 130 (three
  // rounds, the last of two); 17 patterns under a wide kernel, k = n, where
  // the rank the rounds reach is the data's own.
  const BuildCase cases[] = {{17, 2, 17, 0.05}, {203, 5, 1, 2.0},  {203, 5, 3, 2.0},
                             {203, 5, 64, 2.0}, {203, 5, 65, 2.0}, {203, 5, 130, 2.0},
                             {331, 3, 97, 0.7}};
  for (const BuildCase& c : cases) {
    const testing::PairFixture source = testing::sinc_fixture(c.n, c.d);
    std::vector<double> sq(static_cast<std::size_t>(c.n));
    compute_sq_norms(source.X.data(), c.d, c.n, sq.data());
    const KernelData data{source.X.data(), c.d, c.n, c.kernel_scale, sq.data(), target};
    for (const double ridge : {0.0, 0.01}) {
      FactorArrays plain(c.n, c.k);
      Team one = team_start(1);
      reference::build_nystrom_factor(data, ridge, plain.f, one, nullptr);
      team_stop(one);
      ASSERT_GT(plain.f.rank, 0);
      if (c.n > 100) {
        ASSERT_EQ(plain.f.rank, c.k) << "the rounds must reach the rank";
      }
      for (const int threads : {1, 2, 3, 7}) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << ", k " << c.k << ", ridge " << ridge
                                          << ", threads " << threads);
        FactorArrays fast(c.n, c.k);
        Team team = team_start(threads);
        build_nystrom_factor(data, ridge, fast.f, team, nullptr);
        team_stop(team);
        EXPECT_EQ(fast.f.rank, plain.f.rank);
        EXPECT_EQ(std::memcmp(&fast.f.mu, &plain.f.mu, sizeof(double)), 0);
        EXPECT_EQ(fast.f.candidates, plain.f.candidates);
        EXPECT_TRUE(same_bits(fast.factor, plain.factor));
        EXPECT_TRUE(same_bits(fast.pivots, plain.pivots));
        EXPECT_TRUE(same_bits(fast.small, plain.small));  // L, and the untouched upper part
        EXPECT_TRUE(same_bits(fast.residual, plain.residual));
      }
    }
  }
}

// F'F's terms for a chunk of rows, rows a in [a_begin, a_end), against the
// plain chain of every entry; entries above the diagonal and rows outside
// the range keep their values.
TEST_P(NystromFactorMatchesPlainLoops, GramRowsOfAnyRangeAndChunk) {
  const int target = GetParam();
  if (!simd::target_supported(target))
    GTEST_SKIP() << simd::target_name(target) << " is not supported";
  const std::int32_t n = 45, k = 61;
  std::vector<double> factor(static_cast<std::size_t>(n) * k);
  std::uint64_t state = 12345;
  for (double& v : factor) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    v = static_cast<double>(state >> 11) * 0x1p-53 - 0.5;
  }
  struct Range {
    std::int32_t i0, i1, a_begin, a_end;
  };
  const Range ranges[] = {{0, 45, 0, 61}, {0, 1, 0, 1},    {3, 40, 5, 29},
                          {7, 8, 13, 14}, {0, 45, 37, 61}, {10, 45, 0, 50}};
  for (const Range& g : ranges) {
    SCOPED_TRACE(::testing::Message() << "rows " << g.i0 << ".." << g.i1 << ", a " << g.a_begin
                                      << ".." << g.a_end);
    std::vector<double> expected(static_cast<std::size_t>(k) * k);
    for (std::size_t e = 0; e < expected.size(); ++e) expected[e] = 0.25 * static_cast<double>(e);
    std::vector<double> gram(expected);
    for (std::int32_t a = g.a_begin; a < g.a_end; ++a)
      for (std::int32_t b = 0; b <= a; ++b) {
        double c = expected[static_cast<std::size_t>(a) * k + b];
        for (std::int32_t i = g.i0; i < g.i1; ++i)
          c = c + factor[static_cast<std::size_t>(i) * k + a] *
                      factor[static_cast<std::size_t>(i) * k + b];
        expected[static_cast<std::size_t>(a) * k + b] = c;
      }
    nystrom_gram_rows(factor.data(), k, g.i0, g.i1, g.a_begin, g.a_end, gram.data(), target);
    EXPECT_TRUE(same_bits(gram, expected));
  }
}

// The preconditioner's apply against its plain loops, bit for bit, at every
// team size and for 1 to 3 sides: a factor of full rank, one whose rounds
// stop short of k (17 patterns under a wide kernel) and one of rank 1 (the
// last row of L is the first); the back solve goes along L's rows, the
// definition down its columns.
TEST(NystromApply, MatchesThePlainLoopsAtEveryTeamSizeAndSideCount) {
  const BuildCase cases[] = {{203, 5, 130, 2.0}, {17, 2, 17, 0.05}, {50, 3, 1, 1.0}, {331, 3, 97, 0.7}};
  for (const BuildCase& c : cases) {
    const testing::PairFixture source = testing::sinc_fixture(c.n, c.d);
    std::vector<double> sq(static_cast<std::size_t>(c.n));
    compute_sq_norms(source.X.data(), c.d, c.n, sq.data());
    const KernelData data{source.X.data(), c.d, c.n, c.kernel_scale, sq.data(), simd_best};
    FactorArrays built(c.n, c.k);
    Team one = team_start(1);
    build_nystrom_factor(data, 0.01, built.f, one, nullptr);
    team_stop(one);
    ASSERT_GT(built.f.rank, 0);
    constexpr int kSides = 3;
    std::vector<std::vector<double>> v(kSides, std::vector<double>(c.n));
    for (int r = 0; r < kSides; ++r)
      for (std::int32_t i = 0; i < c.n; ++i) v[r][i] = source.y[i] * (r + 1) - 0.125 * i;
    const double* vp[kSides] = {v[0].data(), v[1].data(), v[2].data()};
    for (int sides = 1; sides <= kSides; ++sides) {
      std::vector<std::vector<double>> expected(sides, std::vector<double>(c.n));
      std::vector<double*> ep;
      for (auto& e : expected) ep.push_back(e.data());
      std::vector<double> w(static_cast<std::size_t>(sides) * c.k);
      reference::apply_nystrom_inverse(built.f, sides, vp, ep.data(), w.data());
      for (const int threads : {1, 2, 3, 7}) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << ", rank " << built.f.rank << ", sides "
                                          << sides << ", threads " << threads);
        std::vector<std::vector<double>> z(sides, std::vector<double>(c.n, -7.0));
        std::vector<double*> zp;
        for (auto& e : z) zp.push_back(e.data());
        Team team = team_start(threads);
        apply_nystrom_inverse(built.f, sides, vp, zp.data(), w.data(), team);
        team_stop(team);
        for (int r = 0; r < sides; ++r) EXPECT_TRUE(same_bits(z[r], expected[r])) << "side " << r;
      }
    }
  }
}

std::string target_label(const ::testing::TestParamInfo<int>& param) {
  return simd::target_name(param.param);
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, NystromFactorMatchesPlainLoops,
                         ::testing::Range(0, simd::target_count()), target_label);

}  // namespace
}  // namespace kt
