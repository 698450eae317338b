// The preconditioned conjugate-gradient trainer: its generator's values,
// the kernel product against the plain loops bit for bit on every SIMD
// target and team size, whole runs likewise, the solution against
// cholesky_fit's to tol, the rank rule, the warnings and the interrupts.
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/call_contract.h"
#include "core/kernel/simd_dispatch.h"
#include "tests/support/cholesky_fixture.h"
#include "tests/support/pair_fixture.h"
#include "tests/support/thread_meeting.h"
#include "trainers/pcg_fit/counter_generator.h"
#include "trainers/pcg_fit/kernel_product.h"
#include "trainers/pcg_fit/pcg_runs.h"
#include "trainers/pcg_fit/pcg_solver.h"
#include "trainers/pcg_fit/pcg_trainer.h"
#include "trainers/training_run.h"

namespace kt {
namespace {

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------
// The generator.

// SplitMix64 as a sequence: the state advances by the golden gamma before
// each output.
std::uint64_t sequential_splitmix(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

TEST(PcgGenerator, PublishedValuesAndTheSequenceItCounts) {
  EXPECT_EQ(counter_draw(0, 0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(counter_draw(0, 1), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(counter_draw(0, 2), 0x06C45D188009454FULL);
  for (const std::uint64_t seed : {std::uint64_t{0}, pcg_pivot_seed, ~std::uint64_t{0}}) {
    std::uint64_t state = seed;
    for (std::uint64_t k = 0; k < 1000; ++k) ASSERT_EQ(counter_draw(seed, k), sequential_splitmix(state)) << k;
  }
  // The run's seed and its first uniform values, held so that a change of
  // either shows here before it shows as other pivots.
  EXPECT_EQ(pcg_pivot_seed, 0x243F6A8885A308D3ULL);
  for (std::uint64_t k = 0; k < 3; ++k) {
    const double u = counter_uniform(pcg_pivot_seed, k);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    EXPECT_EQ(u, static_cast<double>(counter_draw(pcg_pivot_seed, k) >> 11) * 0x1p-53);
  }
  EXPECT_EQ(counter_uniform(0, 0), static_cast<double>(0xE220A8397B1DCDAFULL >> 11) * 0x1p-53);
}

TEST(PcgRank, FromTheBudgetWithItsCeiling) {
  EXPECT_EQ(pcg_rank(1000, 0.0), 0);
  EXPECT_EQ(pcg_rank(1000, 7999.0), 0);
  EXPECT_EQ(pcg_rank(1000, 8000.0), 1);
  EXPECT_EQ(pcg_rank(1000, 8000.0 * 250 + 7999), 250);
  EXPECT_EQ(pcg_rank(100000, 1e12), 6324);  // floor(20 sqrt(n))
  EXPECT_EQ(pcg_rank(100000, INFINITY), 6324);
  EXPECT_EQ(pcg_rank(100000, 8.0 * 100000 * 5000), 5000);
  EXPECT_EQ(pcg_rank(5000, 1e12), 2000);  // the ceiling's floor
  EXPECT_EQ(pcg_rank(1000000, 1e15), 20000);
  EXPECT_EQ(pcg_rank(30, 1e12), 30);
  // The shift: the ridge, else the mean residual diagonal, else 1.
  EXPECT_EQ(pcg_shift(0.01, 5.0, 100), 0.01);
  EXPECT_EQ(pcg_shift(0.0, 5.0, 100), 0.05);
  EXPECT_EQ(pcg_shift(0.0, 0.0, 100), 1.0);
  EXPECT_EQ(pcg_shift(0.0, NAN, 100), 1.0);
}

// ---------------------------------------------------------------------------
// The kernel product.

struct ProductCase {
  std::int32_t n;
  std::int32_t d;
};

class PcgProductMatchesReference : public ::testing::TestWithParam<int> {};

TEST_P(PcgProductMatchesReference, AtEveryTeamSizeAndSideCount) {
  const int target = GetParam();
  if (!simd::target_supported(target)) GTEST_SKIP() << simd::target_name(target) << " is not supported";
  // Sizes around the tiles (up to 32 rows) and the blocks (64 rows, 32
  // columns), features around the block of 16.
  const ProductCase cases[] = {{1, 1}, {5, 3}, {31, 2}, {33, 17}, {64, 16}, {200, 5}, {257, 33}};
  for (const ProductCase& c : cases) {
    const testing::PairFixture f = testing::sinc_fixture(c.n, c.d);
    std::vector<double> sq(static_cast<std::size_t>(c.n));
    compute_sq_norms(f.X.data(), c.d, c.n, sq.data());
    std::vector<double> x0(f.y), x1(static_cast<std::size_t>(c.n));
    for (std::int32_t i = 0; i < c.n; ++i) x1[i] = 1.0 - 0.01 * i;
    for (const int sides : {1, 2}) {
      std::vector<double> ref0(c.n), ref1(c.n), out0(c.n, -1.0), out1(c.n, -1.0);
      KernelProductPass pass{};
      pass.data = {f.X.data(), c.d, c.n, f.kernel_scale, sq.data(), target};
      pass.ridge = 0.3;
      pass.sides = sides;
      const double* x[2] = {x0.data(), x1.data()};
      double* ref[2] = {ref0.data(), ref1.data()};
      double* out[2] = {out0.data(), out1.data()};
      pass.x = x;
      pass.out = ref;
      reference::kernel_product(pass);
      pass.out = out;
      for (const int threads : {1, 2, 3, 7, 16}) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << ", d " << c.d << ", sides " << sides
                                          << ", threads " << threads);
        Team team = team_start(threads);
        EXPECT_TRUE(kernel_product(pass, team, nullptr, RunProgress{}));
        team_stop(team);
        EXPECT_TRUE(same_bits(out0, ref0));
        if (sides == 2) {
          EXPECT_TRUE(same_bits(out1, ref1));
        }
      }
    }
  }
}

std::string target_label(const ::testing::TestParamInfo<int>& param) {
  return simd::target_name(param.param);
}

INSTANTIATE_TEST_SUITE_P(Targets, PcgProductMatchesReference, ::testing::Range(0, simd::target_count()),
                         target_label);

// The symmetric product, each value computed once, against its plain
// loops: sizes around the block of 256 columns.
class PcgSymmetricProductMatchesReference : public ::testing::TestWithParam<int> {};

TEST_P(PcgSymmetricProductMatchesReference, AtEveryTeamSizeAndSideCount) {
  const int target = GetParam();
  if (!simd::target_supported(target)) GTEST_SKIP() << simd::target_name(target) << " is not supported";
  const ProductCase cases[] = {{1, 1}, {7, 3}, {255, 2}, {256, 17}, {257, 5}, {700, 3}};
  for (const ProductCase& c : cases) {
    const testing::PairFixture f = testing::sinc_fixture(c.n, c.d);
    std::vector<double> sq(static_cast<std::size_t>(c.n));
    compute_sq_norms(f.X.data(), c.d, c.n, sq.data());
    std::vector<double> x0(f.y), x1(static_cast<std::size_t>(c.n));
    for (std::int32_t i = 0; i < c.n; ++i) x1[i] = 1.0 - 0.01 * i;
    const std::size_t length = static_cast<std::size_t>(symmetric_product_blocks(c.n)) * c.n;
    std::vector<double> partials(2 * length);
    for (const int sides : {1, 2}) {
      std::vector<double> ref0(c.n), ref1(c.n), out0(c.n, -1.0), out1(c.n, -1.0);
      KernelProductPass pass{};
      pass.data = {f.X.data(), c.d, c.n, f.kernel_scale, sq.data(), target};
      pass.ridge = 0.3;
      pass.sides = sides;
      const double* x[2] = {x0.data(), x1.data()};
      double* ref[2] = {ref0.data(), ref1.data()};
      double* out[2] = {out0.data(), out1.data()};
      pass.x = x;
      pass.out = ref;
      reference::kernel_product_symmetric(pass);
      pass.out = out;
      for (const int threads : {1, 2, 3, 7, 16}) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << ", d " << c.d << ", sides " << sides
                                          << ", threads " << threads);
        Team team = team_start(threads);
        EXPECT_TRUE(kernel_product_symmetric(pass, partials.data(), team, nullptr, RunProgress{}));
        team_stop(team);
        EXPECT_TRUE(same_bits(out0, ref0));
        if (sides == 2) {
          EXPECT_TRUE(same_bits(out1, ref1));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, PcgSymmetricProductMatchesReference,
                         ::testing::Range(0, simd::target_count()), target_label);

// A process's rows of the symmetric product, computed from whole rows of
// K, against the one-process symmetric product: each process's block of
// the outputs, at several process counts (some leaving a process without
// rows), block widths and team sizes.
TEST_P(PcgSymmetricProductMatchesReference, RowBlocksGiveTheWholeProductsBits) {
  const int target = GetParam();
  if (!simd::target_supported(target)) GTEST_SKIP() << simd::target_name(target) << " is not supported";
  const ProductCase cases[] = {{9, 2}, {257, 5}, {700, 3}};
  for (const ProductCase& c : cases) {
    const testing::PairFixture f = testing::sinc_fixture(c.n, c.d);
    std::vector<double> sq(static_cast<std::size_t>(c.n));
    compute_sq_norms(f.X.data(), c.d, c.n, sq.data());
    std::vector<double> x0(f.y), x1(static_cast<std::size_t>(c.n));
    for (std::int32_t i = 0; i < c.n; ++i) x1[i] = 1.0 - 0.01 * i;
    const std::size_t length = static_cast<std::size_t>(symmetric_product_blocks(c.n)) * c.n;
    std::vector<double> partials(2 * length);
    std::vector<double> whole0(c.n), whole1(c.n);
    KernelProductPass pass{};
    pass.data = {f.X.data(), c.d, c.n, f.kernel_scale, sq.data(), target};
    pass.ridge = 0.3;
    pass.sides = 2;
    const double* x[2] = {x0.data(), x1.data()};
    double* whole[2] = {whole0.data(), whole1.data()};
    pass.x = x;
    pass.out = whole;
    Team one = team_start(1);
    ASSERT_TRUE(kernel_product_symmetric(pass, partials.data(), one, nullptr, RunProgress{}));
    team_stop(one);
    for (const int ranks : {1, 2, 3, 4}) {
      for (const int threads : {1, 3}) {
        std::vector<double> out0(c.n, -1.0), out1(c.n, -1.0);
        double* out[2] = {out0.data(), out1.data()};
        pass.out = out;
        Team team = team_start(threads);
        for (int rank = 0; rank < ranks; ++rank)
          kernel_product_symmetric_rows(pass, partials.data(), team_range(rank, ranks, c.n), team);
        team_stop(team);
        EXPECT_TRUE(same_bits(out0, whole0) && same_bits(out1, whole1))
            << "n " << c.n << ", processes " << ranks << ", threads " << threads;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Whole runs.

// Hands out a zero-filled aligned buffer piece by piece, each piece
// `offset` bytes past the multiple of scratch_alignment where
// buffer_allocator would put it.
struct OffsetScratch {
  ScratchBuffer& buffer;
  std::size_t offset;
};

void* take_offset_piece(void* context, std::size_t count, std::size_t size) {
  auto& s = *static_cast<OffsetScratch*>(context);
  const std::size_t start = (s.buffer.used + scratch_alignment - 1) / scratch_alignment * scratch_alignment;
  const std::size_t end = start + s.offset + count * size;
  if (end > s.buffer.bytes) return nullptr;
  s.buffer.used = end;
  return s.buffer.data + start + s.offset;
}

ScratchAllocator offset_allocator(OffsetScratch& scratch) {
  return {&scratch, take_offset_piece, [](void*, void*) {}};
}

struct PcgFixture {
  std::vector<double> X, y;
  std::int32_t d = 1;
  double kernel_scale = 0.5;
  double ridge = 0.1;
  double tol = 1e-10;
  double cache_budget = 1e9;
  std::int32_t threads = 1;
  std::int32_t simd_target = simd_best;
  const RunMonitor* monitor = nullptr;
  // Above 0: every scratch array starts this many bytes past a multiple of
  // scratch_alignment, as a host's allocator may place it (mxCalloc gives
  // malloc's 16-byte alignment), instead of on one.
  std::size_t scratch_offset = 0;
  const ProcessSpan* span = nullptr;

  std::vector<unsigned char> buffer;
  PcgWorkspace work{};
  std::vector<double> alpha;
  double bias = -1, kernel_evaluations = -1, primal_objective = -1, dual_objective = -1;
  PcgRunInfo info{};

  std::int32_t n() const { return static_cast<std::int32_t>(X.size()) / d; }
  TrainingProblem problem() const {
    TrainingProblem p{.X = X.data(), .y = y.data(), .d = d, .n = n(), .kernel_scale = kernel_scale,
                      .ridge = ridge, .tol = tol, .threads = threads, .monitor = monitor};
    p.simd_target = simd_target;
    p.grains.product_values = 1;  // the whole team, however small the problem
    p.span = span;
    return p;
  }
  TrainingResults results() {
    return {alpha.data(), &bias, &kernel_evaluations, &primal_objective, &dual_objective};
  }
  void run(bool reference = false, double limit = 0.0) {
    ScratchList list;
    work = {};
    const TrainingProblem p = problem();
    pcg_fit_scratch(p, cache_budget, work, list);
    std::size_t bytes = 0;
    ASSERT_TRUE(scratch_bytes(list, bytes));
    if (scratch_offset > 0) bytes += static_cast<std::size_t>(list.count) * scratch_alignment;
    buffer.assign(bytes + scratch_alignment, 0);
    ScratchBuffer scratch = aligned_scratch_buffer(buffer.data(), buffer.size());
    if (scratch_offset > 0) {
      OffsetScratch offset{scratch, scratch_offset};
      ASSERT_TRUE(carve_scratch(list, offset_allocator(offset)));
    } else {
      ASSERT_TRUE(carve_scratch(list, buffer_allocator(scratch)));
    }
    alpha.assign(static_cast<std::size_t>(n()), 0.0);
    info = reference ? reference::pcg_fit_solve(p, work, results(), limit)
                     : pcg_fit_solve(p, work, results(), limit);
  }
};

PcgFixture pcg_sinc_fixture(std::int32_t n, std::int32_t d) {
  const testing::PairFixture source = testing::sinc_fixture(n, d);
  PcgFixture f;
  f.X = source.X;
  f.y = source.y;
  f.d = d;
  return f;
}

void expect_same_run(const PcgFixture& f, const PcgFixture& reference) {
  EXPECT_EQ(f.info.stop, reference.info.stop);
  EXPECT_EQ(f.info.iterations, reference.info.iterations);
  EXPECT_EQ(f.info.rank, reference.info.rank);
  EXPECT_TRUE(same_bits(f.info.mu, reference.info.mu));
  EXPECT_TRUE(same_bits(f.info.residual, reference.info.residual));
  EXPECT_TRUE(same_bits(f.alpha, reference.alpha));
  EXPECT_TRUE(same_bits(f.bias, reference.bias));
  EXPECT_TRUE(same_bits(f.primal_objective, reference.primal_objective));
  EXPECT_TRUE(same_bits(f.dual_objective, reference.dual_objective));
  EXPECT_TRUE(same_bits(f.kernel_evaluations, reference.kernel_evaluations));
  // F (the rows that f holds), the factor of the small matrix and the
  // pivots, bit for bit.
  const IndexRange rows = f.work.factor_rows;
  const std::size_t k = static_cast<std::size_t>(f.work.k);
  EXPECT_EQ(std::memcmp(f.work.factor,
                        reference.work.factor + static_cast<std::size_t>(rows.begin) * k,
                        static_cast<std::size_t>(rows.end - rows.begin) * k * sizeof(double)),
            0);
  EXPECT_EQ(std::memcmp(f.work.small, reference.work.small,
                        static_cast<std::size_t>(f.work.k) * f.work.k * sizeof(double)),
            0);
  EXPECT_EQ(std::memcmp(f.work.pivots, reference.work.pivots, f.work.k * sizeof(std::int32_t)), 0);
}

class PcgRunMatchesReference : public ::testing::TestWithParam<int> {};

TEST_P(PcgRunMatchesReference, AtEveryTeamSizeAndRank) {
  const int target = GetParam();
  if (!simd::target_supported(target)) GTEST_SKIP() << simd::target_name(target) << " is not supported";
  struct Case {
    std::int32_t n, d;
    double ridge;
    std::int32_t rank;
  };
  const Case cases[] = {{1, 2, 0.1, 1}, {40, 3, 1e-3, 0}, {97, 4, 1e-2, 10}, {300, 5, 1e-4, 40}};
  for (const Case& c : cases) {
    PcgFixture reference = pcg_sinc_fixture(c.n, c.d);
    reference.ridge = c.ridge;
    reference.cache_budget = 8.0 * c.n * c.rank;
    reference.run(true);
    ASSERT_EQ(reference.info.stop, PcgStop::at_tol) << c.n;
    for (const std::int32_t threads : {1, 2, 3, 7, 16}) {
      SCOPED_TRACE(::testing::Message() << "n " << c.n << ", threads " << threads << ", "
                                        << simd::target_name(target));
      PcgFixture f = reference;
      f.threads = threads;
      f.simd_target = target;
      f.run();
      expect_same_run(f, reference);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, PcgRunMatchesReference, ::testing::Range(0, simd::target_count()),
                         target_label);

// Runs across 1 to 4 processes, threads of this test whose span moves the
// blocks of the products through memory, against the run of one process
// without a span: every process ends with its alpha, bias, figures, F and
// pivots bit for bit, whatever its team.  Budgets give F alone and F with
// stored tiles (which the one process uses and the spanned runs do not).
// With the span's chain F is split by rows and the products are shared out
// by tiles; without it every process holds F whole and the products go by
// rows.
struct Mailbox {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<double> data;
  bool full = false;
};

struct MemorySpan {
  testing::ThreadMeeting meeting;
  std::vector<const void*> shared;
  std::vector<Mailbox> boxes;
  explicit MemorySpan(int ranks)
      : meeting(ranks),
        shared(static_cast<std::size_t>(ranks)),
        boxes(static_cast<std::size_t>(ranks)) {}
};

struct SpanProcess {
  MemorySpan* span;
  int rank;
  int ranks;
};

void gather_blocks_in_memory(void* context, double* whole, std::int32_t count) {
  SpanProcess& p = *static_cast<SpanProcess*>(context);
  p.span->shared[p.rank] = whole;
  p.span->meeting.meet();
  for (int r = 0; r < p.ranks; ++r) {
    if (r == p.rank) continue;
    const IndexRange block = team_range(r, p.ranks, count);
    const auto* theirs = static_cast<const double*>(p.span->shared[r]);
    for (std::int32_t k = block.begin; k < block.end; ++k) whole[k] = theirs[k];
  }
  p.span->meeting.meet();
}

void gather_in_memory(void* context, const void* mine, void* all, std::int32_t bytes) {
  SpanProcess& p = *static_cast<SpanProcess*>(context);
  p.span->shared[p.rank] = mine;
  p.span->meeting.meet();
  for (int r = 0; r < p.ranks; ++r)
    std::memcpy(static_cast<char*>(all) + static_cast<std::ptrdiff_t>(r) * bytes,
                p.span->shared[r], static_cast<std::size_t>(bytes));
  p.span->meeting.meet();
}

void gather_counts_in_memory(void* context, double* whole, const std::int32_t* counts,
                             const std::int32_t* offsets) {
  SpanProcess& p = *static_cast<SpanProcess*>(context);
  p.span->shared[p.rank] = whole;
  p.span->meeting.meet();
  for (int r = 0; r < p.ranks; ++r) {
    if (r == p.rank) continue;
    const auto* theirs = static_cast<const double*>(p.span->shared[r]);
    for (std::int32_t k = offsets[r]; k < offsets[r] + counts[r]; ++k) whole[k] = theirs[k];
  }
  p.span->meeting.meet();
}

void send_in_memory(void* context, const double* data, std::int32_t count) {
  SpanProcess& p = *static_cast<SpanProcess*>(context);
  Mailbox& box = p.span->boxes[static_cast<std::size_t>(p.rank + 1)];
  std::unique_lock<std::mutex> held(box.lock);
  box.changed.wait(held, [&] { return !box.full; });
  box.data.assign(data, data + count);
  box.full = true;
  box.changed.notify_all();
}

void receive_in_memory(void* context, double* data, std::int32_t count) {
  SpanProcess& p = *static_cast<SpanProcess*>(context);
  Mailbox& box = p.span->boxes[static_cast<std::size_t>(p.rank)];
  std::unique_lock<std::mutex> held(box.lock);
  box.changed.wait(held, [&] { return box.full; });
  ASSERT_EQ(box.data.size(), static_cast<std::size_t>(count));
  std::memcpy(data, box.data.data(), sizeof(double) * static_cast<std::size_t>(count));
  box.full = false;
  box.changed.notify_all();
}

void broadcast_last_in_memory(void* context, double* data, std::int32_t count) {
  SpanProcess& p = *static_cast<SpanProcess*>(context);
  p.span->shared[p.rank] = data;
  p.span->meeting.meet();
  if (p.rank + 1 < p.ranks)
    std::memcpy(data, p.span->shared[p.ranks - 1], sizeof(double) * static_cast<std::size_t>(count));
  p.span->meeting.meet();
}

TEST(PcgAcrossProcesses, EveryProcessHasTheBitsOfOne) {
  struct Case {
    std::int32_t n, d, rank;
    double extra_budget;  // bytes beyond F's
    bool one_layout;      // only 3 processes of 2 threads, with the chain
  };
  // F'F travels along the chain in eight chunks at every rank above 8; the
  // last case's rank passes 512, so that the apply's F'v (512 columns a
  // chunk) travels in two.  It is the costly one, so it runs in one layout.
  const Case cases[] = {{9, 2, 3, 0.0, false},
                        {300, 5, 40, 0.0, false},
                        {600, 3, 20, 4e6, false},
                        {700, 6, 700, 0.0, true}};
  for (const Case& c : cases) {
    PcgFixture single = pcg_sinc_fixture(c.n, c.d);
    single.ridge = 1e-3;
    single.cache_budget = 8.0 * c.n * c.rank + c.extra_budget;
    single.run();
    ASSERT_EQ(single.info.stop, PcgStop::at_tol) << c.n;
    if (c.rank > 512) {
      ASSERT_GT(single.info.rank, 512);
    }
    for (const int ranks : {1, 2, 3, 4})
      for (const int threads : {1, 2})
        for (const bool chained : {false, true}) {
        if (c.one_layout && !(ranks == 3 && threads == 2 && chained)) continue;
        SCOPED_TRACE(::testing::Message() << "n " << c.n << ", processes " << ranks
                                          << ", threads " << threads << ", chained " << chained);
        MemorySpan memory(ranks);
        std::vector<SpanProcess> processes;
        std::vector<ProcessSpan> spans;
        for (int r = 0; r < ranks; ++r) processes.push_back({&memory, r, ranks});
        for (int r = 0; r < ranks; ++r) {
          spans.push_back({r, ranks, &processes[r], gather_in_memory, gather_blocks_in_memory});
          if (chained) {
            spans.back().send_next = send_in_memory;
            spans.back().receive_previous = receive_in_memory;
            spans.back().broadcast_last = broadcast_last_in_memory;
            spans.back().allgather_counts = gather_counts_in_memory;
          }
        }
        std::vector<PcgFixture> runs(static_cast<std::size_t>(ranks), single);
        std::vector<std::thread> started;
        for (int r = 0; r < ranks; ++r)
          started.emplace_back([&, r] {
            runs[r].threads = threads;
            runs[r].span = &spans[r];
            runs[r].run();
          });
        for (std::thread& t : started) t.join();
        for (int r = 0; r < ranks; ++r) {
          expect_same_run(runs[r], single);
          // With the chain each process holds only its own block of F's rows.
          const IndexRange whole{0, c.n};
          const IndexRange held = chained ? team_range(r, ranks, c.n) : whole;
          EXPECT_EQ(runs[r].work.factor_rows.begin, held.begin);
          EXPECT_EQ(runs[r].work.factor_rows.end, held.end);
        }
      }
  }
}

// Stored tiles of H: budgets beyond F that store none of the tiles, some
// and all of them give the bits of the run that computes every value, on
// every target and team size, with more sides than a tile serves at once.
class PcgStoredTilesMatchReference : public ::testing::TestWithParam<int> {};

TEST_P(PcgStoredTilesMatchReference, WhateverTheTilesStored) {
  const int target = GetParam();
  if (!simd::target_supported(target)) GTEST_SKIP() << simd::target_name(target) << " is not supported";
  // 590 patterns: blocks of 256, 256 and 78 (no whole count of any
  // target's lanes), six tiles.  The tiles take
  // what the budget leaves once F has its full rank n.
  const std::int32_t n = 590, rank = n;
  PcgFixture reference = pcg_sinc_fixture(n, 3);
  reference.ridge = 1e-3;
  reference.tol = 1e-13;
  reference.cache_budget = 8.0 * n * rank;  // no tile stored: every value computed
  reference.run(true);
  ASSERT_EQ(reference.info.stop, PcgStop::at_tol);
  ASSERT_GE(reference.info.iterations, 2.0);  // a product that fills, then two that read
  const std::int64_t tiles = symmetric_product_tiles(n);
  ASSERT_EQ(tiles, 6);
  for (const std::int64_t stored : {std::int64_t{0}, std::int64_t{1}, std::int64_t{4}, tiles}) {
    for (const std::int32_t threads : {1, 3, 16}) {
      SCOPED_TRACE(::testing::Message() << "tiles stored " << stored << ", threads " << threads);
      PcgFixture f = reference;
      f.threads = threads;
      f.simd_target = target;
      f.cache_budget = 8.0 * n * rank + 8.0 * static_cast<double>(symmetric_store_offset(n, stored));
      f.run();
      EXPECT_EQ(f.work.stored_tiles, stored);
      // Every output but the count of values computed, which the stored
      // tiles cut for every product after the first.
      const double products = f.info.iterations + 1;
      const double saved = (products - 1) * symmetric_stored_values(n, stored);
      PcgFixture same = f;
      same.kernel_evaluations = f.kernel_evaluations + saved;
      expect_same_run(same, reference);
      if (stored == tiles) {
        EXPECT_EQ(saved, (products - 1) * symmetric_product_values(n));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, PcgStoredTilesMatchReference,
                         ::testing::Range(0, simd::target_count()), target_label);

// Scratch arrays placed as a host's allocator places them, only 8 or 16
// bytes past a multiple of the vectors' widths, with every tile stored (a
// store filled and then read): the bits of the aligned run.  The problem
// through a MEX file (13 patterns, one partial tile) and one of several
// tiles.
TEST_P(PcgStoredTilesMatchReference, WhereverTheHostPutsTheScratch) {
  const int target = GetParam();
  if (!simd::target_supported(target)) GTEST_SKIP() << simd::target_name(target) << " is not supported";
  for (const std::int32_t n : {13, 590}) {
    PcgFixture reference = pcg_sinc_fixture(n, 2);
    reference.ridge = 0.25;
    reference.run(true);
    ASSERT_EQ(reference.info.stop, PcgStop::at_tol) << n;
    for (const std::size_t offset : {std::size_t{8}, std::size_t{16}})
      for (const std::int32_t threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << "n " << n << ", offset " << offset << ", threads " << threads);
        PcgFixture f = reference;
        f.threads = threads;
        f.simd_target = target;
        f.scratch_offset = offset;
        f.run();
        ASSERT_EQ(f.work.stored_tiles, symmetric_product_tiles(n));
        expect_same_run(f, reference);
      }
  }
}

// ---------------------------------------------------------------------------
// Many targets in one pass.

// Targets that end apart: the fixture's y, a scaled and shifted copy, all
// zeros (at tol before the first iteration), all ones (eta = nu), one with a
// NaN (eta out from the start), one so large that its curvature overflows
// (not positive definite at the first iteration, before nu's step), and
// further copies to pass a tile's group of sides.
std::vector<double> many_targets(const std::vector<double>& y, std::int32_t count) {
  const std::size_t n = y.size();
  std::vector<double> Y(n * static_cast<std::size_t>(count));
  for (std::int32_t t = 0; t < count; ++t)
    for (std::size_t i = 0; i < n; ++i) {
      double v = y[i];
      switch (t) {
        case 0:
          break;
        case 1:
          v = 3.0 * v + 1.0;
          break;
        case 2:
          v = 0.0;
          break;
        case 3:
          v = 1.0;
          break;
        case 4:
          v = i == 2 ? NAN : v;
          break;
        case 5:
          v = 1e300 * (v + 2.0);
          break;
        default:
          v = v * (1.0 + 0.125 * t) - 0.01 * t;
          break;
      }
      Y[static_cast<std::size_t>(t) * n + i] = v;
    }
  return Y;
}

// The targets' run on its own workspace, as PcgFixture runs one target.
struct TargetsRun {
  std::vector<unsigned char> buffer;
  std::vector<double> alpha, figures;  // figures: bias, evaluations, primal, dual per target
  std::vector<PcgRunInfo> infos;
  double products = 0;

  void run(const PcgFixture& f, const std::vector<double>& Y, std::int32_t count, double limit) {
    const TrainingProblem p = f.problem();
    const std::int32_t n = p.n;
    ScratchList list;
    PcgWorkspace work{};
    pcg_targets_scratch(p, f.cache_budget, count, work, list);
    std::size_t bytes = 0;
    ASSERT_TRUE(scratch_bytes(list, bytes));
    buffer.assign(bytes + scratch_alignment, 0);
    ScratchBuffer scratch = aligned_scratch_buffer(buffer.data(), buffer.size());
    ASSERT_TRUE(carve_scratch(list, buffer_allocator(scratch)));
    alpha.assign(static_cast<std::size_t>(n) * count, 0.0);
    figures.assign(4 * static_cast<std::size_t>(count), -1.0);
    infos.assign(static_cast<std::size_t>(count), PcgRunInfo{});
    std::vector<TrainingResults> results;
    for (std::int32_t t = 0; t < count; ++t) {
      double* fig = figures.data() + 4 * t;
      results.push_back({alpha.data() + static_cast<std::size_t>(t) * n, fig, fig + 1, fig + 2,
                         fig + 3});
    }
    products = pcg_fit_solve_targets(p, work, Y.data(), n, results.data(), infos.data(), limit);
  }
};

void expect_target_is_lone_fit(const TargetsRun& many, std::int32_t t, const PcgFixture& lone) {
  const std::size_t n = lone.alpha.size();
  const std::vector<double> alpha(many.alpha.begin() + static_cast<std::ptrdiff_t>(t * n),
                                  many.alpha.begin() + static_cast<std::ptrdiff_t>((t + 1) * n));
  const PcgRunInfo& info = many.infos[static_cast<std::size_t>(t)];
  const double* fig = many.figures.data() + 4 * t;
  EXPECT_EQ(info.stop, lone.info.stop);
  EXPECT_EQ(info.iterations, lone.info.iterations);
  EXPECT_EQ(info.rank, lone.info.rank);
  EXPECT_TRUE(same_bits(info.mu, lone.info.mu));
  EXPECT_TRUE(same_bits(info.residual, lone.info.residual));
  EXPECT_TRUE(same_bits(info.eta_err, lone.info.eta_err));
  EXPECT_TRUE(same_bits(info.nu_err, lone.info.nu_err));
  EXPECT_TRUE(same_bits(info.curvature, lone.info.curvature));
  EXPECT_TRUE(same_bits(alpha, lone.alpha));
  EXPECT_TRUE(same_bits(fig[0], lone.bias));
  EXPECT_TRUE(same_bits(fig[1], lone.kernel_evaluations));
  EXPECT_TRUE(same_bits(fig[2], lone.primal_objective));
  EXPECT_TRUE(same_bits(fig[3], lone.dual_objective));
}

class PcgTargetsMatchLoneFits : public ::testing::TestWithParam<int> {};

TEST_P(PcgTargetsMatchLoneFits, AtEveryTeamSizeAndTargetCount) {
  const int target = GetParam();
  if (!simd::target_supported(target)) GTEST_SKIP() << simd::target_name(target) << " is not supported";
  struct Case {
    std::int32_t n, d, targets, rank;
    double limit;
  };
  // One target; every kind of ending; more targets than a tile serves at
  // once; the iteration limit reached by some targets and not others.
  const Case cases[] = {
      {50, 2, 1, 5, 0}, {120, 3, 7, 12, 0}, {40, 2, kernel_product_tile_sides + 3, 4, 0}, {90, 3, 7, 0, 6}};
  for (const Case& c : cases) {
    PcgFixture base = pcg_sinc_fixture(c.n, c.d);
    base.ridge = 1e-3;
    base.tol = 1e-9;
    base.cache_budget = 8.0 * c.n * c.rank;
    const std::vector<double> Y = many_targets(base.y, c.targets);
    std::vector<PcgFixture> lone;
    for (std::int32_t t = 0; t < c.targets; ++t) {
      PcgFixture f = base;
      f.y.assign(Y.begin() + static_cast<std::ptrdiff_t>(t) * c.n,
                 Y.begin() + static_cast<std::ptrdiff_t>(t + 1) * c.n);
      f.run(true, c.limit);
      lone.push_back(std::move(f));
    }
    for (const std::int32_t threads : {1, 2, 3, 7, 16}) {
      SCOPED_TRACE(::testing::Message() << "n " << c.n << ", targets " << c.targets << ", threads "
                                        << threads << ", " << simd::target_name(target));
      PcgFixture f = base;
      f.threads = threads;
      f.simd_target = target;
      TargetsRun many;
      many.run(f, Y, c.targets, c.limit);
      double most = 0;
      for (std::int32_t t = 0; t < c.targets; ++t) {
        SCOPED_TRACE(::testing::Message() << "target " << t);
        expect_target_is_lone_fit(many, t, lone[static_cast<std::size_t>(t)]);
        if (lone[static_cast<std::size_t>(t)].info.iterations > most)
          most = lone[static_cast<std::size_t>(t)].info.iterations;
      }
      EXPECT_EQ(many.products, most);
    }
    // The kinds of ending the targets were chosen to reach.
    if (c.targets >= 6 && c.limit == 0) {
      EXPECT_EQ(lone[0].info.stop, PcgStop::at_tol);
      EXPECT_EQ(lone[2].info.iterations, lone[3].info.iterations);  // nu's own count
      EXPECT_EQ(lone[5].info.stop, PcgStop::not_positive_definite);
      EXPECT_EQ(lone[5].info.iterations, 1.0);
    }
    if (c.limit > 0) {
      EXPECT_EQ(lone[0].info.stop, PcgStop::at_iteration_limit);
      EXPECT_EQ(lone[2].info.stop, PcgStop::at_iteration_limit);
      EXPECT_EQ(lone[5].info.stop, PcgStop::not_positive_definite);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, PcgTargetsMatchLoneFits, ::testing::Range(0, simd::target_count()),
                         target_label);

// Through the front door: the outcome, the warning of the first target that
// stopped before tol, each target's iterations, and the bits of trainings
// through the door one target at a time.
TEST(PcgTargets, ThroughTheFrontDoor) {
  PcgFixture base = pcg_sinc_fixture(80, 3);
  base.ridge = 1e-3;
  base.tol = 1e-9;
  base.threads = 3;
  base.cache_budget = 8.0 * 80 * 10;
  for (const std::int32_t count : {4, 6}) {
    SCOPED_TRACE(count);
    const std::vector<double> Y = many_targets(base.y, count);
    std::vector<double> alpha(80 * static_cast<std::size_t>(count)), bias(count),
        evaluations(count), primal(count), dual(count), iterations(count, -1);
    std::vector<TrainingResults> results;
    for (std::int32_t t = 0; t < count; ++t)
      results.push_back({alpha.data() + 80 * t, &bias[t], &evaluations[t], &primal[t], &dual[t]});
    TrainingProblem problem = base.problem();
    problem.y = nullptr;
    const TrainingOutcome outcome = pcg_fit_targets(
        problem, {Y.data(), 80, count, results.data(), iterations.data()}, base.cache_budget);
    double most = 0;
    for (std::int32_t t = 0; t < count; ++t) {
      SCOPED_TRACE(t);
      PcgFixture f = base;
      f.y.assign(Y.begin() + 80 * t, Y.begin() + 80 * (t + 1));
      std::vector<double> one(80);
      double b, e, pr, du;
      const TrainingOutcome lone = run_training_in_buffer(pcg_trainer, f.problem(), f.cache_budget,
                                                          {one.data(), &b, &e, &pr, &du});
      EXPECT_EQ(iterations[t], lone.iterations);
      EXPECT_TRUE(same_bits(std::vector<double>(alpha.begin() + 80 * t, alpha.begin() + 80 * (t + 1)), one));
      EXPECT_TRUE(same_bits(bias[t], b));
      EXPECT_TRUE(same_bits(evaluations[t], e));
      EXPECT_TRUE(same_bits(dual[t], du));
      most = lone.iterations > most ? lone.iterations : most;
    }
    if (count == 4) {
      EXPECT_EQ(outcome.stop, TrainingStop::at_tol);
      EXPECT_FALSE(outcome.warning.any());
      EXPECT_EQ(outcome.iterations, most);
    } else {
      // Target 5's curvature overflows at its first iteration.
      EXPECT_EQ(outcome.stop, TrainingStop::not_positive_definite);
      EXPECT_STREQ(outcome.warning.reason, "notPositiveDefinite");
      EXPECT_EQ(outcome.iterations, 1.0);
    }
  }
}

// Against cholesky_fit on the same problems: each system's final residual
// within tol, the KKT residual within what those two allow, and alpha and
// the bias within the bound that H^-1 (norm at most 1/ridge) puts on them.
TEST(PcgAccuracy, AgreesWithCholeskyToTol) {
  struct Case {
    std::int32_t n, d;
    double ridge, tol, budget_columns;
  };
  const Case cases[] = {{50, 2, 0.1, 1e-8, 0},    {200, 3, 1e-2, 1e-6, 20},
                        {300, 4, 1e-3, 1e-9, 60}, {400, 2, 1e-5, 1e-7, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << ", ridge " << c.ridge);
    PcgFixture f = pcg_sinc_fixture(c.n, c.d);
    f.ridge = c.ridge;
    f.tol = c.tol;
    f.cache_budget = 8.0 * c.n * c.budget_columns;
    f.threads = 3;
    f.run();
    ASSERT_EQ(f.info.stop, PcgStop::at_tol);
    EXPECT_LE(f.info.eta_err, c.tol);
    EXPECT_LE(f.info.nu_err, c.tol);

    testing::CholeskyFixture direct = testing::cholesky_sinc_fixture(c.n, c.d);
    direct.ridge = c.ridge;
    direct.run();
    ASSERT_EQ(direct.info.stop, CholeskyStop::solved);
    const double scale = 1.0 + std::fabs(direct.bias);
    EXPECT_LE(f.info.residual, 4.0 * c.tol * scale);
    const double bound = 4.0 * std::sqrt(static_cast<double>(c.n)) * c.tol * scale / c.ridge;
    for (std::int32_t i = 0; i < c.n; ++i) ASSERT_NEAR(f.alpha[i], direct.alpha[i], bound) << i;
    EXPECT_NEAR(f.bias, direct.bias, bound * c.n);
    EXPECT_NEAR(f.dual_objective, direct.dual_objective, 1e-4 * std::fabs(direct.dual_objective));
  }
}

// A preconditioner of full rank makes P nearly H: a handful of iterations;
// without one, plain conjugate gradients take many more.
TEST(PcgAccuracy, RankCutsIterations) {
  PcgFixture f = pcg_sinc_fixture(300, 3);
  f.ridge = 1e-3;
  f.tol = 1e-8;
  f.cache_budget = 0;
  f.run();
  const double plain = f.info.iterations;
  EXPECT_EQ(f.info.rank, 0);
  f.cache_budget = 8.0 * 300 * 100;
  f.run();
  EXPECT_GT(f.info.rank, 0);
  EXPECT_LT(f.info.iterations, plain);
  const double n = 300;
  // 300 patterns: blocks of 256 and 44, (300^2 + 256^2 + 44^2) / 2 values a product.
  EXPECT_EQ(symmetric_product_values(300), (300.0 * 300 + 256.0 * 256 + 44.0 * 44) / 2);
  // The diagonal, a column per pivot, the products, and the candidates'
  // own values: (c + 1) c / 2 for a round of c candidates, each round at
  // most pcg_pivot_block of them.
  const double candidates_values = f.kernel_evaluations - (n + f.info.rank * n) -
                                   (f.info.iterations + 1) * symmetric_product_values(300);
  EXPECT_GE(f.info.candidates, f.info.rank);
  EXPECT_GE(candidates_values, f.info.candidates);
  EXPECT_LE(candidates_values, f.info.candidates * (pcg_pivot_block + 1) / 2);
}

// ---------------------------------------------------------------------------
// Stops, warnings, interrupts and the description.

TEST(PcgStops, IterationLimitAndIndefinite) {
  PcgFixture f = pcg_sinc_fixture(60, 2);
  f.ridge = 1e-6;
  f.tol = 1e-14;
  f.cache_budget = 0;
  f.run(false, 3.0);
  EXPECT_EQ(f.info.stop, PcgStop::at_iteration_limit);
  EXPECT_EQ(f.info.iterations, 3.0);
  EXPECT_TRUE(std::isfinite(f.bias));

  // A pattern that is not finite: every product is NaN.
  PcgFixture g = pcg_sinc_fixture(20, 2);
  g.X[5] = NAN;
  g.run();
  EXPECT_EQ(g.info.stop, PcgStop::not_positive_definite);
  EXPECT_EQ(g.info.iterations, 1.0);
}

TEST(PcgStops, WarningsThroughTheFrontDoor) {
  PcgFixture f = pcg_sinc_fixture(60, 2);
  f.ridge = 1e-6;
  f.tol = 1e-14;
  const TrainingProblem p = f.problem();
  f.alpha.assign(60, 0.0);
  TrainingOutcome outcome = run_training_in_buffer(pcg_trainer, p, 0.0, f.results(), 2.0);
  EXPECT_EQ(outcome.stop, TrainingStop::at_iteration_limit);
  EXPECT_STREQ(outcome.warning.reason, "iterationLimit");
  EXPECT_STREQ(outcome.warning.message.text,
               "stopped after 2 iterations without reaching tol; the results are those of the last iteration.");

  // A whole run through the door: the same bits as the solver called alone.
  PcgFixture g = pcg_sinc_fixture(80, 3);
  g.run();
  std::vector<double> alpha(80);
  double bias, evaluations, primal, dual;
  outcome = run_training_in_buffer(pcg_trainer, g.problem(), g.cache_budget,
                                   {alpha.data(), &bias, &evaluations, &primal, &dual});
  EXPECT_EQ(outcome.stop, TrainingStop::at_tol);
  EXPECT_FALSE(outcome.warning.any());
  EXPECT_EQ(outcome.iterations, g.info.iterations);
  EXPECT_TRUE(same_bits(alpha, g.alpha));
  EXPECT_TRUE(same_bits(bias, g.bias));
  EXPECT_TRUE(same_bits(dual, g.dual_objective));
}

TEST(PcgStops, TheOtherTrainersChecks) {
  EXPECT_STREQ(pcg_trainer.name, "pcg_fit");
  EXPECT_EQ(pcg_trainer.min_patterns, 1);
  EXPECT_TRUE(pcg_trainer.tol_may_be_zero);
  EXPECT_TRUE(check_training_settings(pcg_trainer.tol_may_be_zero, 0.5, 0.1, 0.0, 1e6).empty());
  EXPECT_FALSE(check_training_settings(pcg_trainer.tol_may_be_zero, 0.5, 0.1, -1.0, 1e6).empty());
  EXPECT_FALSE(check_training_settings(pcg_trainer.tol_may_be_zero, -0.5, 0.1, 1e-3, 1e6).empty());
  EXPECT_FALSE(check_training_settings(pcg_trainer.tol_may_be_zero, 0.5, NAN, 1e-3, 1e6).empty());
  EXPECT_FALSE(check_training_settings(pcg_trainer.tol_may_be_zero, 0.5, 0.1, 1e-3, NAN).empty());
}

// Monitors: one that never stops the run changes no bit; one that stops it
// at a poll between iterations, inside a product or in the set-up ends it
// there.
struct StopAt {
  int polls = 0;
  int stop_at;
  std::int64_t last_iterations = -1;
  int setup_polls = 0;  // those with no iteration done: the set-up's, between its rounds
};

bool stop_at_poll(void* context, const RunProgress& progress) {
  auto* s = static_cast<StopAt*>(context);
  s->last_iterations = progress.iterations;
  if (progress.iterations == 0) ++s->setup_polls;
  return ++s->polls == s->stop_at;
}

TEST(PcgMonitor, QuietChangesNothingAndStopsEndTheRun) {
  PcgFixture reference = pcg_sinc_fixture(200, 3);
  reference.ridge = 1e-4;
  reference.cache_budget = 8.0 * 200 * 140;  // rounds of 64, 64 and 12 candidates at most
  reference.run();
  ASSERT_EQ(reference.info.stop, PcgStop::at_tol);
  ASSERT_GT(reference.info.iterations, 4.0);

  StopAt never{0, -1};
  RunMonitor quiet{stop_at_poll, &never, 1, 5000};
  PcgFixture f = reference;
  f.monitor = &quiet;
  f.threads = 3;
  f.run();
  expect_same_run(f, reference);
  EXPECT_GT(never.polls, 0);

  // Between iterations only: the set-up's polls (before every round but the
  // first), then one per iteration; the third of those stops the run after
  // iteration 3.
  StopAt counted{0, -1};
  RunMonitor between{stop_at_poll, &counted, 1, 0};
  PcgFixture g = reference;
  g.monitor = &between;
  g.run();
  expect_same_run(g, reference);
  const int setup = counted.setup_polls;
  ASSERT_GE(setup, 2);
  StopAt third{0, setup + 3};
  between.context = &third;
  g.run();
  EXPECT_EQ(g.info.stop, PcgStop::interrupted);
  EXPECT_EQ(g.info.iterations, 3.0);

  // Inside the set-up.
  StopAt second{0, 2};
  between.context = &second;
  g.run();
  EXPECT_EQ(g.info.stop, PcgStop::interrupted);
  EXPECT_EQ(g.info.iterations, 0.0);
  EXPECT_EQ(g.bias, 0.0);

  // Inside a product (200 rows of 200 values between polls: every block of
  // 64 rows of worker 0 polls): the iteration is not counted.
  StopAt inside{0, setup + 1};
  RunMonitor rows{stop_at_poll, &inside, 1000, 1};
  g.monitor = &rows;
  g.threads = 1;
  g.run();
  EXPECT_EQ(g.info.stop, PcgStop::interrupted);
  EXPECT_EQ(g.info.iterations, 0.0);
  EXPECT_EQ(inside.last_iterations, 0);
}

}  // namespace
}  // namespace kt
