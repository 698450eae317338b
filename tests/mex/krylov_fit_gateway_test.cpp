// What krylov_fit's gateway does beyond the calling form all trainers share:
// its worked example, its exact stop on all-equal targets, the warnings
// that follow the report when the iteration cannot go on, and Ctrl-C inside
// a product.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mexhost.h"
#include "tests/mex/trainers.h"
#include "tests/support/pair_fixture.h"
#include "tests/support/environment.h"

namespace kt::testing {
namespace {

using mexhost::ArrayPtr;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Call {
  std::vector<ArrayPtr> args;
  mexhost::CallResult result;

  double output(std::size_t k) const { return mexhost::real_values(result.outputs[k].get()).at(0); }
  std::vector<double> alpha() const { return mexhost::real_values(result.outputs[0].get()); }
};

// krylov_fit(X, y, kernel_scale, ridge, tol, cache_budget) with six outputs;
// X holds one feature per pattern.
Call train(const mexhost::Module& module, const std::vector<double>& X,
           const std::vector<double>& y, double kernel_scale, double ridge, double tol,
           double cache_budget) {
  Call c;
  c.args.push_back(mexhost::make_double(1, X.size(), X));
  c.args.push_back(mexhost::make_double(y.size(), 1, y));
  for (double v : {kernel_scale, ridge, tol, cache_budget}) c.args.push_back(mexhost::make_scalar(v));
  std::vector<const mxArray*> list;
  for (const ArrayPtr& a : c.args) list.push_back(a.get());
  c.result = mexhost::call(module, 6, list);
  return c;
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
  const Call c = train(module, {0, 1, 2.5}, {0.75, 0.75, 0.75}, 1, 0.5, 0, 0);
  EXPECT_EQ(c.alpha(), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(c.output(1), 0.75);
  EXPECT_EQ(c.output(3), 0.0);
  EXPECT_EQ(c.output(5), 0.0);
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
    ASSERT_EQ(record.warnings.size(), 1u) << k.what;
    EXPECT_EQ(record.warnings[0].identifier, k.identifier) << k.what;
    EXPECT_EQ(record.warnings[0].message.rfind("krylov_fit: ", 0), 0u) << record.warnings[0].message;
    const std::vector<std::string> functions = record.functions();
    EXPECT_EQ(functions.back(), "mexWarnMsgIdAndTxt") << k.what;
    EXPECT_EQ(functions[functions.size() - 2], "mexPrintf") << k.what;
    EXPECT_EQ(record.printed, report(c.output(3), c.output(5), c.output(2))) << k.what;
    EXPECT_TRUE(record.clean()) << record.summary();
  }
}

// krylov_fit(X, y, 2, 0.05, 1e-7, a tenth of the cache) on n = 700 patterns
// of three features: big enough for a team of three, with 10 stored rows.
std::vector<ArrayPtr> ctrl_c_arguments() {
  constexpr std::size_t n = 700, d = 3;
  std::vector<double> X, y;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < d; ++k)
      X.push_back(static_cast<double>((j * 37 + k * 11 + j * j % 7) % 101) / 64.0);
    y.push_back(static_cast<double>((j * 5) % 13) / 4.0 - 1.5);
  }
  std::vector<ArrayPtr> args;
  args.push_back(mexhost::make_double(d, n, X));
  args.push_back(mexhost::make_double(n, 1, y));
  for (double v : {2.0, 0.05, 1e-7, 4.0 * n * n / 10}) args.push_back(mexhost::make_scalar(v));
  return args;
}

TEST_F(KrylovFitGateway, StopsAtCtrlCInsideAProductWithTheIterationsCompleted) {
  const std::vector<ArrayPtr> owned = ctrl_c_arguments();
  std::vector<const mxArray*> args;
  for (const ArrayPtr& a : owned) args.push_back(a.get());
  constexpr double g = 699;
  const char* saved = std::getenv("KT_THREADS");
  const std::string restore = saved == nullptr ? "" : saved;
  for (const char* threads : {"1", "2", "3"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    kt::testing::set_environment("KT_THREADS", threads);
    // Uninterrupted: every iteration has the same looks, those inside its
    // product (on worker 0's share of the rows) and the one after it, save
    // the last iteration, which reaches tol.
    mexhost::press_ctrl_c_at_query(0);
    const mexhost::CallResult reference = mexhost::call(module, 6, args);
    const double iterations = mexhost::real_values(reference.outputs[3].get()).at(0) / (g * g);
    const long long queries = mexhost::interrupt_queries();
    ASSERT_GE(iterations, 4.0);
    const long long looks = (queries + 1) / static_cast<long long>(iterations);
    ASSERT_EQ(looks * static_cast<long long>(iterations), queries + 1);
    ASSERT_GE(looks, 3) << "no look inside the product";

    // The second look inside the third product.
    mexhost::press_ctrl_c_at_query(2 * looks + 2);
    try {
      mexhost::call(module, 6, args);
      ADD_FAILURE() << "no error";
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), "krylov_fit:interrupted");
      EXPECT_EQ(std::string(error.what()), "krylov_fit: Training interrupted after 2 iterations.");
    }
    EXPECT_EQ(mexhost::interrupt_queries(), 2 * looks + 2) << "stopped at the look that saw it";
    const mexhost::Record& record = mexhost::last_record();
    EXPECT_TRUE(record.clean()) << record.summary();
    EXPECT_EQ(record.callocs, record.frees);
    EXPECT_EQ(record.arrays_created, record.arrays_destroyed);
    EXPECT_TRUE(record.printed.empty());

    const mexhost::CallResult again = mexhost::call(module, 6, args);
    for (std::size_t k : {0u, 1u, 3u, 4u, 5u})
      EXPECT_EQ(mexhost::real_values(again.outputs[k].get()),
                mexhost::real_values(reference.outputs[k].get()))
          << "output " << k;
  }
  if (saved == nullptr)
    kt::testing::clear_environment("KT_THREADS");
  else
    kt::testing::set_environment("KT_THREADS", restore.c_str());
}

}  // namespace
}  // namespace kt::testing
