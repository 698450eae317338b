// Every deliverable's gateway, loaded into our own host: the order of host
// calls, the scratch arrays, the report text, the outputs handed back and
// the bad calls refused.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mexhost.h"
#include "tests/mex/trainers.h"
#include "tests/support/fixed_problem.h"
#include "tests/support/environment.h"

namespace kt::testing {
namespace {

using mexhost::ArrayPtr;

// Runs each trainer of trainers() as a loaded module through the host and checks what its entry
// point did. A test builds owned input arrays with fixed_arguments() or long_arguments(), passes
// their raw pointers to mexhost::call(), and reads outputs and record from the CallResult; when
// the call throws, it reads last_record() instead. Outputs go by position: 0 is alpha, 2 the
// elapsed seconds, 3 the kernel evaluations, 5 the objective. Output 2 varies with the clock, so
// comparisons between runs leave it out. KT_THREADS is process-wide state, and the tests that set
// it put the earlier value back.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// owned keeps the arrays alive and list() lends raw pointers to them, valid only while this object
// lives and the entries aren't replaced.
struct Arguments {
  std::vector<ArrayPtr> owned;

  std::vector<const mxArray*> list() const {
    std::vector<const mxArray*> args;
    for (const ArrayPtr& a : owned) args.push_back(a.get());
    return args;
  }
};

// Fills the six inputs in the order X, y, kernel_scale, ridge, tol, cache_budget. Other tests
// replace entries by index, such as owned[5] for the budget, so they depend on this order.
Arguments fixed_arguments() {
  const FixedProblem p = fixed_problem(fixed_n, fixed_d);
  Arguments a;
  // X is d by n, one pattern to a column, so N is the number of patterns and M their dimension.
  a.owned.push_back(mexhost::make_double(static_cast<std::size_t>(p.d),
                                         static_cast<std::size_t>(p.n), p.X));
  a.owned.push_back(mexhost::make_double(static_cast<std::size_t>(p.n), 1, p.y));
  for (double v : {fixed_kernel_scale, fixed_ridge, fixed_tol, fixed_cache_budget})
    a.owned.push_back(mexhost::make_scalar(v));
  return a;
}

double scalar(const ArrayPtr& output) { return mexhost::real_values(output.get()).at(0); }

class TrainerGateway : public ::testing::TestWithParam<Trainer> {
 protected:
  // googletest builds a new fixture object for each test and sets the parameter before
  // construction, so GetParam() is usable in this initializer.
  mexhost::Module module{host_module_path(GetParam().name)};
};

TEST_P(TrainerGateway, CallsTheHostInTheContractsOrder) {
  const Arguments args = fixed_arguments();
  const mexhost::CallResult result = mexhost::call(module, 6, args.list());
  const std::vector<std::string> functions = result.record.functions();

  // The argument checks come first; the contract's calls start at mxGetPr.
  std::size_t first = 0;
  while (first < functions.size() && functions[first] != "mxGetPr") ++first;
  std::vector<std::string> expected = {"mxGetPr", "mxGetPr", "mxGetScalar", "mxGetScalar",
                                       "mxGetScalar", "mxGetScalar", "mxGetN", "mxGetM"};
  for (int k = 0; k < 6; ++k) expected.push_back("mxCreateDoubleMatrix");
  for (int k = 0; k < 6; ++k) expected.push_back("mxGetPr");
  // The number of blocks differs by trainer. With 15, as for pcg_fit, the expected list has 8 + 12
  // + 30 + 3 = 53 entries; with 7 it has 37.
  for (int k = 0; k < GetParam().scratch_arrays; ++k) expected.push_back("mxCalloc");
  for (int k = 0; k < GetParam().scratch_arrays; ++k) expected.push_back("mxFree");
  for (int k = 0; k < 3; ++k) expected.push_back("mexPrintf");
  // If mxGetPr never occurs, first equals the size and the range is empty, so the comparison fails
  // and shows the whole expected list.
  EXPECT_EQ(std::vector<std::string>(functions.begin() + static_cast<std::ptrdiff_t>(first),
                                     functions.end()),
            expected);
  // rfind(prefix, 0) can match only at position 0, so it is a starts-with test. The number and
  // order of these queries are left to the trainer.
  for (std::size_t k = 0; k < first; ++k)
    EXPECT_TRUE(functions[k].rfind("mxIs", 0) == 0 || functions[k].rfind("mxGet", 0) == 0)
        << "only queries before the contract's calls: " << functions[k];

  // Eight reading calls come first, so first + 8 is the first mxCreateDoubleMatrix, the one for
  // output 0. This relies on functions() and log having the same entries in the same order.
  EXPECT_EQ(result.record.log[first + 8].detail, std::to_string(fixed_n) + "x1 real");
  EXPECT_TRUE(result.record.clean()) << result.record.summary();
  EXPECT_EQ(result.record.callocs, result.record.frees);
  EXPECT_TRUE(result.record.warnings.empty());
}

TEST_P(TrainerGateway, PrintsTheReportOfTheValuesItReturns) {
  const Arguments args = fixed_arguments();
  const mexhost::CallResult result = mexhost::call(module, 6, args.list());
  ASSERT_EQ(result.outputs.size(), 6u);
  EXPECT_EQ(mexhost::dims(result.outputs[0].get()),
            (std::vector<std::size_t>{static_cast<std::size_t>(fixed_n), 1}));
  // The elapsed time can't be known beforehand, so the expected text is built from the returned
  // values: evaluations, objective, seconds. Equal text shows that printed and returned figures
  // agree to the printed digits.
  EXPECT_EQ(result.record.printed, report(scalar(result.outputs[3]), scalar(result.outputs[5]),
                                          scalar(result.outputs[2])));
  EXPECT_GT(scalar(result.outputs[3]), 0.0);
}

TEST_P(TrainerGateway, HandsBackOnlyTheRequestedOutputs) {
  const Arguments args = fixed_arguments();
  const mexhost::CallResult full = mexhost::call(module, 6, args.list());
  for (int nlhs = 0; nlhs <= 5; ++nlhs) {
    const mexhost::CallResult part = mexhost::call(module, nlhs, args.list());
    const std::size_t handed = nlhs == 0 ? 1 : static_cast<std::size_t>(nlhs);
    ASSERT_EQ(part.outputs.size(), handed) << nlhs;
    for (std::size_t k = 0; k < handed; ++k) {
      ASSERT_TRUE(part.outputs[k]) << nlhs;
      if (k == 2) continue;  // elapsed_seconds
      EXPECT_EQ(mexhost::real_values(part.outputs[k].get()),
                mexhost::real_values(full.outputs[k].get()))
          << nlhs << " outputs, output " << k;
    }
    // The trainer creates six arrays whatever was asked for and must destroy those it doesn't
    // return: with nlhs 2 that is 4, with nlhs 0 it is 5, as one is still handed back.
    EXPECT_EQ(part.record.arrays_created, 6u);
    EXPECT_EQ(part.record.arrays_destroyed, 6u - handed);
    EXPECT_TRUE(part.record.clean()) << part.record.summary();
    // The objective is output 5, which none of these shorter calls returns, so the full report
    // can't be rebuilt and only its opening words are checked.
    EXPECT_EQ(part.record.printed.rfind("Number of kernel evaluation is ", 0), 0u);
  }
}

TEST_P(TrainerGateway, LeavesItsInputsUnchanged) {
  const Arguments args = fixed_arguments();
  const FixedProblem p = fixed_problem(fixed_n, fixed_d);
  const mexhost::CallResult result = mexhost::call(module, 6, args.list());
  EXPECT_TRUE(result.record.modified_inputs.empty());
  EXPECT_EQ(mexhost::real_values(args.owned[0].get()), p.X);
  EXPECT_EQ(mexhost::real_values(args.owned[1].get()), p.y);
}

// A bad call: which argument to replace (or a count to change), the
// identifier's reason and a word the message must contain.
struct BadCall {
  const char* what;
  int replace;  // argument index, or -1 for none
  ArrayPtr (*make)(const Trainer&);
  int nrhs;  // arguments passed
  int nlhs;
  const char* reason;
  const char* word;
};

// Fills the make column in rows whose replace is -1; the loop calls make only for an index of 0 or
// more.
ArrayPtr none(const Trainer&) { return nullptr; }
ArrayPtr value_of(double v) { return mexhost::make_scalar(v); }

// Each row breaks one thing and leaves the other arguments as fixed_arguments() made them, which
// ties the refusal to that change. The 2x3 replacements for X have three columns, above the
// largest min_patterns of 2, so their class or storage must be refused, not their size.
const BadCall bad_calls[] = {
    {"five inputs", -1, none, 5, 1, "wrongInputCount", "6 inputs"},
    {"no input", -1, none, 0, 1, "wrongInputCount", "6 inputs"},
    {"seven outputs", -1, none, 6, 7, "tooManyOutputs", "6 outputs"},
    {"complex X", 0,
     [](const Trainer&) { return mexhost::make_complex(2, 3, {1, 2, 3, 4, 5, 6}, {0, 0, 1, 0, 0, 0}); },
     6, 1, "badArgument", "X"},
    {"sparse X", 0, [](const Trainer&) { return mexhost::make_sparse(2, 3, {1, 0, 0, 2, 3, 0}); }, 6,
     1, "badArgument", "X"},
    {"int32 X", 0, [](const Trainer&) { return mexhost::make_array(mexhost::ClassId::Int32, {2, 3}); },
     6, 1, "badArgument", "X"},
    {"3-D X", 0, [](const Trainer&) { return mexhost::make_double_nd({2, 3, 2}, std::vector<double>(12, 1.0)); },
     6, 1, "badArgument", "X"},
    {"X with too few columns", 0,
     [](const Trainer& t) {
       // One column short of the trainer's minimum: a minimum of 1 gives an empty 2x0 array, a
       // minimum of 2 gives 2x1.
       return mexhost::make_double(2, static_cast<std::size_t>(t.min_patterns - 1),
                                   std::vector<double>(2 * static_cast<std::size_t>(t.min_patterns - 1), 0.5));
     },
     6, 1, "badArgument", "X"},
    {"short y", 1, [](const Trainer&) { return mexhost::make_double(12, 1, std::vector<double>(12, 1.0)); },
     6, 1, "badArgument", "y"},
    {"single y", 1, [](const Trainer&) { return mexhost::make_array(mexhost::ClassId::Single, {13, 1}); },
     6, 1, "badArgument", "y"},
    {"NaN kernel_scale", 2, [](const Trainer&) { return value_of(nan); }, 6, 1, "badArgument", "kernel_scale"},
    {"negative kernel_scale", 2, [](const Trainer&) { return value_of(-1); }, 6, 1, "badArgument", "kernel_scale"},
    {"infinite kernel_scale", 2, [](const Trainer&) { return value_of(inf); }, 6, 1, "badArgument", "kernel_scale"},
    {"vector kernel_scale", 2, [](const Trainer&) { return mexhost::make_double(1, 2, {1, 2}); }, 6, 1,
     "badArgument", "kernel_scale"},
    {"logical ridge", 3, [](const Trainer&) { return mexhost::make_array(mexhost::ClassId::Logical, {1, 1}, {1}); },
     6, 1, "badArgument", "ridge"},
    {"infinite ridge", 3, [](const Trainer&) { return value_of(inf); }, 6, 1, "badArgument", "ridge"},
    {"negative ridge", 3, [](const Trainer&) { return value_of(-0.25); }, 6, 1, "badArgument", "ridge"},
    {"ridge of 2^1022", 3, [](const Trainer&) { return value_of(0x1p1022); }, 6, 1, "badArgument", "ridge"},
    {"NaN tol", 4, [](const Trainer&) { return value_of(nan); }, 6, 1, "badArgument", "tol"},
    {"negative tol", 4, [](const Trainer&) { return value_of(-1e-9); }, 6, 1, "badArgument", "tol"},
    {"complex cache_budget", 5,
     [](const Trainer&) { return mexhost::make_complex(1, 1, {1e4}, {1}); }, 6, 1, "badArgument",
     "cache_budget"},
    {"NaN cache_budget", 5, [](const Trainer&) { return value_of(nan); }, 6, 1, "badArgument", "cache_budget"},
    {"negative cache_budget", 5, [](const Trainer&) { return value_of(-4); }, 6, 1, "badArgument",
     "cache_budget"},
};

TEST_P(TrainerGateway, RefusesBadCallsBeforeAllocatingAnything) {
  const Trainer& trainer = GetParam();
  std::vector<const BadCall*> cases;
  for (const BadCall& c : bad_calls) cases.push_back(&c);
  // A zero tol is an error just for trainers whose tol_may_be_zero is false, here the two pairfit
  // ones, so it can't stand in the shared table. The loop holds a pointer to this row, which must
  // outlive it.
  const BadCall zero_tol{"zero tol", 4, [](const Trainer&) { return value_of(0.0); }, 6, 1,
                         "badArgument", "tol"};
  if (!trainer.tol_may_be_zero) cases.push_back(&zero_tol);

  for (const BadCall* c : cases) {
    Arguments args = fixed_arguments();
    if (c->replace >= 0) args.owned[static_cast<std::size_t>(c->replace)] = c->make(trainer);
    std::vector<const mxArray*> list = args.list();
    // Drops arguments from the end: 5 leaves out cache_budget, 0 passes none, and 6 changes
    // nothing.
    list.resize(static_cast<std::size_t>(c->nrhs));
    try {
      mexhost::call(module, c->nlhs, list);
      ADD_FAILURE() << c->what << ": no error";
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), trainer.name + ":" + c->reason) << c->what;
      const std::string message = error.what();
      EXPECT_EQ(message.rfind(trainer.name + ": ", 0), 0u) << c->what << ": " << message;
      EXPECT_NE(message.find(c->word), std::string::npos) << c->what << ": " << message;
    }
    // The throwing call returned no CallResult, so the record comes from the host. The checks
    // below show that the refusal came before any output array, scratch block or print.
    const mexhost::Record& record = mexhost::last_record();
    EXPECT_EQ(record.callocs, 0u) << c->what;
    EXPECT_EQ(record.arrays_created, 0u) << c->what;
    EXPECT_TRUE(record.printed.empty()) << c->what;
  }
}

