#include "trainers/pcg_fit/nystrom_preconditioner.h"

#include <cmath>

#include "core/factor/nystrom_simd.h"
#include "core/kernel/kernel_simd.h"
#include "core/problem/training_problem.h"
#include "trainers/pcg_fit/counter_generator.h"

namespace kt {

namespace {

inline std::int64_t at(std::int32_t row, std::int32_t stride, std::int32_t column) {
  return static_cast<std::int64_t>(row) * stride + column;
}

double ascending_sum(const double* v, std::int32_t n) {
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) sum = sum + v[i];
  return sum;
}

constexpr std::int32_t kB = pcg_pivot_block;
static_assert(kB % nystrom_group_multiple == 0, "a round's pivots pack into whole groups");
constexpr std::int32_t kRows = 96;  // rows of a chunk of the round's columns
constexpr int kGramLinks = 8;       // the fewest chunks of F'F along the chain of processes

// A round's arrays, carved from NystromFactor::round and drawn.
struct Round {
  std::int32_t l = 0;                  // the rank before the round
  std::int32_t count = 0;              // candidates drawn
  std::int32_t taken = 0;              // pivots taken
  std::int32_t group = 1;              // pivots side by side in old_part (nystrom_simd.h)
  std::int32_t* candidate = nullptr;   // count: the candidates' patterns
  std::int32_t* taken_from = nullptr;  // taken: the candidate of each pivot
  double* old_part = nullptr;          // the pivots' F(s, 0 .. l-1), in groups of `group` pivots
  double* schur = nullptr;             // kB * kB: C(j, j') for j' <= j
  double* fresh = nullptr;             // kB * kB: E(j, q), candidate j's entry for pivot l + q
  double* roots = nullptr;             // taken
  double* drawn_res = nullptr;         // count: res[s] at the draw
  const double* rows[kB] = {};         // count: the candidates' rows of F, l entries each
};

Round round_of(const NystromFactor& f) {
  Round r;
  r.candidate = f.drawn;
  r.taken_from = f.drawn + kB;
  r.old_part = f.round;
  r.schur = r.old_part + static_cast<std::int64_t>(kB) * f.k;
  r.fresh = r.schur + kB * kB;
  r.roots = r.fresh + kB * kB;
  r.drawn_res = r.roots + kB;
  return r;
}

// The running sums of res into `sums` (the ascending sum), the index of the
// last res[i] > 0 into *last_positive (-1 if none).
void running_sums(const double* res, std::int32_t n, double* sums, std::int32_t* last_positive) {
  double running = 0.0;
  *last_positive = -1;
  for (std::int32_t i = 0; i < n; ++i) {
    running = running + res[i];
    sums[i] = running;
    if (res[i] > 0.0) *last_positive = i;
  }
}

// The pivot for the draw u in [0, total): the first i whose running sum
// exceeds u (the sums do not decrease), or the last i with res[i] > 0 when
// rounding leaves none.
std::int32_t draw_pivot(const double* sums, std::int32_t n, std::int32_t last_positive, double u) {
  std::int32_t lo = 0;
  std::int32_t hi = n;
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (sums[mid] > u)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo < n ? lo : last_positive;
}

// Row i of F, i among the rows held.
inline double* factor_row(const NystromFactor& f, std::int32_t i) {
  return f.factor + at(i - f.held.begin, f.k, 0);
}

// C(j, j') = K(s_j, s_j') - F(s_j, 0)F(s_j', 0) - .. - F(s_j, l-1)F(s_j', l-1)
// for j' <= j, in the order of the rows' entries (the row's factor first).
void candidate_schur(const KernelData& data, Round& r) {
  for (std::int32_t j = 0; j < r.count; ++j) {
    const double* fj = r.rows[j];
    for (std::int32_t jj = 0; jj <= j; ++jj) {
      const double* fjj = r.rows[jj];
      double c = gaussian_kernel(data, r.candidate[j], r.candidate[jj]);
      for (std::int32_t m = 0; m < r.l; ++m) c = c - fj[m] * fjj[m];
      r.schur[j * kB + jj] = c;
    }
  }
}

// The candidates in turn: candidate j's entries for the pivots taken so
// far in this round, E(j, q) = (C(j, j_q) - E(j, 0)E(j_q, 0) - .. -
// E(j, q-1)E(j_q, q-1)) / root_q, then its d = C(j, j) - E(j, 0)^2 - ..,
// and the choice of nystrom_preconditioner.h.  j_q < j, so C(j, j_q) is in
// the lower triangle.
void choose_pivots(std::uint64_t first_draw, Round& r) {
  r.taken = 0;
  for (std::int32_t j = 0; j < r.count; ++j) {
    const std::int32_t s = r.candidate[j];
    bool repeated = false;
    for (std::int32_t q = 0; q < r.taken; ++q)
      repeated = repeated || r.candidate[r.taken_from[q]] == s;
    if (repeated) continue;
    double* ej = r.fresh + j * kB;
    for (std::int32_t q = 0; q < r.taken; ++q) {
      const std::int32_t jq = r.taken_from[q];
      const double* eq = r.fresh + jq * kB;
      double g = r.schur[j * kB + jq];
      for (std::int32_t p = 0; p < q; ++p) g = g - ej[p] * eq[p];
      ej[q] = g / r.roots[q];
    }
    double d = r.schur[j * kB + j];
    for (std::int32_t q = 0; q < r.taken; ++q) d = d - ej[q] * ej[q];
    const double keep = counter_uniform(pcg_pivot_seed, 2 * (first_draw + j) + 1);
    if (!(d > 0.0) || !(keep * r.drawn_res[j] < d)) continue;
    const double root = std::sqrt(d);
    ej[r.taken] = d / root;
    r.roots[r.taken] = root;
    r.taken_from[r.taken] = j;
    ++r.taken;
  }
}

// The taken pivots' entries F(s_q, m), m < l, in groups of G = r.group
// pivots: old_part[(q / G) * l * G + m * G + q % G], the last group padded
// with zeros.  G divides kB, so the groups fill at most kB * l doubles.
void gather_old_part(Round& r) {
  const std::int32_t width = r.group;
  const std::int32_t groups = (r.taken + width - 1) / width;
  for (std::int32_t g = 0; g < groups; ++g) {
    double* out = r.old_part + static_cast<std::int64_t>(g) * r.l * width;
    for (std::int32_t q = 0; q < width; ++q) {
      const std::int32_t p = g * width + q;
      const double* fs = p < r.taken ? r.rows[r.taken_from[p]] : nullptr;
      for (std::int32_t m = 0; m < r.l; ++m) out[m * width + q] = fs != nullptr ? fs[m] : 0.0;
    }
  }
}

// The old part by the plain loop of nystrom_preconditioner.h, entry after
// entry, the pivots' entries read from their rows of F.
void plain_old_part(const NystromFactor& f, const Round& r, std::int32_t i0, std::int32_t rows,
                    double* kb) {
  for (std::int32_t q = 0; q < r.taken; ++q) {
    const double* fs = r.rows[r.taken_from[q]];
    for (std::int32_t a = 0; a < rows; ++a) {
      const double* fi = factor_row(f, i0 + a);
      double c = kb[q * rows + a];
      for (std::int32_t m = 0; m < r.l; ++m) c = c - fi[m] * fs[m];
      kb[q * rows + a] = c;
    }
  }
}

// Rows [begin, end) of a round: F(i, l + q) for its pivots q = 0 .. taken-1
// and res[i] after each, by chunks of kRows rows whose columns of K lie at
// block[i0 * kB + q * rows + a] = K(i0 + a, s_q).  The old part of each
// entry (the subtractions m < l) by the vector code of the data's target,
// or the plain loop; then the round's own part, q ascending, row after row.
void round_rows(const KernelData& data, NystromFactor& f, const Round& r, std::int32_t begin,
                std::int32_t end, bool plain) {
  const std::int32_t k = f.k;
  const std::int32_t l = r.l;
  for (std::int32_t i0 = begin; i0 < end; i0 += kRows) {
    const std::int32_t rows = end - i0 < kRows ? end - i0 : kRows;
    double* kb = f.block + static_cast<std::int64_t>(i0 - f.held.begin) * kB;
    for (std::int32_t q = 0; q < r.taken; ++q)
      kernel_row(data, r.candidate[r.taken_from[q]], i0, rows, kb + q * rows);
    if (plain)
      plain_old_part(f, r, i0, rows, kb);
    else if (l > 0)
      nystrom_old_part(factor_row(f, i0), k, rows, l, r.old_part, r.taken, kb, data.simd_target);
    for (std::int32_t a = 0; a < rows; ++a) {
      double* fi = factor_row(f, i0 + a);
      double res = f.residual[i0 + a];
      for (std::int32_t q = 0; q < r.taken; ++q) {
        const double* eq = r.fresh + r.taken_from[q] * kB;
        double g = kb[q * rows + a];
        for (std::int32_t p = 0; p < q; ++p) g = g - fi[l + p] * eq[p];
        const double v = g / r.roots[q];
        fi[l + q] = v;
        const double next = res - v * v;
        res = next < 0.0 ? 0.0 : next;
      }
      f.residual[i0 + a] = res;
    }
  }
}

// G(a, b) = G(a, b) + F(i, a) F(i, b), b <= a, for a in [a_begin, a_end)
// and the rows i held, from +0.0 when `from_zero`; the rows i in chunks of
// kGramChunk so that their entries stay in cache, each chunk's terms added
// by the vector code of `target`, or by the plain loop; each entry's terms
// still come in ascending i.
constexpr std::int32_t kGramChunk = 32;

void gram_rows(NystromFactor& f, std::int32_t a_begin, std::int32_t a_end, bool plain,
               std::int32_t target, bool from_zero) {
  const std::int32_t k = f.k;
  if (from_zero)
    for (std::int32_t a = a_begin; a < a_end; ++a)
      for (std::int32_t b = 0; b <= a; ++b) f.small[at(a, k, b)] = 0.0;
  // Rows counted from the first held, as F lies.
  const std::int32_t rows = f.held.end - f.held.begin;
  for (std::int32_t i0 = 0; i0 < rows; i0 += kGramChunk) {
    const std::int32_t i1 = rows - i0 < kGramChunk ? rows : i0 + kGramChunk;
    if (!plain) {
      nystrom_gram_rows(f.factor, k, i0, i1, a_begin, a_end, f.small, target);
      continue;
    }
    for (std::int32_t a = a_begin; a < a_end; ++a) {
      double* g = f.small + at(a, k, 0);
      for (std::int32_t b = 0; b <= a; ++b) {
        double c = g[b];
        for (std::int32_t i = i0; i < i1; ++i)
          c = c + f.factor[at(i, k, a)] * f.factor[at(i, k, b)];
        g[b] = c;
      }
    }
  }
}

// Part w of the rows [a0, a1) of a lower triangle, in `parts` parts of
// equal work (a row a costs a + 1, about a^2 / 2 up to a), by the square
// root.  A part holds at most its share of the entries and 3 a1 more.
IndexRange triangle_share(int part, int parts, std::int32_t a0, std::int32_t a1) {
  const double lo = static_cast<double>(a0) * a0;
  const double hi = static_cast<double>(a1) * a1;
  auto edge = [&](int w) {
    if (w >= parts) return a1;
    const auto v = static_cast<std::int32_t>(std::sqrt(lo + (hi - lo) * w / parts));
    return v < a0 ? a0 : v < a1 ? v : a1;
  };
  return {edge(part), edge(part + 1)};
}

// L L' = M = mu I + G in place (the lower triangle of `small`), in panels
// of kPanel columns: the team subtracts the earlier columns' terms from its
// share of the rows at and below the panel (m ascending), worker 0 then
// factors the panel's diagonal block, and the team finishes its rows of the
// panel, column after column.  Every entry receives its subtractions in
// ascending m, as the plain loop of nystrom_preconditioner.h.  Returns the
// columns factored: all of them, or the index of a pivot not above 0.
constexpr std::int32_t kPanel = 64;

// Entries j .. j + kChains - 1 of row li of L receive the terms of the
// columns m < j0, c = c - L(i, m) L(j, m) in ascending m, each entry its own
// chain; the chains go side by side so that their subtractions overlap
// (one chain alone waits on each subtraction's latency).
constexpr std::int32_t kChains = 8;

void subtract_earlier_terms(const double* L, std::int32_t k, double* li, std::int32_t j,
                            std::int32_t j0) {
  const double* lj[kChains];
  double c[kChains];
  for (std::int32_t q = 0; q < kChains; ++q) {
    lj[q] = L + at(j + q, k, 0);
    c[q] = li[j + q];
  }
  for (std::int32_t m = 0; m < j0; ++m) {
    const double x = li[m];
    for (std::int32_t q = 0; q < kChains; ++q) c[q] = c[q] - x * lj[q][m];
  }
  for (std::int32_t q = 0; q < kChains; ++q) li[j + q] = c[q];
}

std::int32_t factor_small(NystromFactor& f, Team& team, bool plain) {
  const std::int32_t k = f.k;
  const std::int32_t rank = f.rank;
  double* L = f.small;
  for (std::int32_t a = 0; a < rank; ++a) L[at(a, k, a)] = f.mu + L[at(a, k, a)];
  std::int32_t failed = -1;
  auto task = [&](int worker) {
    for (std::int32_t j0 = 0; j0 < rank; j0 += kPanel) {
      const std::int32_t j1 = rank - j0 < kPanel ? rank : j0 + kPanel;
      // The earlier columns' terms of rows j0 .. rank-1, panel columns.
      const IndexRange share = team_range(worker, team.size, rank - j0);
      for (std::int32_t i = j0 + share.begin; i < j0 + share.end; ++i) {
        double* li = L + at(i, k, 0);
        const std::int32_t jend = i + 1 < j1 ? i + 1 : j1;
        std::int32_t j = j0;
        if (!plain)
          for (; j + kChains <= jend; j += kChains) subtract_earlier_terms(L, k, li, j, j0);
        for (; j < jend; ++j) {
          const double* lj = L + at(j, k, 0);
          double c = li[j];
          for (std::int32_t m = 0; m < j0; ++m) c = c - li[m] * lj[m];
          li[j] = c;
        }
      }
      team_barrier(team);
      if (worker == 0) {
        for (std::int32_t j = j0; j < j1 && failed < 0; ++j) {
          double* lj = L + at(j, k, 0);
          double c = lj[j];
          for (std::int32_t m = j0; m < j; ++m) c = c - lj[m] * lj[m];
          if (!(c > 0.0)) {
            failed = j;
            break;
          }
          lj[j] = std::sqrt(c);
          for (std::int32_t i = j + 1; i < j1; ++i) {
            double* li = L + at(i, k, 0);
            double e = li[j];
            for (std::int32_t m = j0; m < j; ++m) e = e - li[m] * lj[m];
            li[j] = e / lj[j];
          }
        }
      }
      team_barrier(team);
      if (failed >= 0) return;
      const IndexRange below = team_range(worker, team.size, rank - j1);
      for (std::int32_t i = j1 + below.begin; i < j1 + below.end; ++i) {
        double* li = L + at(i, k, 0);
        for (std::int32_t j = j0; j < j1; ++j) {
          const double* lj = L + at(j, k, 0);
          double c = li[j];
          for (std::int32_t m = j0; m < j; ++m) c = c - li[m] * lj[m];
          li[j] = c / lj[j];
        }
      }
      team_barrier(team);
    }
  };
  team_run(team, task);
  return failed >= 0 ? failed : rank;
}

}  // namespace

