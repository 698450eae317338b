// pcg_fit's figures on Friedman #1 (d = 10, features standardised,
// kernel_scale 0.1): the kernel product against kernel_predict's tiled sums,
// and whole runs at several ranks of the preconditioner.  Figures only;
// the bits are the tests' business.  Every table is printed beside the
// load average and the core count: on a busy machine they are provisional.
//
//   pcg_benchmark product [n]
//     One product H x with two right-hand sides and with one, and a
//     prediction of n patterns on n, at one thread and at every thread:
//     kernel values computed per second, and unique values (n(n+1)/2 per
//     product, as H is symmetric) per second.
//   pcg_benchmark setup n k [plain]
//     The preconditioner's set-up alone (build_nystrom_factor) at one
//     thread and at every thread, with `plain` its plain loops beside it on
//     one thread;
//     then, on one thread and for every SIMD target, the rates of its two
//     inner kernels on their own: the old part of a round of 64 pivots over
//     rank k - 64, and F'F's whole triangle, in multiply-subtract (or -add)
//     pairs per second, beside the target's lanes.
//   pcg_benchmark run n [k ...] [cholesky] [options]
//     Whole runs (ridge 0.01, tol 1e-3) at the given ranks (250 500 1000
//     2000 by default) on every thread: rank, candidates drawn, shift,
//     iterations, the set-up's and the loop's seconds, the KKT residual and
//     the test RMSE on 2000 new patterns; with `cholesky`, cholesky_fit
//     beside them.  Options:
//       --file PATH   the problem from a file instead (int32 n, int32 d, X
//                     pattern after pattern, y; little-endian), n ignored,
//                     no test set
//       --scale S, --ridge R, --tol T   in place of 0.1, 0.01 and 1e-3
//       --store BYTES the budget beyond F, for stored tiles of H
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/factor/nystrom_simd.h"
#include "core/kernel/numeric_core.h"
#include "core/kernel/simd_dispatch.h"
#include "core/prediction/prediction.h"
#include "core/problem/scratch.h"
#include "core/team/team.h"
#include "core/team/thread_count.h"
#include "trainers/cholesky_fit/cholesky_solver.h"
#include "trainers/pcg_fit/kernel_product.h"
#include "trainers/pcg_fit/nystrom_preconditioner.h"
#include "trainers/pcg_fit/pcg_solver.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads a steady clock, so a change of the system's time during a run cannot make an interval
// negative.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Only the first field, the one-minute figure, is taken, and it stays text because it is only
// printed. A system without /proc/loadavg gives "unknown" rather than an error.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  if (!(in >> one)) return "unknown";
  return one;
}

// Called at the start and the end of a mode, so the two lines bracket the tables and show whether
// the load changed meanwhile. The affinity count can be below the machine's count; the runs take
// their thread counts from the former.
void print_machine(const char* when) {
  std::printf(
      "[%s] cores: %d in this process's affinity mask, %u on the machine; load average %s; "
      "SIMD target %s\n",
      when, kt::available_cpus(), std::thread::hardware_concurrency(), load_average().c_str(),
      kt::simd::target_name(kt::simd::best_target()));
}

// Pattern j occupies X[j * d] to X[j * d + d - 1], and y[j] is its target. n = 0 stands for "no
// test set" and is what test_rmse checks.
struct Data {
  std::int32_t n, d;
  std::vector<double> X, y;  // X d by n, column after column
};

