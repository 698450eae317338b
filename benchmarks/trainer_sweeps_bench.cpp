// Micro-benchmarks of the trainers' per-iteration work, fast path against
// the plain reference loops:
//   - the O(n) work of one pair iteration with both columns cached (the two
//     gradient updates and both scans; for pairfit_maxgain also the gain
//     and its scan);
//   - whole pair-trainer runs with a full cache through the front door
//     (trainers/), as time per iteration (fills and kernel values of the
//     step included);
//   - the reduced matrix-vector product of krylov_fit with every row stored
//     (h = g, bytes of row_block per second) and with every row recomputed
//     (h = 0, the same g*g*8 bytes counted, so that the rates compare).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/pair/pair_steps.h"
#include "core/pair/pair_sweeps.h"
#include "core/problem/scratch.h"
#include "trainers/krylov_fit/reduced_system.h"
#include "trainers/trainer_table.h"
#include "trainers/training_run.h"

namespace {

// A linear congruential generator modulo 2^64, relying on unsigned wrap-around. Every new Random
// starts from the same state, so runs are repeatable, and two calls of uniform_vector with equal
// arguments return equal vectors.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  double uniform() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the upper 53 bits, as many as a double's significand holds, and scales them by 2^-53.
    // The conversion is exact and the result lies in [0, 1), never reaching 1.
    return static_cast<double>(state >> 11) * 0x1p-53;
  }
};

// Friedman #1 with d = 10, each feature standardised: the problem of the
// end-to-end benchmark.
struct Problem {
  std::int32_t n, d = 10;
  std::vector<double> X, y;
};

// The targets are computed from the raw features in [0, 1), so they must be formed before the last
// loop standardises X in place. X is stored pattern after pattern: feature k of pattern j is at j
// * 10 + k.
Problem friedman(std::int32_t n) {
  Problem p{n, 10, {}, {}};
  Random random;
  p.X.resize(static_cast<std::size_t>(n) * 10);
  for (double& x : p.X) x = random.uniform();
  for (std::int32_t j = 0; j < n; ++j) {
    const double* x = &p.X[static_cast<std::size_t>(j) * 10];
    // The Box-Muller transform turns two uniform draws into one standard normal value. The added
    // 1e-300 keeps the logarithm finite when a draw is exactly 0.
    const double noise = std::sqrt(-2.0 * std::log(random.uniform() + 1e-300)) *
                         std::cos(6.283185307179586 * random.uniform());
    // Only the first five features enter the target; the other five are there as irrelevant
    // inputs.
    p.y.push_back(10 * std::sin(3.141592653589793 * x[0] * x[1]) +
                  20 * (x[2] - 0.5) * (x[2] - 0.5) + 10 * x[3] + 5 * x[4] + noise);
  }
  for (std::int32_t k = 0; k < 10; ++k) {
    double mean = 0, square = 0;
    for (std::int32_t j = 0; j < n; ++j) mean += p.X[static_cast<std::size_t>(j * 10 + k)];
    mean /= n;
    for (std::int32_t j = 0; j < n; ++j) {
      const double c = p.X[static_cast<std::size_t>(j * 10 + k)] - mean;
      square += c * c;
    }
    // Divides by n, not n - 1, so each feature ends with a mean square of 1 up to rounding. The
    // feature must not be constant, or the scale would be infinite.
    const double scale = 1.0 / std::sqrt(square / n);
    for (std::int32_t j = 0; j < n; ++j) {
      double& x = p.X[static_cast<std::size_t>(j * 10 + k)];
      x = (x - mean) * scale;
    }
  }
  return p;
}

// One zero-filled buffer that holds a run's scratch arrays, every page
// written before the timing starts.
std::vector<unsigned char> scratch_storage(const kt::TrainerDescription& trainer,
                                           const kt::TrainingProblem& problem,
                                           double cache_budget) {
  std::size_t bytes = 0;
  trainer.scratch_bytes(problem, cache_budget, bytes);
  // The extra scratch_alignment bytes leave room to move the start to an aligned address, which a
  // vector of bytes does not promise. The size depends on the problem and the budget, so the run
  // must be given the same two.
  return std::vector<unsigned char>(bytes + kt::scratch_alignment, 0);
}

std::vector<double> uniform_vector(std::size_t count, double low, double high) {
  Random random;
  std::vector<double> v(count);
  for (double& x : v) x = low + (high - low) * random.uniform();
  return v;
}

// --- One pair iteration's O(n) work, both columns cached -------------------

