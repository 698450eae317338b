// The end-to-end benchmark's driver (end_to_end.py): trains one trainer,
// on its fast or its plain reference path, on a problem read from a file,
// and prints the time and the results on one line.  Also measures the
// single-core stream bandwidth with a triad loop.
//
//   train_driver TRAINER PATH DATA kernel_scale ridge tol cache_budget [THREADS [LIMIT]]
//     TRAINER: pairfit_maxviol | pairfit_maxgain | krylov_fit | cholesky_fit | pcg_fit
//     PATH:    fast | reference
//     DATA:    int32 n, int32 d, then X (d*n doubles, pattern after
//              pattern) and y (n doubles), little-endian
//     THREADS: as KT_THREADS (a count or all); 1 by default
//     LIMIT:   stop after this many iterations (for timing a slow run's
//              iterations without running it to the end)
//   Options, anywhere among the training arguments:
//     --pair-grain N, --pair-workers N, --reduced-grain N replace the
//       problem's grains (TeamGrains in core/problem/training_problem.h),
//       for measuring where the threads start to gain;
//     --simd-target NAME runs the fast paths on that compiled target
//       (avx512, avx2, sse4, neon, baseline) instead of the best one;
//     --interrupt-monitor gives the solver the monitor that a MEX call
//       hands it (a look at the host's interrupt flag at the gateway's
//       interval), to measure what looking for Ctrl-C costs;
//     --spin-pauses N: the pauses a waiting worker spins before it sleeps
//       (TeamGrains::spin_pauses), for measuring where the spin should stop;
//     --fixed-team keeps the pair trainers' team at the size it started
//       with (the team's own resizing overruled), for comparison.
//   The line printed ends with the pair trainers' team: the workers taking
//   part, averaged over the iterations, the fewest and most, and their mean
//   weighed by time (a size that is slow weighs more there).
//   train_driver triad [MiB per array]
//   train_driver barrier THREADS [ROUNDS]: nanoseconds per crossing of the
//     team's barrier, averaged over ROUNDS crossings
//
// The run goes through the front door (trainers/training_run.h) on one
// buffer zero-filled before the clock starts, as the gateway's allocator
// gives the arrays; the time covers the whole solve, set-up included.
// The printed checksum is a hash of the bits of alpha and the scalar
// results, so that the script can tell that both paths gave the same bits.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/call_contract.h"
#include "core/kernel/simd_dispatch.h"
#include "core/problem/scratch.h"
#include "core/team/team.h"
#include "core/team/thread_count.h"
#include "trainers/trainer_table.h"
#include "trainers/training_run.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t hash_bits(std::uint64_t h, const double* v, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    std::uint64_t bits;
    std::memcpy(&bits, &v[k], sizeof bits);
    h = (h ^ bits) * 0x100000001B3ull;
  }
  return h;
}

int triad(std::size_t mib) {
  const std::size_t count = mib * 1024 * 1024 / sizeof(double);
  std::vector<double> a(count, 0.0), b(count, 1.0), c(count, 2.0);
  const double scalar = 3.0;
  double best = 1e30;
  for (int repeat = 0; repeat < 10; ++repeat) {
    const Clock::time_point start = Clock::now();
    double* pa = a.data();
    const double* pb = b.data();
    const double* pc = c.data();
    for (std::size_t i = 0; i < count; ++i) pa[i] = pb[i] + scalar * pc[i];
    const double t = seconds_since(start);
    if (t < best) best = t;
  }
  // STREAM's convention: three arrays of 8-byte words per element.
  std::printf("triad_bytes_per_second %.6e check %.1f\n", 24.0 * static_cast<double>(count) / best,
              a[count / 2]);
  return 0;
}

// Stands for Octave's octave_interrupt_state: read, never set.
volatile std::sig_atomic_t host_interrupt_state = 0;

bool poll_host_flag(void*, const kt::RunProgress&) { return host_interrupt_state > 0; }

int barrier_cost(int threads, int rounds) {
  kt::Team team = kt::team_start(threads);
  double nanoseconds = 0.0;
  auto task = [&](int worker) {
    kt::team_barrier(team);
    const Clock::time_point start = Clock::now();
    for (int r = 0; r < rounds; ++r) kt::team_barrier(team);
    if (worker == 0) nanoseconds = seconds_since(start) * 1e9 / rounds;
  };
  kt::team_run(team, task);
  const int size = team.size;
  kt::team_stop(team);
  std::printf("threads %d cpus %d barrier_ns %.1f\n", size, kt::available_cpus(), nanoseconds);
  return 0;
}