TEST_P(TrainerGateway, RefusesABadThreadCountBeforeAllocatingAnything) {
  const Trainer& trainer = GetParam();
  const char* saved = std::getenv("KT_THREADS");
  // Copied because changing the environment may invalidate the string getenv returned; after that,
  // saved is only compared with nullptr, which keeps unset apart from set but empty.
  const std::string restore = saved == nullptr ? "" : saved;
  for (const char* value : {"0", "-1", "two", "2.5", " 3", "ALL", "1e3"}) {
    // The module was loaded before this, so the trainer has to read the variable on each call for
    // the new value to count.
    kt::testing::set_environment("KT_THREADS", value);
    const Arguments args = fixed_arguments();
    try {
      mexhost::call(module, 6, args.list());
      ADD_FAILURE() << value << ": no error";
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), trainer.name + ":badThreadCount") << value;
      EXPECT_NE(std::string(error.what()).find("KT_THREADS"), std::string::npos) << value;
    }
    const mexhost::Record& record = mexhost::last_record();
    EXPECT_EQ(record.callocs, 0u) << value;
    EXPECT_EQ(record.arrays_created, 0u) << value;
    EXPECT_TRUE(record.printed.empty()) << value;
  }
  // Accepted: the same outputs as one thread.
  kt::testing::clear_environment("KT_THREADS");
  const Arguments args = fixed_arguments();
  // Runs with the variable unset; the loop below includes "1", which ties this reference to the
  // single-thread result.
  const mexhost::CallResult reference = mexhost::call(module, 6, args.list());
  for (const char* value : {"", "1", "3", "all"}) {
    kt::testing::set_environment("KT_THREADS", value);
    const mexhost::CallResult result = mexhost::call(module, 6, args.list());
    for (std::size_t k : {0u, 1u, 3u, 4u, 5u})
      EXPECT_EQ(mexhost::real_values(result.outputs[k].get()),
                mexhost::real_values(reference.outputs[k].get()))
          << value << " output " << k;
  }
  if (saved == nullptr)
    kt::testing::clear_environment("KT_THREADS");
  else
    kt::testing::set_environment("KT_THREADS", restore.c_str());
}

