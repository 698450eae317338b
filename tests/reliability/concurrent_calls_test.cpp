// Calls running at once on several threads give the bits that the same
// calls give one after another: the solvers share no state (called through
// the C++ functions pairfit uses), and neither do the MEX modules loaded
// once into our host, whose call record is per thread.  CI runs this under
// ThreadSanitizer as well, which reports any unsynchronised access.
#include <bit>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cli/training.h"
#include "mexhost.h"
#include "tests/reliability/call_kinds.h"
#include "tests/support/fixed_problem.h"

namespace kt::reliability {
namespace {

constexpr int thread_count = 6;
constexpr int rounds = 3;

std::vector<std::uint64_t> bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

// Runs job(thread, round) on thread_count threads at once, rounds times each.
template <class Job>
void run_concurrently(Job job) {
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t)
    threads.emplace_back([t, &job] {
      for (int r = 0; r < rounds; ++r) job(t, r);
    });
  for (std::thread& thread : threads) thread.join();
}

// ---------------------------------------------------------------- solvers

struct SolverCase {
  cli::DataSet data;
  cli::TrainSettings settings;
};

std::vector<SolverCase> solver_cases() {
  std::vector<SolverCase> cases;
  for (const char* trainer :
       {"pairfit_maxviol", "pairfit_maxgain", "krylov_fit", "cholesky_fit", "pcg_fit"})
    for (auto [n, d, budget] : {std::tuple{13, 2, 4.0 * 13 * 13}, std::tuple{40, 3, 200.0}}) {
      const kt::testing::FixedProblem p = kt::testing::fixed_problem(n, d);
      cli::DataSet data{d, n, p.X, p.y, true};
      // cholesky_fit's budget must hold its matrix.
      if (std::string(trainer) == "cholesky_fit") budget = 1e9;
      cases.push_back({data,
                       {.trainer = trainer,
                        .kernel_scale = 0.5,
                        .ridge = 0.25,
                        .tol = 1e-9,
                        .cache_budget = budget}});
    }
  return cases;
}

std::vector<std::uint64_t> solve_bits(const SolverCase& c) {
  const cli::TrainOutcome outcome = cli::train_model(c.data, c.settings);
  if (!outcome.model) return {};
  std::vector<double> values = outcome.model->alpha;
  values.insert(values.end(), {outcome.model->bias, outcome.kernel_evaluations, outcome.primal_objective,
                               outcome.dual_objective});
  return bits(values);
}

TEST(ConcurrentCalls, SolversOnManyThreadsGiveTheSequentialBits) {
  const std::vector<SolverCase> cases = solver_cases();
  std::vector<std::vector<std::uint64_t>> sequential;
  for (const SolverCase& c : cases) {
    sequential.push_back(solve_bits(c));
    ASSERT_FALSE(sequential.back().empty()) << c.settings.trainer;
  }
  // Each thread goes through every case, starting at a different one, so
  // that different trainers overlap in every round.
  std::vector<int> mismatches(thread_count, 0);
  run_concurrently([&](int t, int r) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const std::size_t c = (k + static_cast<std::size_t>(t + r)) % cases.size();
      if (solve_bits(cases[c]) != sequential[c]) ++mismatches[static_cast<std::size_t>(t)];
    }
  });
  for (int t = 0; t < thread_count; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

// ---------------------------------------------------------------- host

struct HostOutcome {
  std::vector<std::vector<std::uint64_t>> outputs;  // elapsed_seconds left out
  bool clean = false;
  std::string error;
};

HostOutcome host_call(const mexhost::Module& module, const Deliverable& d, const Arguments& a) {
  HostOutcome o;
  try {
    const mexhost::CallResult result = mexhost::call(module, a.nlhs, a.list());
    for (std::size_t k = 0; k < result.outputs.size(); ++k)
      if (!(d.trainer && k == elapsed_output(d)))
        o.outputs.push_back(bits(mexhost::real_values(result.outputs[k].get())));
  } catch (const mexhost::MexError& error) {
    o.error = error.identifier();
  }
  o.clean = mexhost::last_record().clean() && mexhost::last_record().callocs == mexhost::last_record().frees;
  return o;
}

TEST(ConcurrentCalls, ModulesInOneHostOnManyThreadsGiveTheSequentialBits) {
  // Every deliverable, its valid call and a bad one, loaded once and shared.
  std::vector<mexhost::Module> modules;
  std::vector<HostOutcome> sequential;
  for (const Deliverable& d : deliverables()) modules.emplace_back(host_module_path(d.name));
  const auto arguments = [](const Deliverable& d, bool bad) {
    Arguments a = valid_arguments(d);
    if (bad) a.owned[3] = mexhost::make_scalar(-1.0);  // ridge or kernel_scale negative
    return a;
  };
  for (std::size_t m = 0; m < modules.size(); ++m)
    for (bool bad : {false, true}) {
      sequential.push_back(host_call(modules[m], deliverables()[m], arguments(deliverables()[m], bad)));
      EXPECT_TRUE(sequential.back().clean);
      EXPECT_EQ(sequential.back().error.empty(), !bad) << sequential.back().error;
    }

  std::vector<int> mismatches(thread_count, 0);
  run_concurrently([&](int t, int r) {
    for (std::size_t k = 0; k < sequential.size(); ++k) {
      const std::size_t c = (k + static_cast<std::size_t>(t + r)) % sequential.size();
      const std::size_t m = c / 2;
      const HostOutcome o = host_call(modules[m], deliverables()[m], arguments(deliverables()[m], c % 2 == 1));
      if (!o.clean || o.outputs != sequential[c].outputs || o.error != sequential[c].error)
        ++mismatches[static_cast<std::size_t>(t)];
    }
  });
  for (int t = 0; t < thread_count; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace kt::reliability
