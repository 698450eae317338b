// The folds of k-fold cross-validation: a seeded shuffle that gives the same
// folds on every machine and with every compiler and library, or fold numbers
// read from a file.
//
// The generator is splitmix64 (a 64-bit state advanced by the golden-ratio
// increment 0x9E3779B97F4A7C15, each output a fixed mix of the state):
//
//   state = state + 0x9E3779B97F4A7C15             (mod 2^64)
//   z = state
//   z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9       (mod 2^64)
//   z = (z ^ (z >> 27)) * 0x94D049BB133111EB       (mod 2^64)
//   output z ^ (z >> 31)
//
// with the seed as the first state.  A draw below `bound` takes the top b bits
// of an output, b the bit width of bound - 1, and draws again while the value
// is bound or more: every value below bound is equally likely, and at most
// half of the draws are rejected.
//
// The shuffle is Fisher-Yates from the top: for i = m-1 down to 1, swap
// element i with element j, j the draw below i + 1.
//
// Folds, numbered 1 to K: the pattern indices 0..n-1 in ascending order are
// shuffled and dealt out, the k-th of the shuffled order (from 0) going to
// fold (k mod K) + 1, so that fold sizes differ by at most one.  When every
// target is +1 or -1 the folds are stratified: the indices of the +1
// targets, ascending, are shuffled, then those of the -1 targets with the
// same generator, and the two lists are dealt out one after the other with
// one count k, so that each fold holds nearly the same share of each class.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kt::cli {

struct SplitMix64 {
  std::uint64_t state;
};

std::uint64_t splitmix64_next(SplitMix64& generator);

// A value from 0 to bound - 1, each equally likely; bound >= 1.
std::uint64_t bounded_draw(SplitMix64& generator, std::uint64_t bound);

// Fisher-Yates as above, in place.
void shuffle_indices(SplitMix64& generator, std::vector<std::int32_t>& indices);

// True when every target is exactly +1 or -1 (and there is at least one).
bool has_sign_targets(const std::vector<double>& y);

// Fold numbers 1..folds for the n = y.size() patterns from `seed`,
// stratified when has_sign_targets(y).  Needs 1 <= folds <= n.
std::vector<std::int32_t> assign_folds(const std::vector<double>& y, std::int32_t folds,
                                       std::uint64_t seed);

struct FoldIdsResult {
  std::vector<std::int32_t> fold_of;  // n fold numbers from 1 to folds; empty on error
  std::int32_t folds = 0;             // the largest fold number
  std::string error;                  // "SOURCE[:LINE]: what" otherwise
};

// A fold-ids file: one fold number per pattern, one per line (blank lines
// and CRLF line ends accepted), each a decimal integer from 1 to K, with K
// the largest; every fold from 1 to K must be used, K must be at least 2 and
// there must be exactly n numbers.
FoldIdsResult parse_fold_ids(std::string_view text, std::string_view source, std::int32_t n);

// One fold number per line, as parse_fold_ids reads them.
std::string format_fold_ids(const std::vector<std::int32_t>& fold_of);

}  // namespace kt::cli
