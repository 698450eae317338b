// Products with H = K + ridge*I that never store H, in two orders: the
// plain product below (every value of K computed for each of its two
// entries), kept as the measure of the other, and the symmetric one further
// down (each value computed once), which pcg_fit uses.  Each kernel value
// is computed when it is needed, the rows of a tile in SIMD lanes and the
// columns' patterns reused from cache, as kernel_predict computes its sums
// (core/prediction/prediction_simd.cpp), and each value serves every
// right-hand side of the pass: the vector code is core's
// (core/kernel/kernel_product_simd.h, through the one dispatch table), and
// this driver splits the work into blocks for the team, polls the monitor
// and adds the partial sums.  Measured on Friedman #1 at n = 20000 (15
// cores under a load average near 100, so provisional): the plain product
// 3.3e8 values a second on one core, kernel_predict's sums as much; the
// symmetric one 3.0e8 computed values a second, 1.8 times the plain
// product's unique values, on one core as on all.
//
// The plain product: every output entry is one sum, from +0.0, over
// j = 0 .. n-1 ascending:
//
//   out_r[i] = sum_j H(i, j) * x_r[j],   H(i, j) = gaussian_kernel(i, j)   (i != j)
//                                        H(i, i) = ridge + gaussian_kernel(i, i)
//
// each product and each addition rounded on its own.  The kernel values are
// those of gaussian_kernel bit for bit (the vector exponential of
// core/kernel/kernel_simd-inl.h), so neither the tile size, the team's size
// nor the SIMD target changes a bit: a worker computes whole output
// entries, and a tile's blocking changes only when each value is formed,
// never the order in which it is added.  Every value of K is computed
// twice, once for each of its two entries.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/kernel/kernel_product_simd.h"
#include "core/run_monitor.h"
#include "core/team/team.h"