double pcg_shift(double ridge, double residual_trace, std::int32_t n) {
  if (ridge > 0.0) return ridge;
  const double tail = residual_trace / static_cast<double>(n);
  return tail > 0.0 && std::isfinite(tail) ? tail : 1.0;
}

std::int32_t pcg_rank_ceiling(std::int32_t n) {
  const double grown = std::floor(20.0 * std::sqrt(static_cast<double>(n > 0 ? n : 0)));
  return grown > 2000.0 ? static_cast<std::int32_t>(grown) : 2000;
}

std::int32_t pcg_rank(std::int32_t n, double cache_budget) {
  if (n <= 0) return 0;
  double k = std::floor(cache_budget / (8.0 * static_cast<double>(n)));
  if (!(k > 0.0)) return 0;
  const double ceiling = pcg_rank_ceiling(n);
  if (k > ceiling) k = ceiling;
  if (k > n) k = n;
  return static_cast<std::int32_t>(k);
}

namespace {

// The round's new columns and res one vector at a time through f.column
// (free until the next round's running sums), for blocks too large for one
// allgather.
void gather_round_by_columns(NystromFactor& f, const Round& r, const ProcessSpan& span) {
  const std::int32_t n = f.n;
  const IndexRange own = team_range(span.rank, span.ranks, n);
  for (std::int32_t q = 0; q < r.taken; ++q) {
    const std::int32_t c = r.l + q;
    for (std::int32_t i = own.begin; i < own.end; ++i) f.column[i] = f.factor[at(i, f.k, c)];
    span.allgather_blocks(span.context, f.column, n);
    for (std::int32_t i = 0; i < n; ++i) f.factor[at(i, f.k, c)] = f.column[i];
  }
  span.allgather_blocks(span.context, f.residual, n);
}

// After a round across processes: the round's new columns of F, l ..
// l + taken - 1, and res, each process's rows to every process in one
// allgather of records of the largest block's rows, taken + 1 doubles a
// row (the row's new entries, then its res).
void gather_round(NystromFactor& f, const Round& r, const ProcessSpan& span) {
  const std::int32_t k = f.k;
  const std::int32_t width = r.taken + 1;
  const std::int64_t record =
      static_cast<std::int64_t>(nystrom_largest_block(f.n, span.ranks)) * width;
  if (record * 8 > 0x7fffffff) {
    // Too large for one allgather's count: a column at a time, then res.
    gather_round_by_columns(f, r, span);
    return;
  }
  double* mine = f.exchange;
  double* all = f.exchange + record;
  const IndexRange own = team_range(span.rank, span.ranks, f.n);
  for (std::int32_t i = own.begin; i < own.end; ++i) {
    double* row = mine + static_cast<std::int64_t>(i - own.begin) * width;
    for (std::int32_t q = 0; q < r.taken; ++q) row[q] = f.factor[at(i, k, r.l + q)];
    row[r.taken] = f.residual[i];
  }
  span.allgather(span.context, mine, all, static_cast<std::int32_t>(record * 8));
  for (std::int32_t p = 0; p < span.ranks; ++p) {
    if (p == span.rank) continue;
    const IndexRange theirs = team_range(p, span.ranks, f.n);
    for (std::int32_t i = theirs.begin; i < theirs.end; ++i) {
      const double* row = all + p * record + static_cast<std::int64_t>(i - theirs.begin) * width;
      for (std::int32_t q = 0; q < r.taken; ++q) f.factor[at(i, k, r.l + q)] = row[q];
      f.residual[i] = row[r.taken];
    }
  }
}

}  // namespace