// The options of a training run, taken out of argv.
struct Options {
  kt::TeamGrains grains{};
  std::int32_t simd_target = kt::simd_best;
  bool interrupt_monitor = false;
  bool fixed_team = false;
};

// What the pair trainers' team did, seen at every resize point: the
// workers taking part, counted per resize point and weighed by the time
// until the next one.
struct TeamRecord {
  bool fixed = false;
  std::int64_t points = 0;
  std::int64_t sum = 0;
  std::int32_t fewest = 0;
  std::int32_t most = 0;
  Clock::time_point last{};
  std::int32_t last_workers = 0;
  double seconds = 0.0;
  double worker_seconds = 0.0;

  static std::int32_t plan(void* context, std::int32_t, std::int32_t workers, std::int32_t size,
                           std::int32_t measured) {
    auto* self = static_cast<TeamRecord*>(context);
    const Clock::time_point now = Clock::now();
    if (self->points > 0) {
      const double span = std::chrono::duration<double>(now - self->last).count();
      self->seconds += span;
      self->worker_seconds += span * self->last_workers;
    }
    self->last = now;
    self->last_workers = workers;
    if (self->points == 0 || workers < self->fewest) self->fewest = workers;
    if (workers > self->most) self->most = workers;
    ++self->points;
    self->sum += workers;
    return self->fixed ? size : measured;
  }
};