void BM_MaxviolSweeps(benchmark::State& state) {
  const auto n = static_cast<std::int32_t>(state.range(0));
  const bool reference = state.range(1) != 0;
  const auto count = static_cast<std::size_t>(n);
  std::vector<double> gradient = uniform_vector(count, -1, 1);
  const std::vector<double> lo = uniform_vector(count, 0, 1), up = uniform_vector(count, 0, 1);
  std::int32_t i_lo = 0, i_up = 0;
  double step = 1e-3;
  for (auto _ : state) {
    step = -step;  // keeps the gradient bounded over many repetitions
    if (reference) {
      // The plain path makes four passes over the data: two updates, then two scans that must see
      // the updated gradient. The fast call below does the same work in one call.
      kt::subtract_scaled_column(gradient.data(), step, lo.data(), n);
      kt::add_scaled_column(gradient.data(), step, up.data(), n);
      benchmark::DoNotOptimize(kt::argmin_scan(gradient.data(), n, &i_lo));
      benchmark::DoNotOptimize(kt::argmax_scan(gradient.data(), n, &i_up));
    } else {
      benchmark::DoNotOptimize(kt::update_gradient_and_scan(kt::simd_best, gradient.data(), step,
                                                            lo.data(), up.data(), n, &i_lo, &i_up));
    }
    // Makes the compiler treat memory as read and changed here, so the gradient's updates are
    // really stored in each repetition.
    benchmark::ClobberMemory();
  }
  state.SetLabel(reference ? "reference" : kt::simd::target_name(kt::simd::best_target()));
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_MaxgainSweeps(benchmark::State& state) {
  const auto n = static_cast<std::int32_t>(state.range(0));
  const bool reference = state.range(1) != 0;
  const auto count = static_cast<std::size_t>(n);
  std::vector<double> gradient = uniform_vector(count, -1, 1), gain(count);
  const std::vector<double> first = uniform_vector(count, 0, 1),
                            partner = uniform_vector(count, 0, 1);
  const double ridge = 0.01;
  std::int32_t i_lo = 0, i_up = 0, i_partner = 0;
  double step = 1e-3;
  for (auto _ : state) {
    step = -step;
    // The first index is fixed instead of taken from a scan, so each repetition does the same
    // work. Its gradient entry is copied to g before the updates change it.
    const std::int32_t i_first = n / 3;
    const double g = gradient[static_cast<std::size_t>(i_first)];
    if (reference) {
      for (std::int32_t k = 0; k < n; ++k) {
        const double delta = g - gradient[k];
        // The entries of first lie in [0, 1), so the denominator stays above about ridge = 0.01
        // and no gain is positive. With delta = 0.5 and first[k] = 0.5 the gain is -(0.25 / 0.51),
        // about -0.49.
        gain[k] = -((delta * delta) / ((ridge + 1.0) - first[k]));
      }
      // Here delta is 0, and the loop would leave -0.0. Zero is the largest value a gain can take,
      // so the minimum falls on another pattern whenever one has a gain below zero.
      gain[static_cast<std::size_t>(i_first)] = +0.0;
      kt::argmin_scan(gain.data(), n, &i_partner);
      kt::subtract_scaled_column(gradient.data(), step, first.data(), n);
      kt::add_scaled_column(gradient.data(), step, partner.data(), n);
      benchmark::DoNotOptimize(kt::argmin_scan(gradient.data(), n, &i_lo));
      benchmark::DoNotOptimize(kt::argmax_scan(gradient.data(), n, &i_up));
    } else {
      // The gains read the gradient as it was before this iteration's step, so this call has to
      // come before the update. The partner found does not select a column: the update takes the
      // same partner column in each repetition.
      i_partner = kt::gain_and_partner(kt::simd_best, gain.data(), gradient.data(), g, first.data(),
                                       ridge, i_first, n);
      benchmark::DoNotOptimize(kt::update_gradient_and_scan(
          kt::simd_best, gradient.data(), step, first.data(), partner.data(), n, &i_lo, &i_up));
    }
    benchmark::DoNotOptimize(i_partner);
    benchmark::ClobberMemory();
  }
  state.SetLabel(reference ? "reference" : kt::simd::target_name(kt::simd::best_target()));
  state.SetItemsProcessed(state.iterations() * n);
}

// --- Whole pair-trainer runs, full cache, time per iteration ---------------

// A cache_budget of 4 n^2 bytes gives every column a slot.
template <bool maxgain>
void BM_PairTrainerRun(benchmark::State& state) {
  const auto n = static_cast<std::int32_t>(state.range(0));
  const bool reference = state.range(1) != 0;
  // Caps the iterations of each run. The counter below divides by the iterations really made, so a
  // run that stops earlier still gives a proper time per iteration.
  const double limit = 5000;
  const char* name = maxgain ? "pairfit_maxgain" : "pairfit_maxviol";
  const kt::TrainerDescription& trainer =
      reference ? *kt::find_reference_trainer(name) : *kt::find_trainer(name);
  const Problem p = friedman(n);
  const auto count = static_cast<std::size_t>(n);
  // Formed in double, so large n cannot overflow an integer; n = 5000 gives 100000000 bytes.
  const double cache_budget = 4.0 * static_cast<double>(n) * static_cast<double>(n);
  std::vector<double> alpha(count);
  double bias, evaluations, primal, dual;
  const kt::TrainingProblem problem{.X = p.X.data(),
                                    .y = p.y.data(),
                                    .d = p.d,
                                    .n = n,
                                    .kernel_scale = 0.1,
                                    .ridge = 0.01,
                                    .tol = 1e-3};
  const kt::TrainingResults results{alpha.data(), &bias, &evaluations, &primal, &dual};
  std::vector<unsigned char> storage = scratch_storage(trainer, problem, cache_budget);
  std::int64_t iterations = 0;
  for (auto _ : state) {
    // Each run gets a new buffer over the same storage, so it reuses pages that are already in
    // memory. The storage is not zeroed again between runs.
    kt::ScratchBuffer buffer = kt::aligned_scratch_buffer(storage.data(), storage.size());
    const kt::TrainingOutcome outcome = kt::run_training(trainer, problem, cache_budget, results,
                                                         kt::buffer_allocator(buffer), limit);
    iterations += static_cast<std::int64_t>(outcome.iterations);
  }
  state.SetLabel(reference ? "reference" : kt::simd::target_name(kt::simd::best_target()));
  // kIsRate divides the count by the measured time and kInvert turns the quotient over, giving
  // seconds per iteration: 10000 iterations in 0.5 s show as 50 microseconds. Each run's set-up is
  // part of that time.
  state.counters["seconds_per_iteration"] = benchmark::Counter(
      static_cast<double>(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// --- The reduced product ----------------------------------------------------

// A cache_budget of 4 g^2 bytes stores every row, 0 none.
void BM_ReducedProduct(benchmark::State& state) {
  const auto n = static_cast<std::int32_t>(state.range(0));
  const bool stored = state.range(1) != 0;
  const bool reference = state.range(2) != 0;
  // The reduced system has one unknown fewer than there are patterns, which is why alpha below is
  // given gs + 1 = n entries.
  const std::int32_t g = n - 1;
  const auto gs = static_cast<std::size_t>(g);
  const Problem p = friedman(n);
  const kt::TrainingProblem problem{.X = p.X.data(),
                                    .y = p.y.data(),
                                    .d = p.d,
                                    .n = n,
                                    .kernel_scale = 0.1,
                                    .ridge = 0.01,
                                    .tol = 1e-3};
  const double cache_budget = stored ? 4.0 * static_cast<double>(g) * static_cast<double>(g) : 0.0;
  std::vector<unsigned char> storage =
      scratch_storage(*kt::find_trainer("krylov_fit"), problem, cache_budget);
  kt::ReducedWorkspace work{};
  kt::ScratchList list;
  // The workspace is set up by hand here, in a fixed order: list the arrays, carve them out of the
  // storage, fill the direction, build the system. work.direction can be written only after the
  // carving has succeeded.
  kt::krylov_fit_scratch(problem, cache_budget, work, list);
  kt::ScratchBuffer buffer = kt::aligned_scratch_buffer(storage.data(), storage.size());
  if (!kt::carve_scratch(list, kt::buffer_allocator(buffer))) {
    state.SkipWithError("no scratch");
    return;
  }
  const std::vector<double> direction = uniform_vector(gs, -1, 1);
  std::copy(direction.begin(), direction.end(), work.direction);
  std::vector<double> alpha(gs + 1, 0.0);
  // Done once before the timed loop, so that the figures cover the product alone and not the
  // building of the system.
  kt::build_reduced_system(problem, work, alpha.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(reference ? kt::reference::apply_reduced_matrix(problem, work)
                                       : kt::apply_reduced_matrix(problem, work));
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(stored ? "h=g " : "h=0 ") + (reference ? "reference" : "fast"));
  // Counts 8 bytes for each of the g * g entries, whatever the budget: n = 1000 gives 999 * 999 *
  // 8 = 7984008 bytes per product.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(gs * gs * 8));
}

void sweep_sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t n : {1000, 2000, 5000, 10000, 100000})
    for (const std::int64_t reference : {0, 1}) b->Args({n, reference});
}

// Stops at 5000 because the full cache grows with n^2: the 100000 patterns of sweep_sizes would
// need a budget of 40 GB.
void run_sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t n : {1000, 2000, 5000})
    for (const std::int64_t reference : {0, 1}) b->Args({n, reference});
}

// Recomputing every row costs far more than reading it, so those cases stay at 500 and 1000. The
// largest stored case, n = 8000, has a budget of about 256 MB.
void product_sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t reference : {0, 1}) {
    for (const std::int64_t n : {1000, 2000, 5000, 8000}) b->Args({n, 1, reference});
    for (const std::int64_t n : {500, 1000}) b->Args({n, 0, reference});
  }
}

}  // namespace

// The names label the arguments by position, so their order must match both the Args lists and the
// state.range indices read in the benchmark.
BENCHMARK(BM_MaxviolSweeps)->ArgNames({"n", "reference"})->Apply(sweep_sizes);
BENCHMARK(BM_MaxgainSweeps)->ArgNames({"n", "reference"})->Apply(sweep_sizes);
BENCHMARK(BM_PairTrainerRun<false>)
    ->Name("BM_MaxviolRun")
    ->ArgNames({"n", "reference"})
    ->Apply(run_sizes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairTrainerRun<true>)
    ->Name("BM_MaxgainRun")
    ->ArgNames({"n", "reference"})
    ->Apply(run_sizes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReducedProduct)
    ->ArgNames({"n", "stored", "reference"})
    ->Apply(product_sizes)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
