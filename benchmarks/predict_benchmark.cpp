// Predictions of a kernel expansion on Friedman #1 (d = 10, every feature
// standardised, kernel_scale 0.1): the plain path against the fast one at
// one thread and at every thread, with the bits compared.
//
//   predict_benchmark [n m [reference_patterns]]
//     n training patterns, m new ones (20000 each by default).  The plain
//     path runs on the first reference_patterns new patterns (1000 by
//     default, 0 for all m) and its time is scaled to m: its cost per
//     pattern is the same for every pattern.
//   predict_benchmark split [n]
//     The time of small problems at 1, 2 and all threads, for the minimum
//     work per thread (prediction.h's predict_min_values_per_worker).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/kernel/kernel_simd.h"
#include "core/kernel/numeric_core.h"
#include "core/prediction/prediction.h"
#include "core/team/thread_count.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// count patterns of Friedman #1's ten features, uniform on [0, 1] and
// standardised exactly: (x - 1/2) * sqrt(12).
std::vector<double> friedman_patterns(std::int32_t count, std::uint64_t seed) {
  // The seed is fixed by the caller, so every run works on the same data. The training patterns
  // use seed 1 and the new ones seed 3, which keeps the two sets different.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> X(static_cast<std::size_t>(count) * 10);
  // A uniform draw has mean 1/2 and variance 1/12, so the result has mean 0 and variance 1: a draw
  // of 0 gives -1.732 and a draw near 1 gives nearly +1.732.
  for (double& x : X) x = (u(rng) - 0.5) * std::sqrt(12.0);
  return X;
}

struct Model {
  std::int32_t d, n;
  std::vector<double> X, sq_norms, alpha;
  double kernel_scale, bias;
  // The expansion holds pointers into this model's vectors and copies nothing, so the model must
  // outlive it and its vectors must not be resized meanwhile.
  kt::KernelExpansion expansion() const {
    return {X.data(), sq_norms.data(), alpha.data(), d, n, kernel_scale, bias};
  }
};

Model friedman_model(std::int32_t n) {
  // sq_norms gets its full length here because compute_sq_norms writes through a bare pointer,
  // while alpha starts empty because the loop below appends to it.
  Model model{
      10,  n,   friedman_patterns(n, 1), std::vector<double>(static_cast<std::size_t>(n)), {},
      0.1, 0.25};
  kt::compute_sq_norms(model.X.data(), model.d, n, model.sq_norms.data());
  std::mt19937_64 rng(2);
  std::normal_distribution<double> g(0.0, 1.0);
  // No trainer runs: the coefficients are random normal draws, one for each training pattern.
  for (std::int32_t j = 0; j < n; ++j) model.alpha.push_back(g(rng));
  return model;
}

struct NewPatterns {
  std::int32_t m;
  std::vector<double> Z, sq_norms;
};

NewPatterns friedman_new_patterns(std::int32_t m) {
  NewPatterns z{m, friedman_patterns(m, 3), std::vector<double>(static_cast<std::size_t>(m))};
  kt::compute_sq_norms(z.Z.data(), 10, m, z.sq_norms.data());
  return z;
}

// Returns the shortest of the repeated runs, since other load on the machine can only lengthen
// one. f must already hold z.m values and is overwritten by each repeat, so it ends with the last
// run's predictions.
double time_fast(const Model& model, const NewPatterns& z, std::int32_t threads,
                 std::vector<double>& f, int repeats,
                 std::int64_t min_values = kt::predict_min_values_per_worker) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    kt::predict_patterns(model.expansion(), z.Z.data(), z.m, z.sq_norms.data(), f.data(), threads,
                         min_values);
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Compares representations, not values: +0.0 and -0.0 count as different, and two NaNs with the
// same bits count as equal.
bool same_bits(const double* a, const double* b, std::size_t count) {
  return std::memcmp(a, b, count * sizeof(double)) == 0;
}

void print_cores() {
  std::printf("cores: %d in this process's affinity mask, %u on the machine; SIMD target %s\n",
              kt::available_cpus(), std::thread::hardware_concurrency(),
              kt::simd::target_name(kt::simd::best_target()));
}

