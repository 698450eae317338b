// Kernel values per second of fill_slot, vectorised and the plain scalar
// reference, at d = 2, 10, 50 and n = 10^3 .. 10^6; and a single-core stream
// triad for the memory bandwidth they are compared with.
//
//   kernel_fill_benchmark [--target NAME] [--benchmark_filter=...]
//
// --target chooses a compiled SIMD target by name (avx512, avx2, sse4, neon,
// baseline); by default the best one this processor supports.
//
// items_per_second is kernel values per second; bytes_per_second counts the
// patterns, the squared norms and the column: (d + 2) * 8 bytes per value.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/kernel/kernel_simd.h"
#include "core/kernel/numeric_core.h"
#include "core/pair/column_cache.h"

namespace {

// The target of the vectorised fills (--target).
std::int32_t g_target = kt::simd_best;

struct Problem {
  std::int32_t d, n;
  std::vector<double> X, sq, column;
  std::vector<std::int32_t> slot_of_pattern, pattern_of_slot;
  kt::KernelData data;
  kt::ColumnCache cache;

  Problem(std::int32_t d_, std::int32_t n_)
      : d(d_),
        n(n_),
        X(static_cast<std::size_t>(d_) * n_),
        sq(n_),
        column(n_),
        slot_of_pattern(n_),
        pattern_of_slot(1) {
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (double& x : X) x = normal(rng);
    kt::compute_sq_norms(X.data(), d, n, sq.data());
    // Standardised features with kernel_scale 0.1 / d: kernel values spread
    // over (0, 1], as in training.
    data = {X.data(), d, n, 0.1 / d, sq.data(), g_target};
    cache = {1, column.data(), slot_of_pattern.data(), pattern_of_slot.data()};
  }
};

template <bool kVector>
void fill(benchmark::State& state) {
  Problem p(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)));
  std::int32_t j = 0;
  for (auto _ : state) {
    if (kVector)
      kt::fill_slot(p.cache, p.data, 0.01, 0, j);
    else
      kt::fill_slot_reference(p.cache, p.data, 0.01, 0, j);
    benchmark::DoNotOptimize(p.column.data());
    benchmark::ClobberMemory();
    j = (j + 7919) % p.n;
  }
  const auto values = static_cast<std::int64_t>(state.iterations()) * p.n;
  state.SetItemsProcessed(values);
  state.SetBytesProcessed(values * (p.d + 2) * 8);
  state.SetLabel(kVector ? kt::simd::target_code(g_target).name : "scalar");
}

void fill_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t d : {2, 10, 50})
    for (std::int64_t n : {1000, 10000, 100000, 1000000}) b->Args({d, n});
  b->ArgNames({"d", "n"});
}

void BM_FillSlot(benchmark::State& state) { fill<true>(state); }
void BM_FillSlotReference(benchmark::State& state) { fill<false>(state); }
BENCHMARK(BM_FillSlot)->Apply(fill_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillSlotReference)->Apply(fill_args)->Unit(benchmark::kMicrosecond);

// a[i] = b[i] + s * c[i] over three arrays far larger than the last-level
// cache; 24 bytes per element, as STREAM counts them.
void BM_StreamTriad(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> a(n, 0.0), b(n, 1.0), c(n, 2.0);
  const double s = 3.0;
  for (auto _ : state) {
    double* pa = a.data();
    const double* pb = b.data();
    const double* pc = c.data();
    for (std::size_t i = 0; i < n; ++i) pa[i] = pb[i] + s * pc[i];
    benchmark::DoNotOptimize(pa);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * 24));
}
BENCHMARK(BM_StreamTriad)->Arg(1 << 24)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // --target NAME is ours; everything else goes to Google Benchmark.
  int kept = 1;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--target") == 0 && a + 1 < argc) {
      const char* name = argv[++a];
      g_target = kt::simd::target_named(name);
      if (g_target == kt::simd_best) {
        std::fprintf(
            stderr, "kernel_fill_benchmark: %s is not a target that this build and processor run\n",
            name);
        return 2;
      }
    } else {
      argv[kept++] = argv[a];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