TEST_P(TrainerGateway, AcceptsTheEdgesOfEachSetting) {
  // An infinite, huge, zero or minimal budget and a longer y give the same
  // alpha; for pcg_fit, every budget of the full rank does.
  const bool by_rank = GetParam().budget_sets_rank;
  // By rank, 8.0 * n * n is the smallest budget listed and still has to give the full rank. The
  // other trainers must reach the same alpha even with a budget of 0.
  const std::vector<double> budgets =
      by_rank ? std::vector<double>{inf, 1e300, 8.0 * fixed_n * fixed_n}
              : std::vector<double>{inf, 1e300, 0.0, 4.0 * fixed_n};
  Arguments reference_args = fixed_arguments();
  // The fixed budget could give a lower rank and so other iterates, so the reference needs a
  // full-rank budget too.
  if (by_rank) reference_args.owned[5] = value_of(budgets[0]);
  const mexhost::CallResult reference = mexhost::call(module, 1, reference_args.list());
  for (double budget : budgets) {
    Arguments args = fixed_arguments();
    args.owned[5] = value_of(budget);
    const mexhost::CallResult result = mexhost::call(module, 1, args.list());
    EXPECT_EQ(mexhost::real_values(result.outputs[0].get()),
              mexhost::real_values(reference.outputs[0].get()))
        << budget;
  }
  Arguments args = fixed_arguments();
  if (by_rank) args.owned[5] = value_of(budgets[0]);
  std::vector<double> longer = fixed_problem(fixed_n, fixed_d).y;
  longer.push_back(99.0);
  // A row, where fixed_arguments() passes a column, so the call also shows that y's orientation
  // doesn't matter.
  args.owned[1] = mexhost::make_double(1, longer.size(), longer);
  EXPECT_EQ(mexhost::real_values(mexhost::call(module, 1, args.list()).outputs[0].get()),
            mexhost::real_values(reference.outputs[0].get()));
}

