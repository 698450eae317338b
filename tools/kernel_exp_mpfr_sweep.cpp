// kernel_exp and the vector exponential on every SIMD target against the
// MPFR reference that the tests use (mpfr_reference/mpfr_kernel_exp.h), on as many
// arguments as asked, on every CPU this process may run on.  Not part of
// the test suite: at 10^8 arguments it takes minutes of every core.
//
//   kernel_exp_mpfr_sweep [arguments [threads]]
//     arguments: how many random arguments (default 10^8), drawn in fixed
//     chunks whose seeds depend on the chunk alone, so a run gives the same
//     arguments on any number of threads.  The edge sets come on top.
//     threads: default every CPU of the affinity mask.
//
// The arguments are spread as tests/core/kernel/kernel_exp_test.cpp spreads its
// own, in the same proportions: uniform on [-1, 745.2] (1000 parts), log-
// uniform magnitudes below 1 down to subnormals (100), from 1 to 2^10 (50),
// huge up to DBL_MAX (20), uniform on [-745.2, -1] (100); and once, the
// edge sets: every double within 1000 of each threshold and strided sweeps
// around them, t a half-integer and t near an integer.
//
// Per batch the threads first evaluate MPFR on their share, then every
// target's vector function on theirs (the target is chosen for the whole
// process, so the targets take turns), in runs of varying length so that
// the tails of every size are used too.  Prints the count, the mismatches
// of each function, the first few of them, the time and the threads.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "core/kernel/kernel_exp.h"
#include "core/kernel/kernel_simd.h"
#include "core/team/thread_count.h"
#include "mpfr_reference/mpfr_kernel_exp.h"

namespace {

using u64 = std::uint64_t;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kLog2e = 1.4426950408889634;  // only to aim the arguments
constexpr std::size_t kChunk = std::size_t{1} << 16;

bool same_bits(double x, double y) { return std::bit_cast<u64>(x) == std::bit_cast<u64>(y); }

// The random arguments of chunk c, in the test's proportions.
void chunk_arguments(u64 c, std::size_t count, std::vector<double>& out) {
  std::mt19937_64 rng(0x6b65726e656c0000ULL + c);
  std::uniform_int_distribution<int> part(0, 1269);
  std::uniform_real_distribution<double> positive(-1.0, 745.2), negative(-745.2, -1.0);
  auto log_uniform = [&](u64 lo, u64 hi) {
    std::uniform_int_distribution<u64> exponent(lo, hi);
    return std::bit_cast<double>((rng() & 0x800FFFFFFFFFFFFFU) | (exponent(rng) << 52));
  };
  out.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const int p = part(rng);
    if (p < 1000)
      out.push_back(positive(rng));
    else if (p < 1100)
      out.push_back(log_uniform(0, 1022));
    else if (p < 1150)
      out.push_back(log_uniform(1023, 1032));
    else if (p < 1170)
      out.push_back(log_uniform(1033, 2046));
    else
      out.push_back(negative(rng));
  }
}

void add_neighbours(std::vector<double>& out, double a, int count) {
  double down = a, up = a;
  out.push_back(a);
  for (int k = 0; k < count; ++k) {
    down = std::nextafter(down, -kInf);
    up = std::nextafter(up, kInf);
    out.push_back(down);
    out.push_back(up);
  }
}

void add_strided(std::vector<double>& out, double a, int count, double stride) {
  const double ulp = std::nextafter(std::fabs(a), kInf) - std::fabs(a);
  for (int k = -count; k <= count; ++k) out.push_back(a + k * stride * ulp);
}

// The doubles near a0 (within count on each side) whose t is exactly t.
void add_with_t(std::vector<double>& out, double a0, double t, int count) {
  std::vector<double> near;
  add_neighbours(near, a0, count);
  for (double a : near)
    if (kt::mpfr::reference_t(a) == t) out.push_back(a);
}

// The edge sets of the tests: thresholds, half-integer t, t near integers.
std::vector<double> edge_arguments() {
  std::vector<double> out;
  const double centres[] = {
      0x1p-55,       0x1p-54 / kLog2e, 0.5 / kLog2e,  1022 / kLog2e, 1074 / kLog2e,
      1075 / kLog2e, 1075.5 / kLog2e,  1024 / kLog2e, 1024.0,        kMax};
  for (double c : centres) {
    for (double s : {c, -c}) {
      add_neighbours(out, s, 1000);
      if (c != kMax) add_strided(out, s, 300, 0x1p20);
    }
  }
  for (int k = -1478; k <= 1477; ++k) add_with_t(out, -(k + 0.5) / kLog2e, k + 0.5, 8);
  for (int k = -1480; k <= 1480; ++k) {
    if (k == 0) continue;
    add_with_t(out, -k / kLog2e, k, 8);
    add_neighbours(out, -k / kLog2e, 30);
  }
  for (double s :
       {0.0, -0.0, kInf, -kInf, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min()})
    out.push_back(s);
  return out;
}

// Runs task(w) on `threads` threads, w = 0 .. threads-1, and joins them.
template <class Task>
void on_threads(int threads, Task task) {
  std::vector<std::thread> pool;
  for (int w = 1; w < threads; ++w) pool.emplace_back(task, w);
  task(0);
  for (std::thread& t : pool) t.join();
}

