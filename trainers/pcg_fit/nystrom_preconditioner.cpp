#include "trainers/pcg_fit/nystrom_preconditioner.h"

#include <cmath>

#include "core/kernel/kernel_simd.h"
#include "trainers/pcg_fit/counter_generator.h"

namespace kt {

namespace {

inline std::int64_t at(std::int32_t row, std::int32_t stride, std::int32_t column) {
  return static_cast<std::int64_t>(row) * stride + column;
}

// Rows [begin, end) of pivot l's step: the pivot's column of K, then
// g[i] with its subtractions in ascending order, F(i, l) and res[i].  Eight
// rows at a time, for eight independent chains of subtractions.
void pivot_rows(const KernelData& data, NystromFactor& f, std::int32_t l, std::int32_t s,
                std::int32_t begin, std::int32_t end) {
  if (begin >= end) return;
  kernel_row(data, s, begin, end - begin, f.column + begin);
  const std::int32_t k = f.k;
  const double* fs = f.factor + at(s, k, 0);
  constexpr std::int32_t group = 8;
  for (std::int32_t i0 = begin; i0 < end; i0 += group) {
    const std::int32_t count = end - i0 < group ? end - i0 : group;
    double c[group];
    const double* rows[group];
    for (std::int32_t r = 0; r < count; ++r) {
      c[r] = f.column[i0 + r];
      rows[r] = f.factor + at(i0 + r, k, 0);
    }
    if (count == group) {
      for (std::int32_t m = 0; m < l; ++m)
        for (std::int32_t r = 0; r < group; ++r) c[r] = c[r] - rows[r][m] * fs[m];
    } else {
      for (std::int32_t r = 0; r < count; ++r)
        for (std::int32_t m = 0; m < l; ++m) c[r] = c[r] - rows[r][m] * fs[m];
    }
    for (std::int32_t r = 0; r < count; ++r) f.column[i0 + r] = c[r];
  }
}

// F(i, l) = g[i] / root and the residual diagonal, rows [begin, end).
void scale_rows(NystromFactor& f, std::int32_t l, double root, std::int32_t begin,
                std::int32_t end) {
  for (std::int32_t i = begin; i < end; ++i) {
    const double v = f.column[i] / root;
    f.factor[at(i, f.k, l)] = v;
    const double r = f.residual[i] - v * v;
    f.residual[i] = r < 0.0 ? 0.0 : r;
  }
}

double ascending_sum(const double* v, std::int32_t n) {
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) sum = sum + v[i];
  return sum;
}

// The pivot for the draw u in [0, total): the first i whose running sum
// exceeds u, or the last i with res[i] > 0 when rounding leaves none.
std::int32_t draw_pivot(const double* res, std::int32_t n, double u) {
  double running = 0.0;
  std::int32_t last_positive = -1;
  for (std::int32_t i = 0; i < n; ++i) {
    running = running + res[i];
    if (res[i] > 0.0) last_positive = i;
    if (running > u) return i;
  }
  return last_positive;
}

// G(a, b) = sum_i F(i, a) F(i, b), b <= a, for a in [a_begin, a_end), the
// rows i in chunks of 64 so that G's rows stay in cache; each entry's terms
// still come in ascending i.
void gram_rows(NystromFactor& f, std::int32_t a_begin, std::int32_t a_end) {
  const std::int32_t k = f.k;
  for (std::int32_t a = a_begin; a < a_end; ++a)
    for (std::int32_t b = 0; b <= a; ++b) f.small[at(a, k, b)] = 0.0;
  constexpr std::int32_t chunk = 64;
  for (std::int32_t i0 = 0; i0 < f.n; i0 += chunk) {
    const std::int32_t i1 = f.n - i0 < chunk ? f.n : i0 + chunk;
    for (std::int32_t a = a_begin; a < a_end; ++a) {
      double* g = f.small + at(a, k, 0);
      for (std::int32_t i = i0; i < i1; ++i) {
        const double* row = f.factor + at(i, k, 0);
        const double fa = row[a];
        for (std::int32_t b = 0; b <= a; ++b) g[b] = g[b] + fa * row[b];
      }
    }
  }
}

// Worker w's share of the rows of a triangle of `rank` rows: equal work
// (a row a costs a + 1), by the square root.
IndexRange triangle_share(int worker, int workers, std::int32_t rank) {
  auto edge = [&](int w) {
    if (w >= workers) return rank;
    const double e = static_cast<double>(rank) * std::sqrt(static_cast<double>(w) / workers);
    const auto v = static_cast<std::int32_t>(e);
    return v < rank ? v : rank;
  };
  return {edge(worker), edge(worker + 1)};
}

// L L' = M = mu I + G in place (the lower triangle of `small`), in panels
// of kPanel columns: the team subtracts the earlier columns' terms from its
// share of the rows at and below the panel (m ascending), worker 0 then
// factors the panel's diagonal block, and the team finishes its rows of the
// panel, column after column.  Every entry receives its subtractions in
// ascending m, as the plain loop of nystrom_preconditioner.h.  Returns the
// columns factored: all of them, or the index of a pivot not above 0.
constexpr std::int32_t kPanel = 64;

std::int32_t factor_small(NystromFactor& f, Team& team) {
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
        for (std::int32_t j = j0; j < jend; ++j) {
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

std::int32_t pcg_rank(std::int32_t n, double cache_budget) {
  if (n <= 0) return 0;
  double k = std::floor(cache_budget / (8.0 * static_cast<double>(n)));
  if (!(k > 0.0)) return 0;
  if (k > pcg_rank_ceiling) k = pcg_rank_ceiling;
  if (k > n) k = n;
  return static_cast<std::int32_t>(k);
}

void build_nystrom_factor(const KernelData& data, double ridge, NystromFactor& f, Team& team,
                          const RunMonitor* monitor) {
  const std::int32_t n = data.n;
  f.rank = 0;
  f.interrupted = false;
  f.kernel_values = 0;
  for (std::int32_t i = 0; i < n; ++i) f.residual[i] = gaussian_kernel(data, i, i);
  f.kernel_values += n;
  const double first_total = ascending_sum(f.residual, n);
  double total = first_total;

  // The pivots in one run of the team.  Worker 0 polls, sums and draws
  // between two barriers; every worker then forms g[s] itself, by the very
  // operations of its owner's row (kernel_row's values are gaussian_kernel's),
  // and computes its rows of the column.
  std::int32_t s = -1;
  auto pivots_task = [&](int worker) {
    const IndexRange rows = team_range(worker, team.size, n);
    for (std::int32_t l = 0; l < f.k; ++l) {
      if (worker == 0) {
        s = -1;
        if (total > pcg_trace_floor * first_total && std::isfinite(total)) {
          const RunProgress progress{0, total, l};
          if (monitor != nullptr && l > 0 && monitor->poll(monitor->context, progress)) {
            f.interrupted = true;
          } else {
            const double u = counter_uniform(pcg_pivot_seed, static_cast<std::uint64_t>(l)) * total;
            s = draw_pivot(f.residual, n, u);
          }
        }
      }
      team_barrier(team);
      if (s < 0) return;
      double pivot = gaussian_kernel(data, s, s);
      const double* fs = f.factor + at(s, f.k, 0);
      for (std::int32_t m = 0; m < l; ++m) pivot = pivot - fs[m] * fs[m];
      if (!(pivot > 0.0)) return;
      const double root = std::sqrt(pivot);
      pivot_rows(data, f, l, s, rows.begin, rows.end);
      scale_rows(f, l, root, rows.begin, rows.end);
      team_barrier(team);
      if (worker == 0) {
        f.residual[s] = 0.0;
        f.pivots[l] = s;
        f.rank = l + 1;
        f.kernel_values += n;
        total = ascending_sum(f.residual, n);
      }
    }
  };
  team_run(team, pivots_task);
  if (f.interrupted) return;

  f.mu = pcg_shift(ridge, total, n);
  if (f.rank == 0) return;

  auto gram_task = [&](int worker) {
    const IndexRange share = triangle_share(worker, team.size, f.rank);
    gram_rows(f, share.begin, share.end);
  };
  team_run(team, gram_task);
  f.rank = factor_small(f, team);
}

void apply_nystrom_inverse(const NystromFactor& f, int sides, const double* const* v,
                           double* const* z, double* w, Team& team) {
  const std::int32_t n = f.n;
  const std::int32_t k = f.k;
  const std::int32_t rank = f.rank;
  const double* L = f.small;
  if (rank == 0) {
    for (int r = 0; r < sides; ++r)
      for (std::int32_t i = 0; i < n; ++i) z[r][i] = v[r][i] / f.mu;
    return;
  }
  // w = F' v, each worker a range of its columns over every row, each row
  // of F read once for every side.
  auto project = [&](int worker) {
    const IndexRange cols = team_range(worker, team.size, rank);
    for (int r = 0; r < sides; ++r) {
      double* wr = w + static_cast<std::int64_t>(r) * k;
      for (std::int32_t a = cols.begin; a < cols.end; ++a) wr[a] = 0.0;
    }
    for (std::int32_t i = 0; i < n; ++i) {
      const double* row = f.factor + at(i, k, 0);
      for (int r = 0; r < sides; ++r) {
        double* wr = w + static_cast<std::int64_t>(r) * k;
        const double vi = v[r][i];
        for (std::int32_t a = cols.begin; a < cols.end; ++a) wr[a] = wr[a] + row[a] * vi;
      }
    }
  };
  team_run(team, project);
  // The two triangular solves, on one thread.
  for (int r = 0; r < sides; ++r) {
    double* t = w + static_cast<std::int64_t>(r) * k;
    for (std::int32_t a = 0; a < rank; ++a) {
      const double* la = L + at(a, k, 0);
      double c = t[a];
      for (std::int32_t m = 0; m < a; ++m) c = c - la[m] * t[m];
      t[a] = c / la[a];
    }
    for (std::int32_t a = rank - 1; a >= 0; --a) {
      double c = t[a];
      for (std::int32_t m = rank - 1; m > a; --m) c = c - L[at(m, k, a)] * t[m];
      t[a] = c / L[at(a, k, a)];
    }
  }
  // z = (v - F t) / mu, each worker a range of rows, each row of F read
  // once for every side.
  auto expand = [&](int worker) {
    const IndexRange rows = team_range(worker, team.size, n);
    for (std::int32_t i = rows.begin; i < rows.end; ++i) {
      const double* row = f.factor + at(i, k, 0);
      for (int r = 0; r < sides; ++r) {
        const double* t = w + static_cast<std::int64_t>(r) * k;
        double c = v[r][i];
        for (std::int32_t a = 0; a < rank; ++a) c = c - row[a] * t[a];
        z[r][i] = c / f.mu;
      }
    }
  };
  team_run(team, expand);
}

}  // namespace kt