// Friedman #1: ten features uniform on [0, 1], y = 10 sin(pi x1 x2) +
// 20 (x3 - 1/2)^2 + 10 x4 + 5 x5 + N(0, 1); the features standardised by
// the training set's means and deviations (which the test set reuses).
void friedman(std::int32_t n, std::int32_t m, std::uint64_t seed, Data& train, Data& test) {
  // One generator serves both sets, the training set first, so the test patterns are new draws
  // rather than copies. The test set therefore depends on n as well as on the seed.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  auto fill = [&](std::int32_t count, Data& data) {
    data.n = count;
    data.d = 10;
    data.X.resize(static_cast<std::size_t>(count) * 10);
    data.y.resize(static_cast<std::size_t>(count));
    for (std::int32_t j = 0; j < count; ++j) {
      double* x = data.X.data() + static_cast<std::size_t>(j) * 10;
      for (int k = 0; k < 10; ++k) x[k] = u(rng);
      // y must be computed here, while x still holds the raw uniform draws: the loop after both
      // fills standardises X in place. Features 5 to 9 do not enter y and only add irrelevant
      // dimensions to the kernel.
      data.y[j] = 10 * std::sin(M_PI * x[0] * x[1]) + 20 * (x[2] - 0.5) * (x[2] - 0.5) + 10 * x[3] +
                  5 * x[4] + g(rng);
    }
  };
  fill(n, train);
  fill(m, test);
  // Each feature's mean and deviation are finished from the raw training values before either set
  // is overwritten. Turning this into one pass would mix raw and standardised values in the sums.
  for (int k = 0; k < 10; ++k) {
    double mean = 0, sq = 0;
    for (std::int32_t j = 0; j < n; ++j) mean += train.X[static_cast<std::size_t>(j) * 10 + k];
    mean /= n;
    for (std::int32_t j = 0; j < n; ++j) {
      const double e = train.X[static_cast<std::size_t>(j) * 10 + k] - mean;
      sq += e * e;
    }
    // The divisor is n, not n - 1, so the standardised training feature has a mean square of 1 up
    // to rounding.
    const double sd = std::sqrt(sq / n);
    for (double* X : {train.X.data(), test.X.data()}) {
      // The pointer tells which set is being scaled, as the two differ in length: n patterns for
      // training, m for the test.
      const std::int32_t count = X == train.X.data() ? n : m;
      for (std::int32_t j = 0; j < count; ++j)
        X[static_cast<std::size_t>(j) * 10 + k] =
            (X[static_cast<std::size_t>(j) * 10 + k] - mean) / sd;
    }
  }
}

// The product and setup modes use these values directly; run takes them as the defaults of
// RunOptions.
constexpr double kScale = 0.1;
constexpr double kRidge = 0.01;
constexpr double kTol = 1e-3;

// For each thread count, times the plain product and the symmetric one with two sides and then
// one, and last a prediction of the training patterns on themselves. All of them work on the same
// patterns and squared norms, so the rows of the table can be compared directly.
int run_product(std::int32_t n) {
  print_machine("start");
  Data train, test;
  friedman(n, 1, 1, train, test);
  std::vector<double> sq(static_cast<std::size_t>(n));
  kt::compute_sq_norms(train.X.data(), 10, n, sq.data());
  // x0, a copy of the targets, and x1, all ones, are the two right-hand sides. x0 also serves as
  // the coefficients of the prediction below.
  std::vector<double> x0(train.y), x1(static_cast<std::size_t>(n), 1.0), o0(n), o1(n), f(n);
  // Computed in double, since n * n would overflow 32 bits from n = 46341. For n = 20000 this is
  // 4e8 values, of which 200010000 are unique.
  const double values = static_cast<double>(n) * n;
  const double unique = static_cast<double>(n) * (n + 1.0) * 0.5;
  const std::int32_t all = kt::available_cpus();
  // The symmetric product's partial sums take this many doubles for one side. The buffer below is
  // made for two sides, once, and outside every timing.
  const std::size_t length = static_cast<std::size_t>(kt::symmetric_product_blocks(n)) * n;
  std::vector<double> partials(2 * length);
  const double* xs[2] = {x0.data(), x1.data()};
  double* outs[2] = {o0.data(), o1.data()};
  std::printf(
      "values/s: kernel values computed per second (n^2 a plain product, about n^2/2 a symmetric "
      "one);\n"
      "unique/s: n(n+1)/2 per product, per second\n");
  std::printf(
      "Friedman #1, n = %d, d = 10, kernel_scale 0.1: %.3g kernel values per product, %.3g "
      "unique\n",
      n, values, unique);
  std::printf("%-26s %8s %10s %16s %16s %16s\n", "", "threads", "seconds", "values/s", "unique/s",
              "values/s/core");
  // Where the process may use only one CPU, both entries are 1 and the rows are printed twice.
  for (const std::int32_t threads : {1, all}) {
    for (const int sides : {2, 1}) {
      // The braces zero every field that is not set below. The pass only points at the vectors
      // above, which must outlive both products.
      kt::KernelProductPass pass{};
      pass.data = {train.X.data(), 10, n, kScale, sq.data(), kt::simd_best};
      pass.ridge = kRidge;
      pass.sides = sides;
      pass.x = xs;
      pass.out = outs;
      // The team starts before the clock and serves both products, so the cost of creating threads
      // is in neither figure.
      kt::Team team = kt::team_start(threads);
      double best = 1e300;
      // One thread gets a single repeat because it is the slow case; more threads get three, of
      // which the fastest counts.
      for (int r = 0; r < (threads == 1 ? 1 : 3); ++r) {
        const auto start = Clock::now();
        kt::kernel_product(pass, team, nullptr, kt::RunProgress{});
        best = std::min(best, seconds_since(start));
      }
      // The rates count each kernel value once however many sides it is used for. The second
      // side's cost thus shows as longer seconds and a lower rate, not as twice the values.
      std::printf("%-26s %8d %10.3f %16.3g %16.3g %16.3g\n",
                  sides == 2 ? "plain product, 2 sides" : "plain product, 1 side", threads, best,
                  values / best, unique / best, values / best / threads);
      // The symmetric product computes symmetric_product_values(n) values.
      const double computed = kt::symmetric_product_values(n);
      // Reset, or a faster plain product would be reported as the symmetric product's time.
      best = 1e300;
      for (int r = 0; r < (threads == 1 ? 1 : 3); ++r) {
        const auto start = Clock::now();
        kt::kernel_product_symmetric(pass, partials.data(), team, nullptr, kt::RunProgress{});
        best = std::min(best, seconds_since(start));
      }
      kt::team_stop(team);
      // values/s uses the count this product really computes, while unique/s has the same
      // numerator as in the plain row. The unique column is therefore the one that compares the
      // two products.
      std::printf("%-26s %8d %10.3f %16.3g %16.3g %16.3g\n",
                  sides == 2 ? "symmetric product, 2 sides" : "symmetric product, 1 side", threads,
                  best, computed / best, unique / best, computed / best / threads);
    }
    // The training patterns are both the expansion and the queries, so a prediction computes n * n
    // values like the plain product, and sq serves for both sides. predict_patterns takes a thread
    // count instead of a team, which is why the team is already stopped.
    const kt::KernelExpansion model{train.X.data(), sq.data(), x0.data(), 10, n, kScale, 0.0};
    double best = 1e300;
    for (int r = 0; r < (threads == 1 ? 1 : 3); ++r) {
      const auto start = Clock::now();
      kt::predict_patterns(model, train.X.data(), n, sq.data(), f.data(), threads);
      best = std::min(best, seconds_since(start));
    }
    std::printf("%-26s %8d %10.3f %16.3g %16s %16.3g\n", "kernel_predict, n on n", threads, best,
                values / best, "-", values / best / threads);
  }
  print_machine("end");
  return 0;
}