std::int32_t nystrom_largest_block(std::int32_t n, std::int32_t ranks) {
  std::int32_t largest = 0;
  for (std::int32_t r = 0; r < ranks; ++r) {
    const IndexRange block = team_range(r, ranks, n);
    if (block.end - block.begin > largest) largest = block.end - block.begin;
  }
  return largest;
}

bool nystrom_rows_split(const ProcessSpan* span) {
  return span != nullptr && span->ranks > 1 && span->send_next != nullptr &&
         span->receive_previous != nullptr && span->broadcast_last != nullptr &&
         span->allgather_counts != nullptr;
}

IndexRange nystrom_held_rows(std::int32_t n, const ProcessSpan* span) {
  return nystrom_rows_split(span) ? team_range(span->rank, span->ranks, n) : IndexRange{0, n};
}

std::int64_t nystrom_exchange_doubles(std::int32_t n, std::int32_t k, const ProcessSpan* span) {
  if (span == nullptr || span->ranks <= 1) return 0;
  const std::int64_t ranks = span->ranks;
  if (nystrom_rows_split(span)) {
    // The candidates' rows, or the largest chunk of F'F (chained_gram, at
    // least kGramLinks chunks).
    const std::int64_t kk = k;
    const std::int64_t rows = pcg_pivot_block * kk;
    const std::int64_t gram = kk * (kk + 1) / 2 / kGramLinks + 3 * (kk + 1);
    return rows > gram ? rows : gram;
  }
  return (ranks + 1) * nystrom_largest_block(n, span->ranks) * (pcg_pivot_block + 1);
}