int run_split(std::int32_t n) {
  print_cores();
  const Model model = friedman_model(n);
  const std::int32_t all = kt::available_cpus();
  std::printf("n = %d; best of 20 runs; values = m * n\n", n);
  std::printf("threads started whatever the size, and at the default minimum of %lld values each\n",
              static_cast<long long>(kt::predict_min_values_per_worker));
  std::printf("%10s %8s %12s %12s %12s %12s %8s\n", "values", "m", "1 thread", "2 threads",
              "all threads", "all, default", "2 / 1");
  // Ten sizes, doubling from 16384 to 8388608 kernel values.
  for (std::int64_t values = std::int64_t{1} << 14; values <= std::int64_t{1} << 23; values *= 2) {
    // With n = 1000 the first size gives 16384 / 1000 = 16 patterns, so its row reports 16000
    // values. The lower bound of 1 keeps a pattern to predict when n exceeds the wanted size.
    const auto m = static_cast<std::int32_t>(std::max<std::int64_t>(values / n, 1));
    const NewPatterns z = friedman_new_patterns(m);
    std::vector<double> f(static_cast<std::size_t>(m));
    const double t1 = time_fast(model, z, 1, f, 20, 1);
    const double t2 = time_fast(model, z, 2, f, 20, 1);
    const double ta = time_fast(model, z, all, f, 20, 1);
    // Leaves out the last argument, so this column alone uses the default minimum per thread; the
    // three above pass 1.
    const double td = time_fast(model, z, all, f, 20);
    std::printf("%10lld %8d %10.1f us %10.1f us %10.1f us %10.1f us %8.2f\n",
                static_cast<long long>(std::int64_t{m} * n), m, t1 * 1e6, t2 * 1e6, ta * 1e6,
                td * 1e6, t2 / t1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "split") == 0)
    return run_split(argc >= 3 ? std::atoi(argv[2]) : 1000);
  const std::int32_t n = argc >= 3 ? std::atoi(argv[1]) : 20000;
  const std::int32_t m = argc >= 3 ? std::atoi(argv[2]) : 20000;
  std::int32_t slice = argc >= 4 ? std::atoi(argv[3]) : 1000;
  // A slice of 0, a negative one or one beyond m becomes all m patterns, so the reference never
  // reads past the new patterns.
  if (slice <= 0 || slice > m) slice = m;

  print_cores();
  const Model model = friedman_model(n);
  const NewPatterns z = friedman_new_patterns(m);
  // The product is formed in double because n * m can pass the 32-bit range, as 50000 * 50000
  // does.
  std::printf(
      "Friedman #1, d = 10, kernel_scale 0.1: %d training patterns, %d new ones (%.3g kernel "
      "values)\n",
      n, m, static_cast<double>(n) * m);

  std::vector<double> reference(static_cast<std::size_t>(slice));
  auto start = Clock::now();
  kt::predict_patterns_reference(model.expansion(), z.Z.data(), slice, z.sq_norms.data(),
                                 reference.data());
  const double t_slice = seconds_since(start);
  // For example, 2 s for 1000 of 20000 patterns is reported as 40 s.
  const double t_reference = t_slice * m / slice;
  if (slice < m)
    std::printf(
        "plain path:       %8.3f s   (%.3f s for the first %d new patterns, scaled to %d)\n",
        t_reference, t_slice, slice, m);
  else
    std::printf("plain path:       %8.3f s\n", t_reference);
  std::printf("                  %8.2f ns per kernel value\n",
              t_slice * 1e9 / (static_cast<double>(n) * slice));

  std::vector<double> f1(static_cast<std::size_t>(m)), fa(static_cast<std::size_t>(m));
  const double t1 = time_fast(model, z, 1, f1, 3);
  const std::int32_t all = kt::available_cpus();
  const double ta = time_fast(model, z, all, fa, 5);
  std::printf("fast, 1 thread:   %8.3f s   %8.1fx the plain path, %.2f ns per kernel value\n", t1,
              t_reference / t1, t1 * 1e9 / (static_cast<double>(n) * m));
  std::printf("fast, %2d threads: %8.3f s   %8.1fx the plain path, %.1fx one thread (best of 5)\n",
              all, ta, t_reference / ta, t1 / ta);
  // The plain path predicted just the first slice patterns, so the first comparison stops there;
  // the second covers all m, between one thread and all threads.
  const bool same = same_bits(reference.data(), f1.data(), reference.size()) &&
                    same_bits(f1.data(), fa.data(), f1.size());
  std::printf("bits: %s\n", same ? "identical (plain path, 1 thread, all threads)" : "DIFFERENT");
  // The exit status is 1 when the bits differ, so a calling script can detect it without reading
  // the output.
  return same ? 0 : 1;
}