// scratch points into bytes, so bytes must not be resized once scratch has been set, and the
// object must live until the solve has finished.
struct Buffer {
  std::vector<unsigned char> bytes;
  kt::ScratchBuffer scratch{};
};

// The problem's test RMSE for alpha and bias.
double test_rmse(const Data& train, const std::vector<double>& sq, const Data& test,
                 const double* alpha, double bias, std::int32_t threads) {
  std::vector<double> zsq(static_cast<std::size_t>(test.n)), f(static_cast<std::size_t>(test.n));
  kt::compute_sq_norms(test.X.data(), 10, test.n, zsq.data());
  // A problem read from a file has no test set; its RMSE column then prints as nan instead of
  // dividing by zero.
  if (test.n == 0) return NAN;
  const kt::KernelExpansion model{train.X.data(), sq.data(), alpha, 10, train.n, kScale, bias};
  kt::predict_patterns(model, test.X.data(), test.n, zsq.data(), f.data(), threads);
  double s = 0;
  for (std::int32_t i = 0; i < test.n; ++i) s += (f[i] - test.y[i]) * (f[i] - test.y[i]);
  return std::sqrt(s / test.n);
}

// Times, in seconds after start, of the first and last polls that saw a finished iteration, with
// the iteration counts at those polls. A negative first means that there has been no such poll.
struct PollClock {
  Clock::time_point start;
  double first = -1, last = -1;
  std::int64_t first_iterations = 0, last_iterations = 0;
};

// The monitor's callback; context is the PollClock given to RunMonitor. Polls before the first
// finished iteration are passed over, so that only the loop's pace is measured.
bool record_poll(void* context, const kt::RunProgress& progress) {
  auto* c = static_cast<PollClock*>(context);
  if (progress.iterations < 1) return false;
  const double t = seconds_since(c->start);
  // The count is kept with the time because the first poll recorded may come after more than one
  // iteration.
  if (c->first < 0) {
    c->first = t;
    c->first_iterations = progress.iterations;
  }
  c->last = t;
  c->last_iterations = progress.iterations;
  return false;
}

