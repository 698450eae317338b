// What krylov_fit's gateway does beyond the calling form all trainers share:
// its worked example, its exact stop on all-equal targets and the warnings
// that follow the report when the iteration cannot go on.
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mexhost.h"
#include "tests/gateway/trainers.h"
#include "tests/support/pair_fixture.h"

namespace kt::testing {
namespace {

using mexhost::ArrayPtr;

// Runs the krylov_fit module through mexhost on small problems and checks its outputs, printed
// report and warnings together. train() builds the six arguments, asks for six outputs and returns
// arguments and result in one Call, while report() rebuilds the text the module is expected to
// print. The elapsed time differs between runs, so the tests either pass the returned seconds to
// report() or compare just the lines before it.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Call {
  std::vector<ArrayPtr> args;
  mexhost::CallResult result;

  // Reads the first value of output k. The tests treat 1 as the bias, 2 as the seconds, 3 as the
  // kernel evaluation count and 5 as the objective.
  double output(std::size_t k) const { return mexhost::real_values(result.outputs[k].get()).at(0); }
  std::vector<double> alpha() const { return mexhost::real_values(result.outputs[0].get()); }
};

// krylov_fit(X, y, kernel_scale, ridge, tol, cache_budget) with six outputs;
// X holds one feature per pattern.
Call train(const mexhost::Module& module, const std::vector<double>& X,
           const std::vector<double>& y, double kernel_scale, double ridge, double tol,
           double cache_budget) {
  Call c;
  // X is a 1-by-n row with one column per pattern, y an n-by-1 column.
  c.args.push_back(mexhost::make_double(1, X.size(), X));
  c.args.push_back(mexhost::make_double(y.size(), 1, y));
  for (double v : {kernel_scale, ridge, tol, cache_budget}) c.args.push_back(mexhost::make_scalar(v));
  std::vector<const mxArray*> list;
  // The list borrows its pointers from c.args, so those arrays must stay alive until the call
  // returns.
  for (const ArrayPtr& a : c.args) list.push_back(a.get());
  c.result = mexhost::call(module, 6, list);
  return c;
}

// The spelling "Objectve" is part of the expected output, which is compared character for
// character; changing it here alone would make the tests fail.
std::string report(double kernel_evaluations, double objective, double seconds) {
  char text[256];
  std::snprintf(text, sizeof text,
                "Number of kernel evaluation is %.0f.\nObjectve function is %f\n"
                "Elapsed time is %f seconds.\n",
                kernel_evaluations, objective, seconds);
  return text;
}

class KrylovFitGateway : public ::testing::Test {
 protected:
  mexhost::Module module{host_module_path("krylov_fit")};
};

TEST_F(KrylovFitGateway, TwoPatternExample) {
  // Patterns 0 and 1, targets 1 and -1, kernel_scale 1, ridge 0.5: one
  // iteration solves A = 3 - 2/e, b = 2; no rows stored or the one row.
  for (double budget : {0.0, 4.0}) {
    const Call c = train(module, {0, 1}, {1, -1}, 1, 0.5, 1e-12, budget);
    // The solution is b / A = 2 / (3 - 2/e) = 2 / 2.26424 = 0.8833, with opposite signs because
    // the two alphas sum to zero. The comparison is exact, so even a change in rounding fails
    // here.
    EXPECT_EQ(c.alpha(), (std::vector<double>{0x1.c43fa7da3a856p-1, -0x1.c43fa7da3a856p-1}));
    EXPECT_EQ(c.output(1), 0.0);
    EXPECT_EQ(c.output(3), 1.0);
    EXPECT_EQ(c.output(4), 0.0);
    EXPECT_EQ(c.output(5), 0x1.c43fa7da3a856p-1);
    EXPECT_EQ(c.result.record.printed, report(1, 0x1.c43fa7da3a856p-1, c.output(2)));
    EXPECT_TRUE(c.result.record.warnings.empty());
    EXPECT_TRUE(c.result.record.clean()) << c.result.record.summary();
  }
}

TEST_F(KrylovFitGateway, AllEqualTargetsNeedNoIteration) {
  // With tol 0 just an exactly zero residual can stop the run. Equal targets are met by the bias
  // alone, 0.75, so alpha stays zero and no kernel evaluation is counted.
  const Call c = train(module, {0, 1, 2.5}, {0.75, 0.75, 0.75}, 1, 0.5, 0, 0);
  EXPECT_EQ(c.alpha(), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(c.output(1), 0.75);
  EXPECT_EQ(c.output(3), 0.0);
  EXPECT_EQ(c.output(5), 0.0);
  // rfind from position 0 is a prefix test; it leaves out the line with the elapsed time.
  EXPECT_EQ(c.result.record.printed.rfind("Number of kernel evaluation is 0.\nObjectve function is 0.000000\n", 0), 0u);
  EXPECT_TRUE(c.result.record.warnings.empty());
}

TEST_F(KrylovFitGateway, WarnsAfterTheReportWhenTheIterationCannotGoOn) {
  struct Case {
    const char* what;
    std::vector<double> X, y;
    double kernel_scale, ridge, tol;
    const char* identifier;
  };
  // ridge 0 on 40 patterns along one axis: singular to working precision.
  const PairFixture near_singular = sinc_fixture(40, 1);
  // In the first case both patterns coincide, so the kernel part gives 1 + 1 - 2 = 0 and ridge 0
  // adds nothing: there is no positive curvature to divide by.
  const Case cases[] = {
      {"the same pattern twice with ridge 0", {1, 1}, {1, -1}, 1, 0, 1e-6,
       "krylov_fit:notPositiveDefinite"},
      {"a NaN target", {0, 1, 2}, {1, nan, 0}, 1, 0.5, 1e-6, "krylov_fit:notPositiveDefinite"},
      {"nearly coincident patterns with ridge 0", near_singular.X, near_singular.y,
       near_singular.kernel_scale, 0, 1e-3,
       "krylov_fit:iterationLimit"},
  };
  for (const Case& k : cases) {
    const Call c = train(module, k.X, k.y, k.kernel_scale, k.ridge, k.tol, 1e300);
    const mexhost::Record& record = c.result.record;
    // ASSERT rather than EXPECT, because warnings[0] is read next.
    ASSERT_EQ(record.warnings.size(), 1u) << k.what;
    EXPECT_EQ(record.warnings[0].identifier, k.identifier) << k.what;
    EXPECT_EQ(record.warnings[0].message.rfind("krylov_fit: ", 0), 0u) << record.warnings[0].message;
    const std::vector<std::string> functions = record.functions();
    // The last two recorded calls fix the order: first the report is printed, then the warning is
    // raised.
    EXPECT_EQ(functions.back(), "mexWarnMsgIdAndTxt") << k.what;
    EXPECT_EQ(functions[functions.size() - 2], "mexPrintf") << k.what;
    EXPECT_EQ(record.printed, report(c.output(3), c.output(5), c.output(2))) << k.what;
    EXPECT_TRUE(record.clean()) << record.summary();
  }
}

}  // namespace
}  // namespace kt::testing
