// cholesky_loo's gateway: seven outputs (the residuals third, n by 1), the
// bits of the front door's call with its three scratch arrays from the
// host, the refusals of its own figures (at least 2 patterns, a budget
// that holds the matrix and leave-one-out's scratch at the call's
// threads), a failed pivot and Ctrl-C with everything released, and the
// same bits at every thread count.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/call_contract.h"
#include "mexhost.h"
#include "tests/mex/trainers.h"
#include "tests/support/environment.h"
#include "tests/support/fixed_problem.h"
#include "trainers/cholesky_fit/cholesky_loo.h"
#include "trainers/cholesky_fit/cholesky_runs.h"

namespace kt::testing {
namespace {

using mexhost::ArrayPtr;

struct Arguments {
  std::vector<ArrayPtr> owned;
  std::vector<const mxArray*> list() const {
    std::vector<const mxArray*> args;
    for (const ArrayPtr& a : owned) args.push_back(a.get());
    return args;
  }
};

Arguments arguments(std::int32_t d, const std::vector<double>& X, const std::vector<double>& y,
                    double kernel_scale, double ridge, double budget) {
  Arguments a;
  a.owned.push_back(mexhost::make_double(static_cast<std::size_t>(d), y.size(), X));
  a.owned.push_back(mexhost::make_double(y.size(), 1, y));
  for (double v : {kernel_scale, ridge, 0.0, budget}) a.owned.push_back(mexhost::make_scalar(v));
  return a;
}

// KT_THREADS for the life of the object, restored afterwards.
class ThreadsSetting {
 public:
  ThreadsSetting() {
    const char* saved = std::getenv("KT_THREADS");
    had_ = saved != nullptr;
    if (had_) saved_ = saved;
  }
  ~ThreadsSetting() {
    if (had_)
      set_environment("KT_THREADS", saved_.c_str());
    else
      clear_environment("KT_THREADS");
  }
  void set(const char* threads) const { set_environment("KT_THREADS", threads); }