namespace {

// The process whose block of rows holds row i.
std::int32_t row_owner(std::int32_t i, std::int32_t n, const ProcessSpan& span) {
  for (std::int32_t p = 0; p + 1 < span.ranks; ++p)
    if (i < team_range(p, span.ranks, n).end) return p;
  return span.ranks - 1;
}

// r.rows: the candidates' rows of F.  Held whole, they are F's own.  Split
// by rows, the rows (their first l entries) lie in the exchange in the
// candidates' ascending pattern order, so that each process's lie
// together; each process fills its own, and one allgather_counts brings
// every process's.
void find_candidate_rows(NystromFactor& f, Round& r) {
  if (f.span == nullptr) {
    for (std::int32_t j = 0; j < r.count; ++j) r.rows[j] = factor_row(f, r.candidate[j]);
    return;
  }
  const ProcessSpan& span = *f.span;
  std::int32_t* counts = f.layout;
  std::int32_t* offsets = f.layout + span.ranks;
  for (std::int32_t p = 0; p < span.ranks; ++p) counts[p] = 0;
  for (std::int32_t j = 0; j < r.count; ++j) counts[row_owner(r.candidate[j], f.n, span)] += r.l;
  std::int32_t offset = 0;
  for (std::int32_t p = 0; p < span.ranks; ++p) {
    offsets[p] = offset;
    offset += counts[p];
  }
  for (std::int32_t j = 0; j < r.count; ++j) {
    // Candidate j's place in the ascending order, ties by j.
    const std::int32_t s = r.candidate[j];
    std::int32_t place = 0;
    for (std::int32_t i = 0; i < r.count; ++i)
      place += r.candidate[i] < s || (r.candidate[i] == s && i < j) ? 1 : 0;
    double* row = f.exchange + static_cast<std::int64_t>(place) * r.l;
    r.rows[j] = row;
    if (s < f.held.begin || s >= f.held.end) continue;
    const double* fs = factor_row(f, s);
    for (std::int32_t m = 0; m < r.l; ++m) row[m] = fs[m];
  }
  if (r.l > 0) span.allgather_counts(span.context, f.exchange, counts, offsets);
}

// F'F's rows [a0, a1), lower triangle, packed row after row into `packed`,
// or back from it; returns the doubles.
std::int32_t pack_gram_rows(const NystromFactor& f, std::int32_t a0, std::int32_t a1,
                            double* packed) {
  std::int32_t count = 0;
  for (std::int32_t a = a0; a < a1; ++a)
    for (std::int32_t b = 0; b <= a; ++b) packed[count++] = f.small[at(a, f.k, b)];
  return count;
}

void unpack_gram_rows(NystromFactor& f, std::int32_t a0, std::int32_t a1, const double* packed) {
  std::int32_t count = 0;
  for (std::int32_t a = a0; a < a1; ++a)
    for (std::int32_t b = 0; b <= a; ++b) f.small[at(a, f.k, b)] = packed[count++];
}

std::int32_t gram_entries(std::int32_t a0, std::int32_t a1) {
  return static_cast<std::int32_t>(
      (static_cast<std::int64_t>(a1) * (a1 + 1) - static_cast<std::int64_t>(a0) * (a0 + 1)) / 2);
}

// F'F with F split by rows: each of `links` chunks of rows of F'F, of
// equal work, is begun at +0.0 on process 0, continued over each process's
// rows of F in process order along the chain (its rows of F'F shared by
// the team), and the last process's sums then go to all, chunk after
// chunk.  Each chunk reads the rows of F held once more, so the chunks are
// few: kGramLinks, or one a process on a longer chain, so that the chain
// stays busy (the first chunk reaches the last process after ranks - 1
// chunks' time) while F is read at most about twice.
void chained_gram(NystromFactor& f, Team& team, bool plain, std::int32_t target) {
  const ProcessSpan& span = *f.span;
  const bool first = span.rank == 0;
  const bool last = span.rank + 1 == span.ranks;
  const int links = span.ranks > kGramLinks ? span.ranks : kGramLinks;
  double* packed = f.exchange;
  for (int c = 0; c < links; ++c) {
    const IndexRange chunk = triangle_share(c, links, 0, f.rank);
    if (chunk.begin == chunk.end) continue;
    if (!first) {
      span.receive_previous(span.context, packed, gram_entries(chunk.begin, chunk.end));
      unpack_gram_rows(f, chunk.begin, chunk.end, packed);
    }
    auto task = [&](int worker) {
      const IndexRange share = triangle_share(worker, team.size, chunk.begin, chunk.end);
      gram_rows(f, share.begin, share.end, plain, target, first);
    };
    team_run(team, task);
    if (!last)
      span.send_next(span.context, packed, pack_gram_rows(f, chunk.begin, chunk.end, packed));
  }
  for (int c = 0; c < links; ++c) {
    const IndexRange chunk = triangle_share(c, links, 0, f.rank);
    if (chunk.begin == chunk.end) continue;
    if (last) pack_gram_rows(f, chunk.begin, chunk.end, packed);
    span.broadcast_last(span.context, packed, gram_entries(chunk.begin, chunk.end));
    if (!last) unpack_gram_rows(f, chunk.begin, chunk.end, packed);
  }
}

// build_nystrom_factor, the old parts and F'F by the vector code of the
// data's target, or by the plain loops.
void build_factor(const KernelData& data, double ridge, NystromFactor& f, Team& team,
                  const RunMonitor* monitor, const ProcessSpan* span, bool plain) {
  const std::int32_t n = data.n;
  f.span = nystrom_rows_split(span) ? span : nullptr;
  f.held = nystrom_held_rows(n, span);
  f.rank = 0;
  f.interrupted = false;
  f.kernel_values = 0;
  f.candidates = 0;
  for (std::int32_t i = 0; i < n; ++i) f.residual[i] = gaussian_kernel(data, i, i);
  f.kernel_values += n;
  const double first_total = ascending_sum(f.residual, n);
  double total = first_total;

  // The rounds in one run of the team.  Worker 0 polls, sums, draws and
  // chooses between two barriers; the team then forms its rows' entries.
  Round r = round_of(f);
  r.group = plain ? 1 : nystrom_pivot_group(data.simd_target);
  bool go_on = true;
  const bool split = span != nullptr && span->ranks > 1;
  const IndexRange process_rows = split ? team_range(span->rank, span->ranks, n) : IndexRange{0, n};
  auto rounds_task = [&](int worker) {
    const IndexRange share = team_range(worker, team.size, process_rows.end - process_rows.begin);
    const IndexRange rows{process_rows.begin + share.begin, process_rows.begin + share.end};
    for (;;) {
      if (worker == 0) {
        go_on = false;
        const std::int32_t l = f.rank;
        if (l < f.k && total > pcg_trace_floor * first_total && std::isfinite(total)) {
          const RunProgress progress{0, total, l};
          if (monitor != nullptr && l > 0 && monitor->poll(monitor->context, progress)) {
            f.interrupted = true;
          } else {
            r.l = l;
            r.count = f.k - l < kB ? f.k - l : kB;
            std::int32_t last_positive = -1;
            running_sums(f.residual, n, f.column, &last_positive);
            const auto first_draw = static_cast<std::uint64_t>(f.candidates);
            for (std::int32_t j = 0; j < r.count; ++j) {
              const double u = counter_uniform(pcg_pivot_seed, 2 * (first_draw + j)) * total;
              r.candidate[j] = draw_pivot(f.column, n, last_positive, u);
              r.drawn_res[j] = f.residual[r.candidate[j]];
            }
            find_candidate_rows(f, r);
            candidate_schur(data, r);
            choose_pivots(first_draw, r);
            f.candidates += r.count;
            f.kernel_values += static_cast<std::int64_t>(r.count) * (r.count + 1) / 2;
            if (r.taken > 0) {
              if (!plain) gather_old_part(r);
              go_on = true;
            }
          }
        }
      }
      team_barrier(team);
      if (!go_on) return;
      round_rows(data, f, r, rows.begin, rows.end, plain);
      team_barrier(team);
      if (worker == 0) {
        if (f.span != nullptr)
          span->allgather_blocks(span->context, f.residual, n);
        else if (split)
          gather_round(f, r, *span);
        for (std::int32_t q = 0; q < r.taken; ++q) {
          const std::int32_t s = r.candidate[r.taken_from[q]];
          f.residual[s] = 0.0;
          f.pivots[r.l + q] = s;
        }
        f.rank = r.l + r.taken;
        f.kernel_values += static_cast<std::int64_t>(n) * r.taken;
        total = ascending_sum(f.residual, n);
      }
    }
  };
  team_run(team, rounds_task);
  if (f.interrupted) return;

  f.mu = pcg_shift(ridge, total, n);
  if (f.rank == 0) return;

  if (f.span != nullptr) {
    chained_gram(f, team, plain, data.simd_target);
  } else {
    auto gram_task = [&](int worker) {
      const IndexRange share = triangle_share(worker, team.size, 0, f.rank);
      gram_rows(f, share.begin, share.end, plain, data.simd_target, true);
    };
    team_run(team, gram_task);
  }
  f.rank = factor_small(f, team, plain);
}

}  // namespace

