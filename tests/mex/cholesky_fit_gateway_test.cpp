// What cholesky_fit's gateway does beyond the calling form all trainers
// share: the bits of the C++ call, one scratch block, its two errors (a
// budget below its matrix, refused before anything is allocated; a pivot
// not above 0, raised with everything released), the same bits at every
// thread count, tol 0 accepted, and Ctrl-C between blocks of the factor.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trainers/cholesky_fit/cholesky_solver.h"
#include "core/call_contract.h"
#include "mexhost.h"
#include "tests/mex/trainers.h"
#include "tests/support/environment.h"
#include "tests/support/fixed_problem.h"

namespace kt::testing {
namespace {

using mexhost::ArrayPtr;

// Owns the host arrays of one call. list() hands out bare pointers into them, so the object must
// outlive the call that uses the list.
struct Arguments {
  std::vector<ArrayPtr> owned;
  std::vector<const mxArray*> list() const {
    std::vector<const mxArray*> args;
    for (const ArrayPtr& a : owned) args.push_back(a.get());
    return args;
  }
};

// The fixed problem, with the given ridge, tol and budget.
Arguments arguments(const FixedProblem& p, double ridge, double tol, double budget) {
  Arguments a;
  // X is d by n, one pattern per column. The order of the pushes is the gateway's argument order:
  // X, y, kernel scale, ridge, tol, budget.
  a.owned.push_back(mexhost::make_double(static_cast<std::size_t>(p.d),
                                         static_cast<std::size_t>(p.n), p.X));
  a.owned.push_back(mexhost::make_double(static_cast<std::size_t>(p.n), 1, p.y));
  for (double v : {fixed_kernel_scale, ridge, tol, budget}) a.owned.push_back(mexhost::make_scalar(v));
  return a;
}

class CholeskyFitGateway : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each test has its own Module object.
  mexhost::Module module{host_module_path("cholesky_fit")};
};

TEST_F(CholeskyFitGateway, GivesTheBitsOfTheCxxCallFromOneScratchBlock) {
  const FixedProblem p = fixed_problem(fixed_n, fixed_d);
  // The exact need in bytes, passed below as the budget, so a gateway that asked for one byte more
  // would refuse this call.
  const double needed = cholesky_workspace_bytes(fixed_n);
  // The workspace is laid out inside this vector, which therefore has to stay alive and unresized
  // until the solve returns.
  std::vector<double> block(static_cast<std::size_t>(cholesky_workspace_doubles(fixed_n)), 0.0);
  std::vector<double> alpha(static_cast<std::size_t>(fixed_n));
  double bias, evaluations, primal, dual;
  const TrainingProblem problem{.X = p.X.data(),
                                .y = p.y.data(),
                                .d = p.d,
                                .n = p.n,
                                .kernel_scale = fixed_kernel_scale,
                                .ridge = fixed_ridge,
                                .tol = 0.0};
  ASSERT_EQ(cholesky_fit_solve(problem, cholesky_workspace_in(block.data(), fixed_n),
                               {alpha.data(), &bias, &evaluations, &primal, &dual})
                .stop,
            CholeskyStop::solved);
  // tol 0 is accepted; the budget needs to hold the workspace and no more.
  const Arguments args = arguments(p, fixed_ridge, 0.0, needed);
  const mexhost::CallResult result = mexhost::call(module, 6, args.list());
  EXPECT_EQ(mexhost::real_values(result.outputs[0].get()), alpha);
  const std::vector<double> scalars = {bias, evaluations, primal, dual};
  // Output 2 is the elapsed time, which the C++ call does not return, so it is left out. The index
  // maps outputs 1, 3, 4 and 5 to scalars 0, 1, 2 and 3.
  for (std::size_t k : {1u, 3u, 4u, 5u})
    EXPECT_EQ(mexhost::real_values(result.outputs[k].get()).at(0), scalars[k == 1 ? 0 : k - 2])
        << "output " << k;
  // One triangle of the symmetric kernel matrix with its diagonal: 3 patterns would need 6
  // evaluations.
  EXPECT_EQ(evaluations, fixed_n * (fixed_n + 1) / 2.0);
  EXPECT_EQ(result.record.callocs, 1u);
  EXPECT_EQ(result.record.frees, 1u);
  EXPECT_TRUE(result.record.clean()) << result.record.summary();
  EXPECT_TRUE(result.record.warnings.empty());
  // The time in the report differs from run to run, so the expected text is built from the elapsed
  // time this same call returned.
  EXPECT_EQ(result.record.printed,
            report(evaluations, dual, mexhost::real_values(result.outputs[2].get()).at(0)));

  const char* saved = std::getenv("KT_THREADS");
  // The value is copied before the loop, because changing the environment may invalidate the
  // pointer from getenv.
  const std::string restore = saved == nullptr ? "" : saved;
  for (const char* threads : {"2", "4", "all"}) {
    kt::testing::set_environment("KT_THREADS", threads);
    const mexhost::CallResult again = mexhost::call(module, 6, args.list());
    // The elapsed time, output 2, is skipped; the others must match the first run bit for bit.
    for (std::size_t k : {0u, 1u, 3u, 4u, 5u})
      EXPECT_EQ(mexhost::real_values(again.outputs[k].get()),
                mexhost::real_values(result.outputs[k].get()))
          << threads << " threads, output " << k;
  }
  // The pointer is only tested for null here, to tell a variable that was unset from one that had
  // a value.
  if (saved == nullptr)
    kt::testing::clear_environment("KT_THREADS");
  else
    kt::testing::set_environment("KT_THREADS", restore.c_str());
}

TEST_F(CholeskyFitGateway, RaisesItsTwoErrorsWithNothingHeld) {
  const FixedProblem p = fixed_problem(fixed_n, fixed_d);
  const double needed = cholesky_workspace_bytes(fixed_n);
  // A budget one byte short, and the other trainers' budget for this problem.
  for (const double budget : {needed - 1, fixed_cache_budget, 0.0}) {
    const Arguments args = arguments(p, fixed_ridge, 1e-6, budget);
    try {
      // The call has to throw; the line after it runs only if the gateway accepted the budget.
      mexhost::call(module, 6, args.list());
      ADD_FAILURE() << budget << ": no error";
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), "cholesky_fit:budgetTooSmall");
      EXPECT_EQ(std::string(error.what()),
                std::string("cholesky_fit: ") +
                    budget_too_small_message(budget, needed, fixed_n).text);
    }
    // A call that throws returns no CallResult, so its record is fetched from the host.
    const mexhost::Record& record = mexhost::last_record();
    // Zero allocations, not merely balanced ones, show that the budget is checked before scratch
    // or outputs are made.
    EXPECT_EQ(record.callocs, 0u);
    EXPECT_EQ(record.arrays_created, 0u);
    EXPECT_TRUE(record.printed.empty());
  }

  // Patterns 1 and 12 of the fixed problem coincide: with ridge 0 the
  // pivot of pattern 12 (0-based 11) is 0.
  const Arguments args = arguments(p, 0.0, 1e-6, 1e300);
  // The huge budget gets the call past the first check and into the factorization. Two equal
  // patterns give two equal rows, and eliminating the first leaves 0 on the second's diagonal when
  // no ridge is added.
  try {
    mexhost::call(module, 6, args.list());
    ADD_FAILURE() << "no error";
  } catch (const mexhost::MexError& error) {
    EXPECT_EQ(error.identifier(), "cholesky_fit:notPositiveDefinite");
    EXPECT_EQ(std::string(error.what()),
              std::string("cholesky_fit: ") + pivot_not_positive_message(11, fixed_n).text);
  }
  const mexhost::Record& record = mexhost::last_record();
  // By now scratch has been allocated, so the counts must balance instead of being zero as above.
  EXPECT_TRUE(record.clean()) << record.summary();
  EXPECT_EQ(record.callocs, record.frees);
  EXPECT_EQ(record.arrays_created, record.arrays_destroyed);
  EXPECT_TRUE(record.printed.empty()) << "no report after an error";
}