 private:
  bool had_ = false;
  std::string saved_;
};

class CholeskyLooGateway : public ::testing::Test {
 protected:
  mexhost::Module module{host_module_path("cholesky_loo")};
};

// 300 patterns (three blocks of the factor, three panels of inv(L) on one
// thread): the outputs are cholesky_loo_ridges' on one ridge and one
// target, bit for bit, at 1, 3 and all threads, from three host arrays in
// the scratch list's order, with the report of the values handed back;
// every count of outputs hands back that many.
TEST_F(CholeskyLooGateway, GivesTheBitsOfTheFrontDoorAtEveryThreadCount) {
  constexpr std::int32_t n = 300, d = 3;
  std::vector<double> X, y;
  for (std::int32_t j = 0; j < n; ++j) {
    for (std::int32_t k = 0; k < d; ++k) X.push_back(((j * 37 + k * 11 + j * j % 7) % 101) / 64.0 + j / 512.0);
    y.push_back(((j * 5) % 13) / 4.0 - 1.5);
  }
  const double kernel_scale = 2.0, ridge = 0.05;
  const TrainingProblem problem{.X = X.data(), .y = y.data(), .d = d, .n = n,
                                .kernel_scale = kernel_scale, .ridge = ridge, .tol = 0.0};
  std::vector<double> alpha(n), residuals(n);
  double bias, evaluations, primal, dual;
  const TrainingResults results{alpha.data(), &bias, &evaluations, &primal, &dual};
  TrainingOutcome outcome;
  ASSERT_EQ(cholesky_loo_ridges(problem, y.data(), 0, 1, &ridge, 1, 1e300, &results, residuals.data(), &outcome)
                .stop,
            TrainingStop::at_tol);

  ThreadsSetting threads;
  for (const char* count : {"1", "3", "all"}) {
    SCOPED_TRACE(count);
    threads.set(count);
    // The least budget at one thread; the others take more scratch.
    const double budget = std::strcmp(count, "1") == 0
                              ? cholesky_workspace_bytes(n) + cholesky_loo_bytes(n, 1)
                              : 1e300;
    const Arguments args = arguments(d, X, y, kernel_scale, ridge, budget);
    const mexhost::CallResult result = mexhost::call(module, 7, args.list());
    ASSERT_EQ(result.outputs.size(), 7u);
    EXPECT_EQ(mexhost::dims(result.outputs[2].get()), (std::vector<std::size_t>{n, 1}));
    EXPECT_EQ(mexhost::real_values(result.outputs[0].get()), alpha);
    EXPECT_EQ(std::memcmp(mexhost::real_values(result.outputs[2].get()).data(), residuals.data(),
                          residuals.size() * sizeof(double)),
              0);
    const std::vector<double> scalars = {bias, evaluations, primal, dual};
    const std::size_t at[] = {1, 4, 5, 6};
    for (std::size_t k = 0; k < 4; ++k)
      EXPECT_EQ(mexhost::real_values(result.outputs[at[k]].get()).at(0), scalars[k]) << "output " << at[k];
    EXPECT_EQ(result.record.callocs, 3u);
    EXPECT_EQ(result.record.frees, 3u);
    EXPECT_TRUE(result.record.clean()) << result.record.summary();
    EXPECT_EQ(result.record.printed,
              report(evaluations, dual, mexhost::real_values(result.outputs[3].get()).at(0)));
  }
  threads.set("1");
  const Arguments args = arguments(d, X, y, kernel_scale, ridge, 1e300);
  for (int nlhs = 0; nlhs <= 6; ++nlhs) {
    const mexhost::CallResult part = mexhost::call(module, nlhs, args.list());
    ASSERT_EQ(part.outputs.size(), nlhs == 0 ? 1u : static_cast<std::size_t>(nlhs));
    if (nlhs >= 3) {
      EXPECT_EQ(mexhost::real_values(part.outputs[2].get()), residuals) << nlhs;
    }
    EXPECT_EQ(part.record.arrays_created, 7u);
    EXPECT_EQ(part.record.arrays_destroyed, 7u - part.outputs.size());
    EXPECT_TRUE(part.record.clean()) << part.record.summary();
  }
}

// The refusals before anything is allocated, each in the words of its
// figures, and the failed pivot after the factor with everything released.
TEST_F(CholeskyLooGateway, RefusesAndFailsWithNothingHeld) {
  const FixedProblem p = fixed_problem(fixed_n, fixed_d);
  ThreadsSetting threads;
  struct Case {
    const char* what;
    const char* threads;
    std::int32_t n;
    double ridge;
    double budget;
    int nlhs;
    const char* reason;
    std::string message;
  };
  const double at_one = cholesky_workspace_bytes(fixed_n) + cholesky_loo_bytes(fixed_n, 1);
  const double at_four = cholesky_workspace_bytes(fixed_n) + cholesky_loo_bytes(fixed_n, 4);
  ASSERT_GT(at_four, at_one);
  const Case cases[] = {
      {"a budget one byte short", "1", fixed_n, fixed_ridge, at_one - 1, 1, "budgetTooSmall",
       loo_budget_too_small_message(at_one - 1, at_one, fixed_n).text},
      {"one thread's budget on four", "4", fixed_n, fixed_ridge, at_one, 1, "budgetTooSmall",
       loo_budget_too_small_message(at_one, at_four, fixed_n).text},
      {"one pattern", "1", 1, fixed_ridge, 1e300, 1, "badArgument",
       check_pattern_count(1, 2, PatternLayout::per_column).text},
      {"eight outputs", "1", fixed_n, fixed_ridge, 1e300, 8, "tooManyOutputs",
       "at most 7 outputs: alpha, bias, residuals, elapsed_seconds, kernel_evaluations, "
       "primal_objective, dual_objective."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    threads.set(c.threads);
    const std::vector<double> X(p.X.begin(), p.X.begin() + c.n * p.d), y(p.y.begin(), p.y.begin() + c.n);
    const Arguments args = arguments(p.d, X, y, fixed_kernel_scale, c.ridge, c.budget);
    try {
      mexhost::call(module, c.nlhs, args.list());
      ADD_FAILURE() << "no error";
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), std::string("cholesky_loo:") + c.reason);
      EXPECT_EQ(std::string(error.what()), "cholesky_loo: " + c.message);
    }
    const mexhost::Record& record = mexhost::last_record();
    EXPECT_EQ(record.callocs, 0u);
    EXPECT_EQ(record.arrays_created, 0u);
    EXPECT_TRUE(record.printed.empty());
  }

