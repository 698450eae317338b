// The blocked Cholesky factorisation of the direct trainer, and its plain
// reference.  The sequence of every entry is in cholesky_solver.h.
//
// The fast path works on blocks of factor_block = 128 columns,
// right-looking:
//
//   1. the diagonal block (128 by 128) is factored on worker 0, column by
//      column, every entry by its sequence restricted to the block's k;
//   2. the rows below it are solved against it (rows are independent: the
//      workers take strips of 32 rows in turn, SIMD lanes take neighbouring
//      rows);
//   3. the trailing matrix receives the block's 128 subtractions, in
//      ascending k: the block's rows are packed twice, into slivers of MR
//      rows and of NR columns (k after k, unit stride), and the workers take
//      96-by-96 tiles of the lower trailing triangle in turn (so that a
//      worker the system holds up delays only its own tile); within a tile an
//      MR-by-NR register tile of c stays in registers for the 128 k, and
//      every lane is an entry of its own (a multiply, then a subtraction).
//
// Steps 2 and 3 are the vector code of core/factor/factor_simd.h, through
// the one dispatch table; this driver blocks, factors the diagonal blocks,
// packs the panels and shares the work out.  MR and NR belong to the SIMD
// target (24 by 8 with AVX-512, 8 by 4 otherwise); none of it changes a bit.
// The work of one step on entry (i, j) is always c = c - L(i, k)*L(j, k)
// for the next k.
#pragma once

#include <cstdint>

#include "core/factor/factor_simd.h"
#include "core/run_monitor.h"
#include "core/team/team.h"

namespace kt {

// n rounded up to the tile, times the block: the length of a packed panel.
std::int64_t cholesky_panel_doubles(std::int32_t n);

struct CholeskyFactorResult {
  std::int32_t pivot = -1;   // the first index whose pivot was not > 0, or -1
  bool interrupted = false;  // the monitor asked the run to end
  std::int32_t blocks = 0;   // blocks of factor_block columns factored whole
};

// L of the lower triangle of `a` (n by n, column after column), in place;
// the strictly upper triangle is neither read nor written.  row_panel and
// col_panel hold cholesky_panel_doubles(n) doubles each.  `target` is an
// index of kt::simd's list (simd_best or an unsupported one: the best
// supported).  The monitor, if any, is polled on worker 0 before every block
// but the first.  On a failed pivot or an interrupt the matrix holds a
// partial factor.
CholeskyFactorResult cholesky_factor(double* a, std::int32_t n, double* row_panel,
                                     double* col_panel, Team& team, std::int32_t target,
                                     const RunMonitor* monitor);

// The SIMD target that cholesky_factor runs for `target`.
std::int32_t cholesky_target(std::int32_t target);

namespace reference {

// The triple loop: for j ascending, i = j .. n-1, k = 0 .. j-1 ascending.
CholeskyFactorResult cholesky_factor(double* a, std::int32_t n);

}  // namespace reference

}  // namespace kt
