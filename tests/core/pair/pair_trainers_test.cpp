// The trainers' fast paths against their plain reference paths, on varied
// problems: every output, the final gradient, the gain, the index cells and
// the whole cache must be identical bit for bit.  Includes runs whose
// arithmetic produces infinities and NaNs, and every cache size from one
// slot to a full cache, on every compiled target.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/kernel/simd_dispatch.h"
#include "trainers/pairfit_maxgain/maxgain_solver.h"
#include "trainers/pairfit_maxviol/maxviol_solver.h"
#include "tests/support/pair_fixture.h"

namespace kt {
namespace {

using testing::PairFixture;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Compares representations, not values: 0.0 and -0.0 count as different, and two NaNs with the
// same payload count as equal. With == both answers would be reversed, and the runs that break
// down into NaN could not be compared at all.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_doubles(const std::vector<double>& actual, const std::vector<double>& expected,
                         const char* what) {
  // ASSERT_EQ returns from this helper on a mismatch, so the loop below never indexes past the
  // shorter vector. The caller carries on with its other comparisons.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  std::size_t differing = 0;
  for (std::size_t k = 0; k < actual.size(); ++k) {
    // The && matters: the counter moves only when the bits differ, so it counts each difference
    // while just the first three are printed. With 10 differing entries there are 3 messages, and
    // the check after the loop reports 10.
    if (!same_bits(actual[k], expected[k]) && differing++ < 3)
      ADD_FAILURE() << what << "[" << k << "]: " << actual[k] << " != " << expected[k];
  }
  EXPECT_EQ(differing, 0u) << what;
}

void expect_same_run(const PairFixture& fast, const PairFixture& reference) {
  EXPECT_EQ(fast.info.iterations, reference.info.iterations);
  EXPECT_EQ(fast.info.stopped_at_limit, reference.info.stopped_at_limit);
  expect_same_doubles(fast.alpha, reference.alpha, "alpha");
  expect_same_doubles(fast.gradient, reference.gradient, "gradient");
  expect_same_doubles(fast.gain, reference.gain, "gain");
  expect_same_doubles(fast.slot_columns, reference.slot_columns, "slot_columns");
  EXPECT_EQ(fast.slot_of_pattern, reference.slot_of_pattern);
  EXPECT_EQ(fast.pattern_of_slot, reference.pattern_of_slot);
  EXPECT_EQ(fast.first_index, reference.first_index);
  EXPECT_EQ(fast.second_index, reference.second_index);
  // The scalars go through same_bits as well, since EXPECT_EQ would fail on two identical NaNs,
  // which the broken-down runs may produce.
  EXPECT_TRUE(same_bits(fast.bias, reference.bias)) << fast.bias << " " << reference.bias;
  EXPECT_TRUE(same_bits(fast.kernel_evaluations, reference.kernel_evaluations));
  EXPECT_TRUE(same_bits(fast.primal_objective, reference.primal_objective));
  EXPECT_TRUE(same_bits(fast.dual_objective, reference.dual_objective));
}

// Both pointers share one signature, so PairFixture::run can drive either path with the same
// arguments.
struct Trainer {
  const char* name;
  PairRunInfo (*fast)(const TrainingProblem&, PairWorkspace&, const TrainingResults&,
                      std::int32_t);
  PairRunInfo (*reference)(const TrainingProblem&, PairWorkspace&, const TrainingResults&,
                           std::int32_t);
};

const Trainer trainers[] = {
    {"pairfit_maxviol", pairfit_maxviol_solve, reference::pairfit_maxviol_solve},
    {"pairfit_maxgain", pairfit_maxgain_solve, reference::pairfit_maxgain_solve},
};

// Runs both paths of both trainers on the fixture, on every target.
void expect_paths_agree(const PairFixture& problem, std::int32_t iteration_limit,
                        const std::string& what) {
  for (std::int32_t t = 0; t < simd::target_count(); ++t) {
    // A target can be compiled in and still not be usable on this processor, so it is passed over
    // without failing the test.
    if (!simd::target_supported(t)) continue;
    for (const Trainer& trainer : trainers) {
      SCOPED_TRACE(what + " " + trainer.name + " on " + simd::target_name(t));
      // Each path gets its own copy of the fixture, because a run leaves its results in the
      // fixture's members. Both therefore start from the same state, and the caller's problem
      // stays unchanged for the next trainer and target.
      PairFixture fast = problem;
      fast.simd_target = t;
      PairFixture reference = problem;
      fast.run(trainer.fast, iteration_limit);
      reference.run(trainer.reference, iteration_limit);
      expect_same_run(fast, reference);
    }
  }
}

TEST(FusedTrainers, SameBitsAsTheReferenceOnEveryCacheSize) {
  struct Size {
    std::int32_t n, d;
  };
  for (const Size size : {Size{1, 2}, Size{2, 1}, Size{3, 2}, Size{7, 3}, Size{9, 1},
                          Size{61, 10}, Size{203, 4}}) {
    // The list depends on n, so the guard below drops what does not fit: for n = 1, n / 2 is 0 and
    // 2, 3 and 8 exceed n, which leaves 1 slot. Repeats are possible: n = 7 gives 3 twice.
    for (const std::int32_t slots : {1, 2, 3, 8, size.n / 2, size.n}) {
      if (slots < 1 || slots > size.n) continue;
      for (const double tol : {1e-3, 1e-7}) {
        PairFixture f = testing::sinc_fixture(size.n, size.d);
        f.slot_count = slots;
        f.tol = tol;
        expect_paths_agree(f, 20000,
                           "n " + std::to_string(size.n) + " slots " + std::to_string(slots) +
                               " tol " + std::to_string(tol));
      }
    }
  }
}

// Runs whose arithmetic yields infinities and NaNs: the gradient, the gain
// and the scans then meet the special values that their rules are about.
TEST(FusedTrainers, SameBitsAsTheReferenceWhenTheArithmeticBreaksDown) {
  // The lambdas in the table capture nothing, so they convert to the plain function pointer held
  // here.
  struct Case {
    const char* what;
    void (*change)(PairFixture&);
  };
  const Case cases[] = {
      {"ridge 0, coincident patterns",
       [](PairFixture& f) {
         f.ridge = 0.0;
         // X holds d values per pattern, one pattern after another. With d = 3 this copies entries
         // 0 to 5 onto 30 to 35, so patterns 10 and 11 repeat patterns 0 and 1.
         for (std::size_t k = 0; k < 2 * static_cast<std::size_t>(f.d); ++k)
           f.X[static_cast<std::size_t>(f.d) * 10 + k] = f.X[k];
       }},
      {"ridge 0, every pattern twice",
       [](PairFixture& f) {
         f.ridge = 0.0;
         const std::size_t half = f.X.size() / 2;
         // With 40 patterns of 3 features, half is 60 entries, so pattern 20 + i becomes a copy of
         // pattern i.
         for (std::size_t k = 0; k < half; ++k) f.X[half + k] = f.X[k];
       }},
      {"infinite target", [](PairFixture& f) { f.y[17] = inf; }},
      {"infinite targets of both signs",
       [](PairFixture& f) {
         f.y[3] = -inf;
         f.y[30] = inf;
       }},
      {"infinite first and last target",
       [](PairFixture& f) {
         f.y.front() = inf;
         f.y.back() = -inf;
       }},
      {"NaN target", [](PairFixture& f) { f.y[5] = nan; }},
      {"infinite kernel scale", [](PairFixture& f) { f.kernel_scale = inf; }},
      {"negative tolerance, kernel scale 0",
       [](PairFixture& f) {
         f.kernel_scale = 0.0;
         f.tol = -1.0;
       }},
  };
  for (const Case& c : cases) {
    for (const std::int32_t slots : {1, 3, 40}) {
      // The fixture is built afresh for each slot count because the change edits it in place. The
      // cases write to fixed places such as y[30] and pattern 11, so n must stay large enough to
      // contain them.
      PairFixture f = testing::sinc_fixture(40, 3);
      f.slot_count = slots;
      c.change(f);
      // The limit bounds runs that may never meet the stopping test once NaNs appear. Agreement is
      // still required there, including on whether the limit ended the run.
      expect_paths_agree(f, 300, std::string(c.what) + " slots " + std::to_string(slots));
    }
  }
}

}  // namespace
}  // namespace kt
