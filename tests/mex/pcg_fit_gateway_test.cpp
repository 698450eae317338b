// What pcg_fit's gateway does beyond the calling form all trainers share:
// the bits of the C++ call through the front door, the report, the same
// bits at every thread count, tol 0 accepted with the iteration warning,
// and Ctrl-C with everything released.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/call_contract.h"
#include "mexhost.h"
#include "tests/mex/trainers.h"
#include "tests/support/environment.h"
#include "tests/support/fixed_problem.h"
#include "trainers/pcg_fit/pcg_trainer.h"
#include "trainers/training_run.h"

namespace kt::testing {
namespace {

using mexhost::ArrayPtr;

// Owns the arrays of one call in argument order. The pointers from list() are borrowed, so the
// object has to outlive each call made with them.
struct Arguments {
  std::vector<ArrayPtr> owned;
  std::vector<const mxArray*> list() const {
    std::vector<const mxArray*> args;
    for (const ArrayPtr& a : owned) args.push_back(a.get());
    return args;
  }
};

// X must hold d * n values, pattern after pattern, and y one target per pattern; the four scalars
// follow in the order the gateway expects them.
Arguments arguments(std::int32_t d, std::int32_t n, const std::vector<double>& X,
                    const std::vector<double>& y, double kernel_scale, double ridge, double tol,
                    double budget) {
  Arguments a;
  a.owned.push_back(mexhost::make_double(static_cast<std::size_t>(d), static_cast<std::size_t>(n), X));
  a.owned.push_back(mexhost::make_double(static_cast<std::size_t>(n), 1, y));
  for (double v : {kernel_scale, ridge, tol, budget}) a.owned.push_back(mexhost::make_scalar(v));
  return a;
}

class PcgFitGateway : public ::testing::Test {
 protected:
  mexhost::Module module{host_module_path("pcg_fit")};
};

TEST_F(PcgFitGateway, GivesTheBitsOfTheFrontDoorAtEveryThreadCount) {
  const FixedProblem p = fixed_problem(fixed_n, fixed_d);
  // One column of the preconditioner takes 8 bytes for each of the n patterns, so room for four
  // columns gives rank 4.
  const double budget = 8.0 * fixed_n * 4;  // rank 4
  std::vector<double> alpha(static_cast<std::size_t>(fixed_n));
  // These stay uninitialised until run_training writes them through the pointers below.
  double bias, evaluations, primal, dual;
  const TrainingProblem problem{.X = p.X.data(), .y = p.y.data(), .d = p.d, .n = p.n,
                                .kernel_scale = fixed_kernel_scale, .ridge = fixed_ridge,
                                .tol = fixed_tol};
  // The reference is the trainer called directly from C++, with the same problem and budget but
  // heap memory in place of the host's, so any difference in the bits comes from the gateway.
  const TrainingOutcome outcome = run_training(pcg_trainer, problem, budget,
                                               {alpha.data(), &bias, &evaluations, &primal, &dual},
                                               heap_allocator());
  // Checked with ASSERT because the comparisons below are meant for a run that converged, which is
  // also why no warning is expected.
  ASSERT_EQ(outcome.stop, TrainingStop::at_tol);
  const Arguments args = arguments(p.d, p.n, p.X, p.y, fixed_kernel_scale, fixed_ridge, fixed_tol, budget);
  const mexhost::CallResult result = mexhost::call(module, 6, args.list());
  EXPECT_EQ(mexhost::real_values(result.outputs[0].get()), alpha);
  // The indices skip output 2, which the C++ call does not return; it is only passed on to
  // report(). Output 1 maps to entry 0, and outputs 3, 4 and 5 map to entries 1, 2 and 3.
  const std::vector<double> scalars = {bias, evaluations, primal, dual};
  for (std::size_t k : {1u, 3u, 4u, 5u})
    EXPECT_EQ(mexhost::real_values(result.outputs[k].get()).at(0), scalars[k == 1 ? 0 : k - 2])
        << "output " << k;
  EXPECT_TRUE(result.record.clean()) << result.record.summary();
  EXPECT_EQ(result.record.callocs, result.record.frees);
  EXPECT_TRUE(result.record.warnings.empty());
  EXPECT_EQ(result.record.printed,
            report(evaluations, dual, mexhost::real_values(result.outputs[2].get()).at(0)));

  const char* saved = std::getenv("KT_THREADS");
  // The copy is taken before the loop changes the variable, since that may invalidate the pointer
  // from getenv. saved itself is later only compared with null, to choose between unsetting and
  // restoring.
  const std::string restore = saved == nullptr ? "" : saved;
  for (const char* threads : {"2", "4", "all"}) {
    kt::testing::set_environment("KT_THREADS", threads);
    const mexhost::CallResult again = mexhost::call(module, 6, args.list());
    for (std::size_t k : {0u, 1u, 3u, 4u, 5u})
      EXPECT_EQ(mexhost::real_values(again.outputs[k].get()),
                mexhost::real_values(result.outputs[k].get()))
          << threads << " threads, output " << k;
  }
  if (saved == nullptr)
    kt::testing::clear_environment("KT_THREADS");
  else
    kt::testing::set_environment("KT_THREADS", restore.c_str());
}

TEST_F(PcgFitGateway, TolZeroRunsToTheLimitWithItsWarning) {
  // Patterns 1 and 12 of the fixed problem coincide: with ridge 0 and tol 0
  // the run cannot reach tol, and ends at the limit or on the curvature,
  // with the outputs of the last iterate and a warning.
  const FixedProblem p = fixed_problem(fixed_n, fixed_d);
  // The three zeros are ridge, tol and budget; a budget of 0 has no room for even one column of
  // the preconditioner.
  const Arguments args = arguments(p.d, p.n, p.X, p.y, fixed_kernel_scale, 0.0, 0.0, 0.0);
  const mexhost::CallResult result = mexhost::call(module, 6, args.list());
  EXPECT_TRUE(result.record.clean()) << result.record.summary();
  // ASSERT stops the test here if there is no warning, because the next line indexes the first
  // one.
  ASSERT_EQ(result.record.warnings.size(), 1u);
  const std::string id = result.record.warnings[0].identifier;
  // Either ending is accepted, since rounding decides which of the two comes first.
  EXPECT_TRUE(id == "pcg_fit:iterationLimit" || id == "pcg_fit:notPositiveDefinite") << id;
}

// 300 distinct patterns and a preconditioner of rank 8: the host is asked
// between rounds of pivots, then inside the products and between iterations.
TEST_F(PcgFitGateway, StopsAtCtrlCWithEverythingReleased) {
  constexpr std::int32_t n = 300, d = 3;
  std::vector<double> X, y;
  // The remainders alone can repeat between columns; the added j / 512 keeps patterns with equal
  // remainders apart.
  for (std::int32_t j = 0; j < n; ++j) {
    for (std::int32_t k = 0; k < d; ++k)
      X.push_back(static_cast<double>((j * 37 + k * 11 + j * j % 7) % 101) / 64.0 + static_cast<double>(j) / 512.0);
    y.push_back(static_cast<double>((j * 5) % 13) / 4.0 - 1.5);
  }
  // The budget is 8 bytes * 300 patterns * 8 columns = 19200 bytes, which gives the rank of 8.
  const Arguments a = arguments(d, n, X, y, 2.0, 0.05, 1e-7, 8.0 * n * 8);
  mexhost::press_ctrl_c_at_query(0);
  const mexhost::CallResult reference = mexhost::call(module, 6, a.list());
  // The uninterrupted run must ask at least 12 times, or the Ctrl-C planned for query 12 would
  // never arrive and the loop would report a missing error.
  ASSERT_GE(mexhost::interrupt_queries(), 12);
  for (const long long query : {2LL, 9LL, 12LL}) {
    mexhost::press_ctrl_c_at_query(query);
    try {
      mexhost::call(module, 6, a.list());
      ADD_FAILURE() << "query " << query << ": no error";
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), "pcg_fit:interrupted");
      // Only the start of the message is compared, because the number of completed iterations
      // depends on which query saw the key press.
      EXPECT_EQ(std::string(error.what()).rfind("pcg_fit: Training interrupted after ", 0), 0u)
          << error.what();
    }
    const mexhost::Record& record = mexhost::last_record();
    EXPECT_TRUE(record.clean()) << record.summary();
    EXPECT_EQ(record.callocs, record.frees);
    EXPECT_EQ(record.arrays_created, record.arrays_destroyed);
    // An interrupted run must not print the training report.
    EXPECT_TRUE(record.printed.empty());
    EXPECT_FALSE(mexhost::interrupt_pending());
  }
  // Running once more in the same loaded module shows that the three aborted calls left nothing
  // behind that changes a result.
  mexhost::press_ctrl_c_at_query(0);
  const mexhost::CallResult again = mexhost::call(module, 6, a.list());
  for (std::size_t k : {0u, 1u, 3u, 4u, 5u})
    EXPECT_EQ(mexhost::real_values(again.outputs[k].get()),
              mexhost::real_values(reference.outputs[k].get()))
        << "output " << k;
}

}  // namespace
}  // namespace kt::testing