  // Patterns 1 and 12 of the fixed problem coincide: with ridge 0 the
  // pivot of pattern 12 (0-based 11) is 0.
  threads.set("1");
  const Arguments args = arguments(p.d, p.X, p.y, fixed_kernel_scale, 0.0, 1e300);
  try {
    mexhost::call(module, 7, args.list());
    ADD_FAILURE() << "no error";
  } catch (const mexhost::MexError& error) {
    EXPECT_EQ(error.identifier(), "cholesky_loo:notPositiveDefinite");
    EXPECT_EQ(std::string(error.what()),
              std::string("cholesky_loo: ") + pivot_not_positive_message(11, fixed_n).text);
  }
  const mexhost::Record& record = mexhost::last_record();
  EXPECT_TRUE(record.clean()) << record.summary();
  EXPECT_EQ(record.callocs, record.frees);
  EXPECT_EQ(record.arrays_created, record.arrays_destroyed);
  EXPECT_TRUE(record.printed.empty());
}

// 300 patterns on one thread: the host is asked after the fill, before
// blocks 2 and 3 of the factor and before panels 2 and 3 of inv(L); Ctrl-C
// at any of them ends the call with everything released, and a later call
// gives the same bits.
TEST_F(CholeskyLooGateway, StopsAtCtrlCInTheFactorAndInTheResiduals) {
  constexpr std::int32_t n = 300, d = 3;
  std::vector<double> X, y;
  for (std::int32_t j = 0; j < n; ++j) {
    for (std::int32_t k = 0; k < d; ++k) X.push_back(((j * 37 + k * 11 + j * j % 7) % 101) / 64.0 + j / 512.0);
    y.push_back(((j * 5) % 13) / 4.0 - 1.5);
  }
  ThreadsSetting threads;
  threads.set("1");
  const Arguments args = arguments(d, X, y, 2.0, 0.05, 1e300);
  mexhost::press_ctrl_c_at_query(0);
  const mexhost::CallResult reference = mexhost::call(module, 7, args.list());
  EXPECT_EQ(mexhost::interrupt_queries(), 5);
  // The monitor's count: the blocks factored, then the panels of inv(L) done.
  const int iterations[] = {0, 1, 2, 1, 2};
  for (const long long query : {1LL, 2LL, 3LL, 4LL, 5LL}) {
    mexhost::press_ctrl_c_at_query(query);
    try {
      mexhost::call(module, 7, args.list());
      ADD_FAILURE() << "query " << query << ": no error";
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), "cholesky_loo:interrupted");
      EXPECT_EQ(std::string(error.what()), "cholesky_loo: Training interrupted after " +
                                               std::to_string(iterations[query - 1]) + " iterations.");
    }
    const mexhost::Record& record = mexhost::last_record();
    EXPECT_TRUE(record.clean()) << record.summary();
    EXPECT_EQ(record.callocs, record.frees);
    EXPECT_EQ(record.arrays_created, record.arrays_destroyed);
    EXPECT_TRUE(record.printed.empty());
    EXPECT_FALSE(mexhost::interrupt_pending());
  }
  mexhost::press_ctrl_c_at_query(0);
  const mexhost::CallResult again = mexhost::call(module, 7, args.list());
  for (std::size_t k : {0u, 1u, 2u, 4u, 5u, 6u})
    EXPECT_EQ(mexhost::real_values(again.outputs[k].get()), mexhost::real_values(reference.outputs[k].get()))
        << "output " << k;
}

}  // namespace
}  // namespace kt::testing