TEST_P(TrainerGateway, AcceptsAZeroRidge) {
  // Eleven distinct patterns, far apart at this scale: the kernel matrix
  // alone is well conditioned.
  const FixedProblem p = fixed_problem(11, fixed_d);
  const Arguments args = fixed_arguments();
  auto X = mexhost::make_double(static_cast<std::size_t>(p.d), 11, p.X);
  auto y = mexhost::make_double(11, 1, p.y);
  auto scale = value_of(8.0);
  auto ridge = value_of(0.0);
  auto tol = value_of(1e-2);
  const mexhost::CallResult result = mexhost::call(
      module, 6, {X.get(), y.get(), scale.get(), ridge.get(), tol.get(), args.owned[5].get()});
  EXPECT_TRUE(result.record.clean()) << result.record.summary();
  for (double a : mexhost::real_values(result.outputs[0].get())) EXPECT_TRUE(std::isfinite(a));
}

// A run of a few thousand pair iterations, or a few dozen conjugate-gradient
// ones: 300 distinct patterns.
Arguments long_arguments() {
  constexpr std::size_t n = 300, d = 3;
  std::vector<double> X, y;
  for (std::size_t j = 0; j < n; ++j) {
    // The last term is (j * j) % 7. For j = 2, k = 1 the sum is 74 + 11 + 4 = 89 and the value 89
    // / 64 = 1.390625. Dividing by 64 is exact in binary, so no rounding enters the data.
    for (std::size_t k = 0; k < d; ++k) X.push_back(static_cast<double>((j * 37 + k * 11 + j * j % 7) % 101) / 64.0);
    y.push_back(static_cast<double>((j * 5) % 13) / 4.0 - 1.5);
  }
  Arguments a;
  a.owned.push_back(mexhost::make_double(d, n, X));
  a.owned.push_back(mexhost::make_double(n, 1, y));
  for (double v : {2.0, 0.05, 1e-7, 4.0 * n * 10}) a.owned.push_back(mexhost::make_scalar(v));
  return a;
}