// An empty file name selects Friedman #1. store is in bytes and is added to what F itself takes.
struct RunOptions {
  std::string file;
  double scale = kScale, ridge = kRidge, tol = kTol, store = 0.0;
};

// Reads raw bytes straight into the host's int32 and double, so the host must be little-endian
// like the file. With n = 1000 and d = 10 it needs 8 + 80000 + 8000 = 88008 bytes. A shorter file
// gives false, with data already resized and perhaps partly filled; bytes after y are not looked
// at.
bool read_problem(const std::string& path, Data& data) {
  std::ifstream in(path, std::ios::binary);
  std::int32_t header[2];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  data.n = header[0];
  data.d = header[1];
  data.X.resize(static_cast<std::size_t>(data.n) * data.d);
  data.y.resize(static_cast<std::size_t>(data.n));
  return static_cast<bool>(in.read(reinterpret_cast<char*>(data.X.data()),
                                   static_cast<std::streamsize>(data.X.size() * sizeof(double))) &&
                           in.read(reinterpret_cast<char*>(data.y.data()),
                                   static_cast<std::streamsize>(data.y.size() * sizeof(double))));
}

// Solves one problem at each rank in turn, then with cholesky_fit if asked, one row per run. Data
// and squared norms are shared, while workspace, alpha and clock are new for each run, so no run
// starts from another's result.
int run_whole(std::int32_t n, const std::vector<std::int32_t>& ranks, bool with_cholesky,
              const RunOptions& options) {
  print_machine("start");
  Data train, test;
  if (options.file.empty()) {
    friedman(n, 2000, 1, train, test);
  } else {
    if (!read_problem(options.file, train)) {
      std::fprintf(stderr, "pcg_benchmark: cannot read %s\n", options.file.c_str());
      return 1;
    }
    // The file's own n replaces the argument here, before any array or budget is sized by it.
    n = train.n;
    test.n = 0;
    test.d = train.d;
  }
  const std::int32_t d = train.d;
  const double scale = options.scale, ridge = options.ridge, tol = options.tol;
  std::vector<double> sq(static_cast<std::size_t>(n));
  kt::compute_sq_norms(train.X.data(), d, n, sq.data());
  const std::int32_t threads = kt::available_cpus();
  std::printf(
      "%s, n = %d, d = %d, kernel_scale %g, ridge %g, tol %g, %d threads, %.3g bytes of "
      "stored tiles at most\n",
      options.file.empty() ? "Friedman #1" : options.file.c_str(), n, d, scale, ridge, tol, threads,
      options.store);
  std::printf("%-14s %6s %6s %10s %6s %9s %9s %9s %11s %10s %14s %s\n", "trainer", "k", "drawn",
              "mu", "iters", "set-up s", "loop s", "total s", "KKT resid", "test RMSE",
              "kernel values", "load");
  for (const std::int32_t k : ranks) {
    kt::TrainingProblem problem{.X = train.X.data(),
                                .y = train.y.data(),
                                .d = d,
                                .n = n,
                                .kernel_scale = scale,
                                .ridge = ridge,
                                .tol = tol,
                                .threads = threads};
    // problem holds the monitor's address and the monitor the clock's, so both must stay alive
    // until pcg_fit_solve returns.
    PollClock clock;
    kt::RunMonitor monitor{record_poll, &clock, 1, 0};
    problem.monitor = &monitor;
    kt::PcgWorkspace work{};
    kt::ScratchList list;
    // F takes 8 bytes for each of its n * k doubles: n = 10000 and k = 500 give 40000000 bytes.
    // The leading 8.0 makes the whole product a double, which keeps large n * k from overflowing.
    // With store at 0 the budget covers F alone.
    const double budget = 8.0 * n * k + options.store;
    // The workspace is made in two steps: its arrays are listed and their bytes summed, then a
    // single block is allocated and carved by the same list. The solve can only follow the
    // carving.
    kt::pcg_fit_scratch(problem, budget, work, list);
    std::size_t bytes = 0;
    kt::scratch_bytes(list, bytes);
    Buffer buffer;
    // The extra bytes leave room to move the start up to an aligned address, as a vector of bytes
    // promises no such alignment. Filling with zeros also touches the memory before the clock
    // starts, so first-touch page faults stay out of the run's time.
    buffer.bytes.assign(bytes + kt::scratch_alignment, 0);
    buffer.scratch = kt::aligned_scratch_buffer(buffer.bytes.data(), buffer.bytes.size());
    kt::carve_scratch(list, kt::buffer_allocator(buffer.scratch));
    std::vector<double> alpha(static_cast<std::size_t>(n));
    double bias = 0, evaluations = 0, primal = 0, dual = 0;
    // Set last before the solve, because record_poll measures from it and total must share the
    // same origin.
    clock.start = Clock::now();
    const kt::PcgRunInfo info =
        kt::pcg_fit_solve(problem, work, {alpha.data(), &bias, &evaluations, &primal, &dual}, 0.0);
    const double total = seconds_since(clock.start);
    // The set-up: up to the first poll, less one iteration at the loop's pace.
    double per_iteration = 0;
    // Two polls at different iterations are needed for a pace; otherwise it stays 0 and the set-up
    // includes the iterations up to the first poll. A first poll at 5.0 s after 1 iteration and a
    // last at 9.0 s after 21 give 4.0 / 20 = 0.2 s each, hence a set-up of 4.8 s.
    if (clock.last_iterations > clock.first_iterations)
      per_iteration = (clock.last - clock.first) /
                      static_cast<double>(clock.last_iterations - clock.first_iterations);
    // Without any recorded poll the whole run counts as set-up and the loop's column shows 0.
    const double setup =
        clock.first >= 0 ? clock.first - per_iteration * static_cast<double>(clock.first_iterations)
                         : total;
    // The loop's seconds are the rest of the total, so they include whatever the solver does after
    // its last poll. The test RMSE is computed here, after total was taken, and is in none of the
    // times.
    std::printf("%-14s %6d %6.0f %10.3g %6.0f %9.2f %9.2f %9.2f %11.3g %10.5f %14.4g %s\n",
                work.stored_tiles > 0 ? "pcg_fit+tiles" : "pcg_fit", info.rank, info.candidates,
                info.mu, info.iterations, setup, total - setup, total, info.residual,
                test_rmse(train, sq, test, alpha.data(), bias, threads), evaluations,
                load_average().c_str());
    // Each row appears as soon as its rank is done, even when the output goes to a pipe or a file.
    std::fflush(stdout);
  }
  if (with_cholesky) {
    // The same problem and tolerance as above but without a monitor, since this run has no split
    // into set-up and loop to measure.
    kt::TrainingProblem problem{.X = train.X.data(),
                                .y = train.y.data(),
                                .d = d,
                                .n = n,
                                .kernel_scale = scale,
                                .ridge = ridge,
                                .tol = tol,
                                .threads = threads};
    // Allocated and zeroed before the clock starts, as the scratch of the ranks is, so that the
    // totals compare the solvers alone.
    std::vector<double> block(static_cast<std::size_t>(kt::cholesky_workspace_doubles(n)), 0.0);
    const kt::CholeskyWorkspace work = kt::cholesky_workspace_in(block.data(), n);
    std::vector<double> alpha(static_cast<std::size_t>(n));
    double bias = 0, evaluations = 0, primal = 0, dual = 0;
    const auto start = Clock::now();
    const kt::CholeskyRunInfo info =
        kt::cholesky_fit_solve(problem, work, {alpha.data(), &bias, &evaluations, &primal, &dual});
    const double total = seconds_since(start);
    std::printf("%-14s %6s %6s %10s %6s %9s %9s %9.2f %11.3g %10.5f %14.4g %s\n", "cholesky_fit",
                "-", "-", "-", "-", "-", "-", total, info.residual,
                test_rmse(train, sq, test, alpha.data(), bias, threads), evaluations,
                load_average().c_str());
  }
  print_machine("end");
  return 0;
}