// 300 distinct patterns: the kernel matrix, then three blocks of 128
// columns; the host is asked after the fill and before blocks 2 and 3.
TEST_F(CholeskyFitGateway, StopsAtCtrlCBeforeTheNextBlockWithTheBlocksDone) {
  // The blocks hold 128, 128 and 44 columns.
  constexpr std::size_t n = 300, d = 3;
  std::vector<double> X, y;
  for (std::size_t j = 0; j < n; ++j) {
    // Multiples of 1/64 and 1/512 of this size are exact in a double, so the input has the same
    // bits on every machine.
    for (std::size_t k = 0; k < d; ++k)
      X.push_back(static_cast<double>((j * 37 + k * 11 + j * j % 7) % 101) / 64.0 + static_cast<double>(j) / 512.0);
    y.push_back(static_cast<double>((j * 5) % 13) / 4.0 - 1.5);
  }
  Arguments a;
  a.owned.push_back(mexhost::make_double(d, n, X));
  a.owned.push_back(mexhost::make_double(n, 1, y));
  for (double v : {2.0, 0.05, 0.0, 1e300}) a.owned.push_back(mexhost::make_scalar(v));
  // With 0 no query is answered by Ctrl-C: the call runs to its end and supplies both the
  // reference bits and the number of queries the loop below goes through.
  mexhost::press_ctrl_c_at_query(0);
  const mexhost::CallResult reference = mexhost::call(module, 6, a.list());
  EXPECT_EQ(mexhost::interrupt_queries(), 3);
  for (const long long query : {1LL, 2LL, 3LL}) {
    mexhost::press_ctrl_c_at_query(query);
    try {
      mexhost::call(module, 6, a.list());
      ADD_FAILURE() << "query " << query << ": no error";
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), "cholesky_fit:interrupted");
      // Query 1 comes after the fill with no block factored, so it reports 0 iterations; query 3
      // comes after two blocks, 256 columns, and reports 2.
      EXPECT_EQ(std::string(error.what()), "cholesky_fit: Training interrupted after " +
                                               std::to_string(query - 1) + " iterations.");
    }
    const mexhost::Record& record = mexhost::last_record();
    EXPECT_TRUE(record.clean()) << record.summary();
    EXPECT_EQ(record.callocs, record.frees);
    EXPECT_EQ(record.arrays_created, record.arrays_destroyed);
    EXPECT_TRUE(record.printed.empty());
    // The key press must be used up by the call it stopped, or it would interrupt the next one.
    EXPECT_FALSE(mexhost::interrupt_pending());
  }
  mexhost::press_ctrl_c_at_query(0);
  // A full run after three interrupted ones shows that they left nothing in the module that
  // changes a later result.
  const mexhost::CallResult again = mexhost::call(module, 6, a.list());
  for (std::size_t k : {0u, 1u, 3u, 4u, 5u})
    EXPECT_EQ(mexhost::real_values(again.outputs[k].get()),
              mexhost::real_values(reference.outputs[k].get()))
        << "output " << k;
}

}  // namespace
}  // namespace kt::testing