// Removes the options from argv (argc shrinks); false, with a message, for
// an option without its value or with a bad one.
bool take_options(int& argc, char** argv, Options& options) {
  int kept = 1;
  for (int a = 1; a < argc; ++a) {
    const std::string option = argv[a];
    const bool valued = option == "--pair-grain" || option == "--pair-workers" ||
                        option == "--reduced-grain" || option == "--simd-target" ||
                        option == "--spin-pauses";
    if (!valued && option != "--interrupt-monitor" && option != "--fixed-team") {
      argv[kept++] = argv[a];
      continue;
    }
    if (option == "--interrupt-monitor") {
      options.interrupt_monitor = true;
      continue;
    }
    if (option == "--fixed-team") {
      options.fixed_team = true;
      continue;
    }
    if (a + 1 >= argc) {
      std::fprintf(stderr, "train_driver: %s needs a value\n", option.c_str());
      return false;
    }
    const char* value = argv[++a];
    if (option == "--simd-target") {
      options.simd_target = kt::simd::target_named(value);
      if (options.simd_target == kt::simd_best) {
        std::fprintf(stderr, "train_driver: %s is not a target that this build and processor run\n",
                     value);
        return false;
      }
      continue;
    }
    char* end = nullptr;
    const long long number = std::strtoll(value, &end, 10);
    if (option == "--spin-pauses" && end != value && *end == '\0' && number >= 0 &&
        number < (1LL << 30)) {
      options.grains.spin_pauses = static_cast<std::int32_t>(number);
      continue;
    }
    if (end == value || *end != '\0' || number < 1 || number > (1LL << 40)) {
      std::fprintf(stderr, "train_driver: %s needs a positive count, not %s\n", option.c_str(),
                   value);
      return false;
    }
    if (option == "--pair-grain") options.grains.pair_patterns = number;
    if (option == "--reduced-grain") options.grains.reduced_entries = number;
    if (option == "--pair-workers")
      options.grains.pair_workers =
          static_cast<std::int32_t>(number < (1LL << 30) ? number : 1LL << 30);
  }
  argc = kept;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!take_options(argc, argv, options)) return 2;
  if (argc >= 2 && std::string(argv[1]) == "triad")
    return triad(argc >= 3 ? static_cast<std::size_t>(std::atoi(argv[2])) : 256);
  if (argc >= 3 && std::string(argv[1]) == "barrier")
    return barrier_cost(kt::parse_thread_count(argv[2]), argc >= 4 ? std::atoi(argv[3]) : 100000);
  if (argc < 8 || argc > 10) {
    std::fprintf(stderr,
                 "usage: train_driver TRAINER fast|reference DATA kernel_scale ridge tol "
                 "cache_budget [THREADS [LIMIT]] [--pair-grain N] [--pair-workers N]\n"
                 "         [--reduced-grain N] [--simd-target NAME] [--interrupt-monitor]\n"
                 "         [--spin-pauses N] [--fixed-team]\n"
                 "       train_driver triad [MiB]\n"
                 "       train_driver barrier THREADS [ROUNDS]\n");
    return 2;
  }
  const std::string trainer = argv[1];
  const bool reference = std::string(argv[2]) == "reference";
  std::FILE* file = std::fopen(argv[3], "rb");
  if (file == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  std::int32_t n = 0, d = 0;
  if (std::fread(&n, sizeof n, 1, file) != 1 || std::fread(&d, sizeof d, 1, file) != 1) return 1;
  const auto count = static_cast<std::size_t>(n);
  std::vector<double> X(count * static_cast<std::size_t>(d)), y(count);
  if (std::fread(X.data(), sizeof(double), X.size(), file) != X.size() ||
      std::fread(y.data(), sizeof(double), y.size(), file) != y.size())
    return 1;
  std::fclose(file);
  const double kernel_scale = std::atof(argv[4]);
  const double ridge = std::atof(argv[5]);
  const double tol = std::atof(argv[6]);
  const double cache_budget = std::atof(argv[7]);

  const std::int32_t threads = argc >= 9 ? kt::parse_thread_count(argv[8]) : 1;
  const double limit = argc >= 10 ? std::atof(argv[9]) : 0.0;
  if (threads < 1) {
    std::fprintf(stderr, "bad thread count %s\n", argv[8]);
    return 2;
  }
  kt::TrainingProblem problem{.X = X.data(),
                              .y = y.data(),
                              .d = d,
                              .n = n,
                              .kernel_scale = kernel_scale,
                              .ridge = ridge,
                              .tol = tol,
                              .threads = threads};
  problem.grains = options.grains;
  problem.simd_target = options.simd_target;
  // The gateways' intervals: pairfit_* at most 64, krylov_fit 1, and inside
  // krylov_fit's build and products every 2^20 kernel values or so.
  const kt::RunMonitor interrupt_monitor{
      poll_host_flag, nullptr, kt::interrupt_poll_interval(trainer == "krylov_fit" ? 1 : 64, n),
      kt::interrupt_poll_kernel_values};
  if (options.interrupt_monitor) problem.monitor = &interrupt_monitor;
  TeamRecord team_record;
  team_record.fixed = options.fixed_team;
  const kt::TeamSchedule schedule{TeamRecord::plan, &team_record};
  problem.team_schedule = &schedule;
  std::vector<double> alpha(count, 0.0);
  double bias = 0, kernel_evaluations = 0, primal = 0, dual = 0;
  const kt::TrainingResults results{alpha.data(), &bias, &kernel_evaluations, &primal, &dual};
  double iterations = 0;
  double seconds = 0;
  long long fills = 0;

  const kt::TrainerDescription* description =
      reference ? kt::find_reference_trainer(trainer) : kt::find_trainer(trainer);
  if (description == nullptr) {
    std::fprintf(stderr, "unknown trainer %s\n", trainer.c_str());
    return 2;
  }
  // One buffer for the scratch arrays, every page written before the clock.
  std::size_t bytes = 0;
  if (!description->scratch_bytes(problem, cache_budget, bytes)) return 1;
  std::vector<unsigned char> storage(bytes + kt::scratch_alignment, 0);
  kt::ScratchBuffer buffer = kt::aligned_scratch_buffer(storage.data(), storage.size());
  const Clock::time_point start = Clock::now();
  const kt::TrainingOutcome outcome = kt::run_training(*description, problem, cache_budget, results,
                                                       kt::buffer_allocator(buffer), limit);
  seconds = seconds_since(start);
  if (outcome.stop == kt::TrainingStop::out_of_memory) return 1;
  // cholesky_fit's budget below its matrix, or a pivot not above 0: no
  // figures to print.
  if (outcome.stop == kt::TrainingStop::refused || outcome.stop == kt::TrainingStop::failed) {
    std::fprintf(stderr, "%s:%s: %s\n", description->name, outcome.error.reason,
                 outcome.error.message.text);
    return 1;
  }
  iterations = outcome.iterations;
  fills = outcome.fills;

  std::uint64_t h = hash_bits(0xCBF29CE484222325ull, alpha.data(), count);
  const double scalars[] = {bias, kernel_evaluations, primal, dual};
  h = hash_bits(h, scalars, 4);
  std::printf("seconds %.6f iterations %.0f bias %.17g dual %.17g checksum %016llx fills %lld",
              seconds, iterations, bias, dual, static_cast<unsigned long long>(h), fills);
  if (team_record.points > 0)
    std::printf(" team_mean %.2f team_min %d team_max %d team_time_mean %.2f",
                static_cast<double>(team_record.sum) / static_cast<double>(team_record.points),
                team_record.fewest, team_record.most,
                team_record.seconds > 0.0 ? team_record.worker_seconds / team_record.seconds
                                          : static_cast<double>(team_record.last_workers));
  std::printf("\n");
  return 0;
}
