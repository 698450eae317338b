// The vector code of pcg_fit's Nystrom factor (trainers/pcg_fit/
// nystrom_preconditioner.h): the old part of a round's entries and the rows
// of F'F, each a lane per entry, identical bit for bit to the scalar chain
// of every entry.  The driver (the rounds, the choice of the pivots, the
// team) is the trainer's.
//
// The entry points are target-free: each call goes to the vector code of
// the SIMD target it names (an index of kt::simd's list, simd_best for the
// best one this processor supports), through the one dispatch table of
// core/kernel/simd_dispatch.h.  Every target gives the same bits.
//
// F is n by k, row after row, entry (i, m) at i*k + m.  Only
// multiplications, subtractions and additions, each rounded on its own
// (-ffp-contract=off, no MulAdd), so that a lane computes exactly what the
// scalar chain computes.
#pragma once

#include <cstdint>

#include "core/kernel/simd_dispatch.h"

namespace kt {

// Every target's group of pivots (nystrom_pivot_group) divides it, so that
// a round of this many candidates packs into whole groups.
inline constexpr std::int32_t nystrom_group_multiple = 64;

// The pivots side by side in the target's register tile of the old part:
// the width of the groups that nystrom_old_part reads.
std::int32_t nystrom_pivot_group(std::int32_t simd_target = simd_best);

// The old part of a chunk of `rows` rows' entries for a round's `taken`
// pivots: for a < rows and q < taken,
//
//   c = block[q * rows + a];  c = c - F(a, m) * P(q, m) for m = 0 .. l-1;
//   block[q * rows + a] = c
//
// with F(a, m) = rows_of_f[a * k + m] (the chunk's first row at rows_of_f)
// and the pivots' entries P(q, m) = F(s_q, m) packed in groups of G =
// nystrom_pivot_group(target) pivots, old_part[(q / G) * l * G + m * G +
// q % G], the last group padded with zeros.
void nystrom_old_part(const double* rows_of_f, std::int32_t k, std::int32_t rows, std::int32_t l,
                      const double* old_part, std::int32_t taken, double* block,
                      std::int32_t simd_target = simd_best);

// The terms of rows [i0, i1) of F'F for its rows a in [a_begin, a_end):
// for b <= a,
//
//   G(a, b) = G(a, b) + F(i, a) * F(i, b) for i = i0 .. i1-1 ascending
//
// with G(a, b) at gram[a * k + b]; entries above the diagonal are left
// alone.  a_end <= k, and F's columns below a_end are all that it reads.
void nystrom_gram_rows(const double* factor, std::int32_t k, std::int32_t i0, std::int32_t i1,
                       std::int32_t a_begin, std::int32_t a_end, double* gram,
                       std::int32_t simd_target = simd_best);

}  // namespace kt