// The arrays of one build of the factor.
struct FactorArrays {
  // The vectors own the storage and f holds pointers into them. A copied object would have an f
  // that still points into the source, and resizing a vector would leave f dangling. factor is
  // stored row after row: row i starts at i * k.
  std::vector<double> factor, residual, column, block, round, small;
  std::vector<std::int32_t> drawn, pivots;
  kt::NystromFactor f;

  FactorArrays(std::int32_t n, std::int32_t k)
      : factor(static_cast<std::size_t>(n) * k),
        residual(n),
        column(n),
        block(static_cast<std::size_t>(n) * kt::pcg_pivot_block),
        round(static_cast<std::size_t>(kt::nystrom_round_doubles(k))),
        small(static_cast<std::size_t>(k) * k),
        drawn(2 * kt::pcg_pivot_block),
        pivots(k) {
    // The constructor sets sizes and pointers only; f.rank is read elsewhere only after a build.
    f.n = n;
    f.k = k;
    f.factor = factor.data();
    f.residual = residual.data();
    f.column = column.data();
    f.block = block.data();
    f.round = round.data();
    f.drawn = drawn.data();
    f.small = small.data();
    f.pivots = pivots.data();
  }
};

// The lanes of a vector of doubles on `target`: its pivot group is two vectors.
std::int32_t target_lanes(std::int32_t target) { return kt::nystrom_pivot_group(target) / 2; }