void build_nystrom_factor(const KernelData& data, double ridge, NystromFactor& f, Team& team,
                          const RunMonitor* monitor, const ProcessSpan* span) {
  build_factor(data, ridge, f, team, monitor, span, false);
}

namespace reference {

void build_nystrom_factor(const KernelData& data, double ridge, NystromFactor& f, Team& team,
                          const RunMonitor* monitor, const ProcessSpan* span) {
  build_factor(data, ridge, f, team, monitor, span, true);
}

}  // namespace reference

namespace {

// w = F' v for the columns [cols.begin, cols.end), over the rows held,
// each row of F read once for every side; w[a] in ascending rows, from +0.0
// when `from_zero`.
void project_columns(const NystromFactor& f, int sides, const double* const* v, double* w,
                     IndexRange cols, bool from_zero) {
  const std::int32_t k = f.k;
  if (from_zero)
    for (int r = 0; r < sides; ++r) {
      double* wr = w + static_cast<std::int64_t>(r) * k;
      for (std::int32_t a = cols.begin; a < cols.end; ++a) wr[a] = 0.0;
    }
  for (std::int32_t i = f.held.begin; i < f.held.end; ++i) {
    const double* row = factor_row(f, i);
    for (int r = 0; r < sides; ++r) {
      double* wr = w + static_cast<std::int64_t>(r) * k;
      const double vi = v[r][i];
      for (std::int32_t a = cols.begin; a < cols.end; ++a) wr[a] = wr[a] + row[a] * vi;
    }
  }
}

// L t' = w, then L' t = t', in place in w, in the order of
// nystrom_preconditioner.h.  The back solve goes row after row of L from the
// last: t[m] is final once the rows below it have been subtracted, and row m
// then subtracts L(m, a) t[m] from every t[a], a < m, so that each t[a]
// receives its terms in descending m, as the column-by-column definition
// has them, while L is read along its rows (a column of L lies k doubles
// apart from entry to entry, one cache line each).
void solve_small(const NystromFactor& f, int sides, double* w) {
  const std::int32_t k = f.k;
  const std::int32_t rank = f.rank;
  const double* L = f.small;
  for (int r = 0; r < sides; ++r) {
    double* t = w + static_cast<std::int64_t>(r) * k;
    for (std::int32_t a = 0; a < rank; ++a) {
      const double* la = L + at(a, k, 0);
      double c = t[a];
      for (std::int32_t m = 0; m < a; ++m) c = c - la[m] * t[m];
      t[a] = c / la[a];
    }
  }
  for (std::int32_t m = rank - 1; m >= 0; --m) {
    const double* lm = L + at(m, k, 0);
    for (int r = 0; r < sides; ++r) {
      double* t = w + static_cast<std::int64_t>(r) * k;
      const double tm = t[m] / lm[m];
      t[m] = tm;
      for (std::int32_t a = 0; a < m; ++a) t[a] = t[a] - lm[a] * tm;
    }
  }
}

// z[r][i] = (v[r][i] - F(i, 0)t[0] - .. - F(i, rank-1)t[rank-1]) / mu for
// the rows [rows.begin, rows.end), four rows' chains side by side (each its
// own chain, in ascending a) so that their additions overlap.
void expand_rows(const NystromFactor& f, int sides, const double* const* v, double* const* z,
                 const double* w, IndexRange rows) {
  const std::int32_t k = f.k;
  const std::int32_t rank = f.rank;
  constexpr std::int32_t kRowChains = 4;
  std::int32_t i = rows.begin;
  for (; i + kRowChains <= rows.end; i += kRowChains) {
    const double* row[kRowChains];
    for (std::int32_t q = 0; q < kRowChains; ++q) row[q] = factor_row(f, i + q);
    for (int r = 0; r < sides; ++r) {
      const double* t = w + static_cast<std::int64_t>(r) * k;
      double c[kRowChains];
      for (std::int32_t q = 0; q < kRowChains; ++q) c[q] = v[r][i + q];
      for (std::int32_t a = 0; a < rank; ++a)
        for (std::int32_t q = 0; q < kRowChains; ++q) c[q] = c[q] - row[q][a] * t[a];
      for (std::int32_t q = 0; q < kRowChains; ++q) z[r][i + q] = c[q] / f.mu;
    }
  }
  for (; i < rows.end; ++i) {
    const double* row = factor_row(f, i);
    for (int r = 0; r < sides; ++r) {
      const double* t = w + static_cast<std::int64_t>(r) * k;
      double c = v[r][i];
      for (std::int32_t a = 0; a < rank; ++a) c = c - row[a] * t[a];
      z[r][i] = c / f.mu;
    }
  }
}

// The columns of w that travel along the chain at once.
constexpr std::int32_t kProjectionChunk = 512;

// w = F' v with F split by rows: each chunk of columns begun at +0.0 on
// process 0 and continued over each process's rows in process order along
// the chain (its columns shared by the team); the last process's w then
// goes to all.
void chained_projection(const NystromFactor& f, int sides, const double* const* v, double* w,
                        Team& team) {
  const ProcessSpan& span = *f.span;
  const bool first = span.rank == 0;
  const bool last = span.rank + 1 == span.ranks;
  const std::int32_t k = f.k;
  for (std::int32_t a0 = 0; a0 < f.rank; a0 += kProjectionChunk) {
    const std::int32_t a1 = f.rank - a0 < kProjectionChunk ? f.rank : a0 + kProjectionChunk;
    if (!first)
      for (int r = 0; r < sides; ++r)
        span.receive_previous(span.context, w + static_cast<std::int64_t>(r) * k + a0, a1 - a0);
    auto project = [&](int worker) {
      const IndexRange share = team_range(worker, team.size, a1 - a0);
      project_columns(f, sides, v, w, {a0 + share.begin, a0 + share.end}, first);
    };
    team_run(team, project);
    if (!last)
      for (int r = 0; r < sides; ++r)
        span.send_next(span.context, w + static_cast<std::int64_t>(r) * k + a0, a1 - a0);
  }
  span.broadcast_last(span.context, w, sides * k);
}

}  // namespace