namespace kt {

// One pass (KernelProductPass: core/kernel/kernel_product_simd.h): `sides`
// vectors x[0 .. sides-1] of n entries in, out[r] = H x[r], every kernel
// value serving every side (of each group of kernel_product_tile_sides).

// The whole product, rows split over the team by team_range.  With a
// monitor whose kernel_values_between_polls is above 0, worker 0 polls it
// after about that many kernel values of its own (whole blocks of rows),
// showing `progress`; when the poll asks the run to end, every worker
// leaves its rows at its next block and the call returns false, the
// outputs incomplete.  true when the product is whole.
bool kernel_product(const KernelProductPass& pass, Team& team, const RunMonitor* monitor,
                    const RunProgress& progress);

// The symmetric product: each value of K computed once per product and used
// for both of its entries, in a fixed order of its own.  The columns fall
// into blocks of B = symmetric_product_block(n), block b the columns b*B ..
// min(n, (b+1)*B) - 1, and
//
//   partial_r[i][b] = sum over j of block b, ascending from +0.0, of H(i, j) * x_r[j]
//   out_r[i]        = sum over b = 0, 1, .. ascending from +0.0 of partial_r[i][b]
//
// The tiles are the pairs of blocks (I, J), J <= I, taken in turn by the
// team in any order: a tile I > J computes K(I, J) once, rows in SIMD
// lanes, and forms partial[i][J] for its rows (ascending j, in the lanes)
// and partial[j][I] for its columns (ascending i, the tile's rows in
// order); a tile on the diagonal computes its whole square and forms the
// rows' partials alone.  Each partial is written by one tile alone, so
// neither the team's size, the order in which tiles are taken nor the
// target changes a bit.  partials holds sides * symmetric_product_blocks(n)
// * n doubles (partial_r[i][b] at (r * blocks + b) * n + i).  The monitor as kernel_product's,
// polled between tiles.
//
// B = 256 * ceil(n / 65536): blocks of 256 columns (a tile of 65536 values
// keeps its patterns in cache, and n = 20000 gives some 3000 tiles to
// share) up to n = 65536, wider beyond, so that there are at most 256
// blocks and the partials take at most 256 * n doubles per side.  B is a
// function of n alone: every run of a problem has the same blocks.
inline std::int32_t symmetric_product_block(std::int32_t n) {
  const std::int64_t widen = (static_cast<std::int64_t>(n) + 65535) / 65536;
  return static_cast<std::int32_t>(256 * (widen > 1 ? widen : 1));
}
std::int32_t symmetric_product_blocks(std::int32_t n);

// Stored tiles: the first `tiles` tiles in the order t above (the lower
// triangle, row of blocks after row) keep their values of H in `values`,
// tile t's from symmetric_store_offset(n, t) on
// (kernel_product_stored_doubles of its rows and columns).  The first
// product with filled false computes and keeps them; once filled, a
// product reads them instead of computing them, by the same operations on
// the same values: the bits do not depend on how many tiles are stored.
struct ProductStore {
  double* values = nullptr;
  std::int64_t tiles = 0;
  bool filled = false;
};

// The tiles of the symmetric product, blocks * (blocks + 1) / 2.
std::int64_t symmetric_product_tiles(std::int32_t n);
// Where tile t's values start in a store; t = symmetric_product_tiles(n)
// gives the doubles of a store of every tile.
std::int64_t symmetric_store_offset(std::int32_t n, std::int64_t t);
// The most tiles whose store fits in `doubles` doubles.
std::int64_t symmetric_stored_tiles(std::int32_t n, double doubles);

bool kernel_product_symmetric(const KernelProductPass& pass, double* partials, Team& team,
                              const RunMonitor* monitor, const RunProgress& progress,
                              const ProductStore* store = nullptr);

// The rows `rows` of the symmetric product alone, for a run whose
// processes each compute their own block of rows: every entry of those
// rows has the sums of kernel_product_symmetric bit for bit (partial_r[i][b]
// over the columns of block b ascending, then the partials in block order),
// but its partials are formed from the row's own values, the whole row of K
// computed (rows.end - rows.begin) * n values, since a process does not
// hold the other rows' partials of its columns.  The rows are split over the
// team in runs of whole tiles; out[r][i] is written for i in rows alone.
// partials as kernel_product_symmetric's (only the rows' entries written).
// No monitor: a run across processes polls between iterations only.
void kernel_product_symmetric_rows(const KernelProductPass& pass, double* partials, IndexRange rows,
                                   Team& team);

// The tiles first .. end-1 of kernel_product_symmetric alone, for a run
// whose processes share the tiles out, each process a consecutive run of
// them in process order: each tile's partials are formed as
// kernel_product_symmetric forms them, and nothing else is written.  The
// tiles are handed out to the team from a counter.  No monitor.
void kernel_product_symmetric_tiles(const KernelProductPass& pass, double* partials,
                                    std::int64_t first, std::int64_t end, Team& team);

// Adds to running[r][i], for the rows i of `rows`, the partials partial_r[i][b]
// that the tiles first .. end-1 formed, b ascending.  Along b, the tiles
// that form a row's partials come in ascending order (tile (J, b) for
// b <= J, then (b, J) for b > J), so processes holding consecutive runs of
// tiles in process order add each row's partials in block order: a row's
// sum begun at +0.0 on the first process and handed from process to
// process is out_r[i] of kernel_product_symmetric bit for bit, and each
// process computes only its share of the n^2 / 2 kernel values.
void add_tile_partials(const KernelProductPass& pass, const double* partials, std::int64_t first,
                       std::int64_t end, IndexRange rows, double* const* running, Team& team);

// The values of K that one symmetric product computes: (n^2 + the sum of the
// squares of the blocks' lengths) / 2, in double.
double symmetric_product_values(std::int32_t n);

// The values of K that the first `tiles` tiles hold (rows times columns
// each): what a product from a filled store does not compute.
double symmetric_stored_values(std::int32_t n, std::int64_t tiles);

namespace reference {

// The same sums by plain loops on gaussian_kernel, one entry after another.
void kernel_product(const KernelProductPass& pass);

// The symmetric product's sums by plain loops, partial after partial.
void kernel_product_symmetric(const KernelProductPass& pass);

}  // namespace reference

}  // namespace kt