// Times whole builds of the factor first, then the two inner kernels for each supported target.
// The second part reads the factor and rank left in arrays by the last build, so the builds must
// come first.
int run_setup(std::int32_t n, std::int32_t k, bool with_plain) {
  print_machine("start");
  Data train, test;
  friedman(n, 1, 1, train, test);
  std::vector<double> sq(static_cast<std::size_t>(n));
  kt::compute_sq_norms(train.X.data(), 10, n, sq.data());
  const kt::KernelData data{train.X.data(), 10, n, kScale, sq.data(), kt::simd_best};
  const std::int32_t all = kt::available_cpus();
  std::printf("Friedman #1, n = %d, k = %d, ridge %g; set-up seconds (best of 2)\n", n, k, kRidge);
  std::printf("%-22s %8s %10s %6s %s\n", "build", "threads", "seconds", "rank", "load");
  FactorArrays arrays(n, k);
  // Every build writes into the same arrays, so memory is allocated once and each call overwrites
  // the factor before it. Starting and stopping the team stay outside the timing.
  auto build = [&](const char* label, std::int32_t threads, bool plain) {
    kt::Team team = kt::team_start(threads);
    double best = 1e300;
    // The plain loops run once and the vector code twice, of which the faster run counts.
    for (int r = 0; r < (plain ? 1 : 2); ++r) {
      const Clock::time_point start = Clock::now();
      if (plain)
        kt::reference::build_nystrom_factor(data, kRidge, arrays.f, team, nullptr);
      else
        kt::build_nystrom_factor(data, kRidge, arrays.f, team, nullptr);
      const double t = seconds_since(start);
      best = t < best ? t : best;
    }
    kt::team_stop(team);
    std::printf("%-22s %8d %10.3f %6d %s\n", label, threads, best, arrays.f.rank,
                load_average().c_str());
    std::fflush(stdout);
  };
  build("vector code", 1, false);
  // With a single CPU this would only repeat the row above.
  if (all > 1) build("vector code", all, false);
  if (with_plain) build("plain loops", 1, true);

  // The kernels on their own, on the factor just built (its first k - 64
  // columns the old part, pivots at every 97th row), one thread.
  const std::int32_t l = k > kt::pcg_pivot_block ? k - kt::pcg_pivot_block : 0;
  // With k = 1000 and blocks of 64 pivots, l is 936 and 64 pivots are taken. With k = 40, l is 0
  // and all 40 are taken, so there is no old part and its rate prints as 0.
  const std::int32_t taken = k < kt::pcg_pivot_block ? k : kt::pcg_pivot_block;
  // At least one column is allocated, so the buffer is not empty when l is 0.
  std::vector<double> old_part(static_cast<std::size_t>(kt::pcg_pivot_block) * (l > 0 ? l : 1));
  std::vector<double> block(static_cast<std::size_t>(96) * kt::pcg_pivot_block);
  std::vector<double> gram(static_cast<std::size_t>(k) * k);
  std::printf("%-10s %6s %22s %22s %s\n", "target", "lanes", "old part pairs/s", "F'F pairs/s",
              "load");
  for (std::int32_t t = 0; t < kt::simd::target_count(); ++t) {
    if (!kt::simd::target_supported(t)) continue;
    const std::int32_t group = kt::nystrom_pivot_group(t);
    // Packs the pivot rows in groups as wide as the target's pivot group: within a group, column m
    // holds one value of each pivot side by side. With group 8 and l = 936, pivot 10 at column 3
    // goes to 1 * 936 * 8 + 3 * 8 + 2 = 7514 and comes from row 970 when n is larger than that.
    // The layout depends on the group, so it is redone for each target, before the clock starts.
    for (std::int32_t q = 0; q < taken; ++q)
      for (std::int32_t m = 0; m < l; ++m)
        old_part[static_cast<std::size_t>(q / group) * l * group + m * group + q % group] =
            arrays.factor[static_cast<std::size_t>(q * 97 % n) * k + m];
    Clock::time_point start = Clock::now();
    // Strips of 96 rows match the size of block, and the last one may be shorter: n = 1000 gives
    // ten full strips and one of 40.
    for (std::int32_t i0 = 0; i0 < n; i0 += 96) {
      const std::int32_t rows = n - i0 < 96 ? n - i0 : 96;
      // The kernel updates block in place, so every strip starts again from ones instead of the
      // last strip's remainders. This refill is inside the timing.
      for (std::size_t e = 0; e < block.size(); ++e) block[e] = 1.0;
      kt::nystrom_old_part(arrays.factor.data() + static_cast<std::size_t>(i0) * k, k, rows, l,
                           old_part.data(), taken, block.data(), t);
    }
    const double old_seconds = seconds_since(start);
    start = Clock::now();
    // Rows go in strips of 32, the last ending at n. gram is not cleared between targets, as only
    // the time matters and its values are not read.
    for (std::int32_t i0 = 0; i0 < n; i0 += 32)
      kt::nystrom_gram_rows(arrays.factor.data(), k, i0, n - i0 < 32 ? n : i0 + 32, 0,
                            arrays.f.rank, gram.data(), t);
    const double gram_seconds = seconds_since(start);
    // One pair for each row, pivot and old column: n = 10000 with 64 pivots and l = 936 gives
    // 599040000. F'F below counts rank * (rank + 1) / 2 entries per row, the triangle with its
    // diagonal.
    const double old_pairs = static_cast<double>(n) * taken * l;
    const double gram_pairs = static_cast<double>(n) * arrays.f.rank * (arrays.f.rank + 1.0) / 2;
    std::printf("%-10s %6d %22.4g %22.4g %s\n", kt::simd::target_name(t), target_lanes(t),
                old_pairs / old_seconds, gram_pairs / gram_seconds, load_average().c_str());
    std::fflush(stdout);
  }
  print_machine("end");
  return 0;
}

}  // namespace