// [begin, end) of worker w's share of 0 .. n-1.
std::pair<std::size_t, std::size_t> share(int w, int workers, std::size_t n) {
  return {n * static_cast<std::size_t>(w) / static_cast<std::size_t>(workers),
          n * static_cast<std::size_t>(w + 1) / static_cast<std::size_t>(workers)};
}

// kernel_exp_run over args[begin, end) in runs of 4097 .. 4133 values.
void vector_values(const double* args, std::size_t begin, std::size_t end, double* out,
                   std::int32_t target) {
  std::size_t i = begin;
  for (std::int32_t run = 1; i < end; run = run % 37 + 1) {
    const auto n = static_cast<std::int32_t>(
        std::min<std::size_t>(end - i, static_cast<std::size_t>(4096 + run)));
    kt::kernel_exp_run(args + i, n, out + i, target);
    i += static_cast<std::size_t>(n);
  }
}

struct Tally {
  const char* name;
  std::atomic<u64> mismatches{0};
  std::atomic<int> shown{0};
};

void compare(Tally& tally, const double* args, const double* got, const double* want,
             std::size_t begin, std::size_t end) {
  u64 bad = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (same_bits(got[i], want[i])) continue;
    ++bad;
    if (tally.shown.fetch_add(1) < 10)
      std::printf("MISMATCH %s: a = %a gives %a, MPFR %a\n", tally.name, args[i], got[i], want[i]);
  }
  tally.mismatches += bad;
}

}  // namespace

int main(int argc, char** argv) {
  const auto random_count = static_cast<u64>(argc >= 2 ? std::strtod(argv[1], nullptr) : 1e8);
  const int threads = argc >= 3 ? std::atoi(argv[2]) : kt::available_cpus();
  const auto start = std::chrono::steady_clock::now();

  std::vector<int> targets;
  for (int t = 0; t < kt::simd::target_count(); ++t)
    if (kt::simd::target_supported(t)) targets.push_back(t);
  std::printf("threads: %d (CPUs in the affinity mask: %d, on the machine: %u)\n", threads,
              kt::available_cpus(), std::thread::hardware_concurrency());
  std::printf("vector targets checked:");
  for (int t : targets) std::printf(" %s", kt::simd::target_name(t));
  std::printf(" (compiled: %d)\n", kt::simd::target_count());

  Tally scalar_tally{"kernel_exp"};
  std::vector<Tally> vector_tallies(targets.size());
  for (std::size_t k = 0; k < targets.size(); ++k)
    vector_tallies[k].name = kt::simd::target_name(targets[k]);

  // One batch: MPFR and the scalar function on every thread, then each
  // target's vector function on every thread.
  std::vector<double> args, want, got_scalar, got_vector;
  auto check_batch = [&] {
    const std::size_t n = args.size();
    want.resize(n);
    got_scalar.resize(n);
    got_vector.resize(n);
    on_threads(threads, [&](int w) {
      const auto [b, e] = share(w, threads, n);
      for (std::size_t i = b; i < e; ++i) {
        want[i] = kt::mpfr::reference_kernel_exp(args[i]);
        got_scalar[i] = kt::kernel_exp(args[i]);
      }
      compare(scalar_tally, args.data(), got_scalar.data(), want.data(), b, e);
      mpfr_free_cache();
    });
    for (std::size_t k = 0; k < targets.size(); ++k) {
      on_threads(threads, [&](int w) {
        const auto [b, e] = share(w, threads, n);
        vector_values(args.data(), b, e, got_vector.data(), targets[k]);
        compare(vector_tallies[k], args.data(), got_vector.data(), want.data(), b, e);
      });
    }
  };

  args = edge_arguments();
  const u64 edge_count = args.size();
  check_batch();

  // Random chunks, filled on every thread, checked a batch at a time.
  const u64 chunks = (random_count + kChunk - 1) / kChunk;
  const u64 chunks_per_batch = 64 * static_cast<u64>(threads);
  u64 done = 0;
  for (u64 first = 0; first < chunks; first += chunks_per_batch) {
    const u64 last = std::min(chunks, first + chunks_per_batch);
    const u64 values = std::min<u64>(random_count, last * kChunk) - first * kChunk;
    args.resize(values);
    on_threads(threads, [&](int w) {
      std::vector<double> chunk;
      for (u64 c = first + static_cast<u64>(w); c < last; c += static_cast<u64>(threads)) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<u64>(kChunk, random_count - c * kChunk));
        chunk_arguments(c, count, chunk);
        std::copy(chunk.begin(), chunk.end(),
                  args.begin() + static_cast<std::ptrdiff_t>((c - first) * kChunk));
      }
    });
    check_batch();
    done += values;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "%llu of %llu random arguments, %.0f s\n",
                 static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(random_count), elapsed);
  }

  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("arguments: %llu (%llu random, %llu at the edges)\n",
              static_cast<unsigned long long>(done + edge_count),
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(edge_count));
  u64 total = scalar_tally.mismatches;
  std::printf("mismatches against MPFR: kernel_exp %llu", static_cast<unsigned long long>(total));
  for (Tally& t : vector_tallies) {
    std::printf(", %s %llu", t.name, static_cast<unsigned long long>(t.mismatches.load()));
    total += t.mismatches;
  }
  std::printf("\ntime: %.1f s on %d threads\n", elapsed, threads);
  return total == 0 ? 0 : 1;
}