TEST_P(TrainerGateway, StopsAtCtrlCFreesEverythingAndLaterCallsGiveTheSameBits) {
  const Trainer& trainer = GetParam();
  // The iterations done at the second look: a look every 64 pair
  // iterations; krylov_fit's second look comes inside its first product
  // (krylov_fit_gateway_test.cpp has the looks inside); pcg_fit's first
  // look comes between rounds of pivots and its second after its first
  // iteration, so one conjugate-gradient iteration is done
  // (pcg_fit_gateway_test.cpp has the other looks).
  const long long done_at_second_look =
      trainer.name == "krylov_fit" ? 0 : trainer.name == "pcg_fit" ? 1 : 2 * 64;
  const Arguments args = long_arguments();
  mexhost::press_ctrl_c_at_query(0);
  const mexhost::CallResult reference = mexhost::call(module, 6, args.list());
  // Must come before KT_THREADS is changed: a failed ASSERT leaves the test at once and would skip
  // the restoring code at the end. Three looks mean the run goes on past the second, where the
  // interrupt is set.
  ASSERT_GE(mexhost::interrupt_queries(), 3) << "the run is too short to be interrupted";

  const char* saved = std::getenv("KT_THREADS");
  const std::string restore = saved == nullptr ? "" : saved;
  for (const char* threads : {"1", "3"}) {
    kt::testing::set_environment("KT_THREADS", threads);
    // Armed before each interrupted call. The later call stored in again isn't armed, so the press
    // has to fire once only.
    mexhost::press_ctrl_c_at_query(2);
    try {
      mexhost::call(module, 6, args.list());
      ADD_FAILURE() << threads << " threads: no error";
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), trainer.name + ":interrupted");
      EXPECT_EQ(std::string(error.what()), trainer.name + ": Training interrupted after " +
                                               std::to_string(done_at_second_look) + " iterations.");
    }
    const mexhost::Record& record = mexhost::last_record();
    EXPECT_TRUE(record.clean()) << record.summary();
    EXPECT_EQ(record.callocs, record.frees);
    EXPECT_EQ(record.arrays_created, record.arrays_destroyed);
    EXPECT_TRUE(record.printed.empty()) << "no report after an interrupt";
    EXPECT_FALSE(mexhost::interrupt_pending()) << "the interrupt is taken as handled";

    // Uses the same loaded module, so state left over from the interrupted run would show as a
    // difference from the reference.
    const mexhost::CallResult again = mexhost::call(module, 6, args.list());
    for (std::size_t k : {0u, 1u, 3u, 4u, 5u})
      EXPECT_EQ(mexhost::real_values(again.outputs[k].get()),
                mexhost::real_values(reference.outputs[k].get()))
          << threads << " threads, output " << k;
  }
  if (saved == nullptr)
    kt::testing::clear_environment("KT_THREADS");
  else
    kt::testing::set_environment("KT_THREADS", restore.c_str());
}

// The trainer's name becomes the test's suffix. googletest allows letters, digits and underscores
// there and needs each name to be unique, which a new table entry must respect.
INSTANTIATE_TEST_SUITE_P(Deliverables, TrainerGateway, ::testing::ValuesIn(trainers()),
                         [](const ::testing::TestParamInfo<Trainer>& param) { return param.param.name; });

}  // namespace
}  // namespace kt::testing