void apply_nystrom_inverse(const NystromFactor& f, int sides, const double* const* v,
                           double* const* z, double* w, Team& team) {
  if (f.rank == 0) {
    for (int r = 0; r < sides; ++r)
      for (std::int32_t i = 0; i < f.n; ++i) z[r][i] = v[r][i] / f.mu;
    return;
  }
  // w = F' v, each worker a range of its columns; the two triangular solves
  // on one thread; z = (v - F t) / mu, each worker a range of the rows held.
  if (f.span != nullptr) {
    chained_projection(f, sides, v, w, team);
  } else {
    auto project = [&](int worker) {
      project_columns(f, sides, v, w, team_range(worker, team.size, f.rank), true);
    };
    team_run(team, project);
  }
  solve_small(f, sides, w);
  const std::int32_t held = f.held.end - f.held.begin;
  auto expand = [&](int worker) {
    const IndexRange share = team_range(worker, team.size, held);
    expand_rows(f, sides, v, z, w, {f.held.begin + share.begin, f.held.begin + share.end});
  };
  team_run(team, expand);
  // Every process's rows of z to every process.
  if (f.span != nullptr)
    for (int r = 0; r < sides; ++r) f.span->allgather_blocks(f.span->context, z[r], f.n);
}

namespace reference {

void apply_nystrom_inverse(const NystromFactor& f, int sides, const double* const* v,
                           double* const* z, double* w) {
  const std::int32_t n = f.n;
  const std::int32_t k = f.k;
  const std::int32_t rank = f.rank;
  const double* L = f.small;
  for (int r = 0; r < sides; ++r) {
    if (rank == 0) {
      for (std::int32_t i = 0; i < n; ++i) z[r][i] = v[r][i] / f.mu;
      continue;
    }
    double* t = w + static_cast<std::int64_t>(r) * k;
    for (std::int32_t a = 0; a < rank; ++a) {
      double c = 0.0;
      for (std::int32_t i = 0; i < n; ++i) c = c + f.factor[at(i, k, a)] * v[r][i];
      t[a] = c;
    }
    for (std::int32_t a = 0; a < rank; ++a) {
      double c = t[a];
      for (std::int32_t m = 0; m < a; ++m) c = c - L[at(a, k, m)] * t[m];
      t[a] = c / L[at(a, k, a)];
    }
    for (std::int32_t a = rank - 1; a >= 0; --a) {
      double c = t[a];
      for (std::int32_t m = rank - 1; m > a; --m) c = c - L[at(m, k, a)] * t[m];
      t[a] = c / L[at(a, k, a)];
    }
    for (std::int32_t i = 0; i < n; ++i) {
      double c = v[r][i];
      for (std::int32_t a = 0; a < rank; ++a) c = c - f.factor[at(i, k, a)] * t[a];
      z[r][i] = c / f.mu;
    }
  }
}

}  // namespace reference

}  // namespace kt