// Each mode checks that its required arguments are present; a call that fits none of them reaches
// the usage text and returns 2. An unreadable problem file returns 1 from run_whole.
int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "setup") == 0)
    return run_setup(std::atoi(argv[2]), std::atoi(argv[3]),
                     argc >= 5 && std::strcmp(argv[4], "plain") == 0);
  if (argc >= 2 && std::strcmp(argv[1], "product") == 0)
    return run_product(argc >= 3 ? std::atoi(argv[2]) : 20000);
  if (argc >= 3 && std::strcmp(argv[1], "run") == 0) {
    const std::int32_t n = std::atoi(argv[2]);
    std::vector<std::int32_t> ranks;
    bool cholesky = false;
    RunOptions options;
    for (int a = 3; a < argc; ++a) {
      const std::string arg = argv[a];
      // Tells whether an argument follows, so that argv[++a] below cannot step past the last one.
      // Options and ranks may be mixed in any order after n.
      const bool valued = a + 1 < argc;
      if (arg == "cholesky")
        cholesky = true;
      else if (arg == "--file" && valued)
        options.file = argv[++a];
      else if (arg == "--scale" && valued)
        options.scale = std::atof(argv[++a]);
      else if (arg == "--ridge" && valued)
        options.ridge = std::atof(argv[++a]);
      else if (arg == "--tol" && valued)
        options.tol = std::atof(argv[++a]);
      else if (arg == "--store" && valued)
        options.store = std::atof(argv[++a]);
      else
        ranks.push_back(std::atoi(argv[a]));
    }
    // The default ranks apply only when none was given; a single rank on the command line replaces
    // the whole list.
    if (ranks.empty()) ranks = {250, 500, 1000, 2000};
    return run_whole(n, ranks, cholesky, options);
  }
  std::fprintf(stderr,
               "usage: pcg_benchmark product [n] | pcg_benchmark setup n k [plain] | pcg_benchmark "
               "run n [k ...] [cholesky] [--file PATH] "
               "[--scale S] [--ridge R] [--tol T] [--store BYTES]\n");
  return 2;
}
