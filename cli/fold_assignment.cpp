/*
 * Gives each pattern a fold number, either dealt out after a seeded shuffle or parsed from text.
 * In assign_folds one generator, passed by reference, feeds the draws in turn, so changing their
 * number or order changes the folds a seed gives. parse_fold_ids checks each line as it reads it
 * and the whole set afterwards, and format_fold_ids writes the same form back.
 */
#include "cli/fold_assignment.h"

#include <bit>
#include <charconv>
#include <utility>

namespace kt::cli {

std::uint64_t splitmix64_next(SplitMix64& generator) {
  generator.state += 0x9E3779B97F4A7C15u;
  std::uint64_t z = generator.state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

std::uint64_t bounded_draw(SplitMix64& generator, std::uint64_t bound) {
  // A bound of 1 has one possible value and uses no output; going on would shift a 64-bit value by
  // 64, which is undefined.
  if (bound <= 1) return 0;
  const int bits = static_cast<int>(std::bit_width(bound - 1));
  for (;;) {
    // For bound 5, bit_width(4) is 3, so the top 3 bits give 0 to 7, and 5, 6 and 7 are drawn
    // again.
    const std::uint64_t value = splitmix64_next(generator) >> (64 - bits);
    if (value < bound) return value;
  }
}

void shuffle_indices(SplitMix64& generator, std::vector<std::int32_t>& indices) {
  for (std::size_t i = indices.size(); i > 1; --i) {
    // j may equal i - 1, which leaves the element in place; without that case some orders could
    // not occur.
    const std::size_t j = static_cast<std::size_t>(bounded_draw(generator, i));
    std::swap(indices[i - 1], indices[j]);
  }
}

bool has_sign_targets(const std::vector<double>& y) {
  if (y.empty()) return false;
  for (double v : y)
    if (v != 1.0 && v != -1.0) return false;
  return true;
}

std::vector<std::int32_t> assign_folds(const std::vector<double>& y, std::int32_t folds,
                                       std::uint64_t seed) {
  const std::int32_t n = static_cast<std::int32_t>(y.size());
  SplitMix64 generator{seed};
  std::vector<std::int32_t> order;
  order.reserve(y.size());
  if (has_sign_targets(y)) {
    for (const double sign : {1.0, -1.0}) {
      std::vector<std::int32_t> part;
      for (std::int32_t i = 0; i < n; ++i)
        if (y[static_cast<std::size_t>(i)] == sign) part.push_back(i);
      shuffle_indices(generator, part);
      order.insert(order.end(), part.begin(), part.end());
    }
  } else {
    for (std::int32_t i = 0; i < n; ++i) order.push_back(i);
    shuffle_indices(generator, order);
  }
  std::vector<std::int32_t> fold_of(y.size());
  // With 4 targets of +1, 3 of -1 and 2 folds, k = 0 to 3 deals the first class 1, 2, 1, 2 and k =
  // 4 to 6 the second 1, 2, 1: sizes 4 and 3.
  for (std::int32_t k = 0; k < n; ++k)
    fold_of[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])] = k % folds + 1;
  return fold_of;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

FoldIdsResult parse_fold_ids(std::string_view text, std::string_view source, std::int32_t n) {
  FoldIdsResult result;
  const std::string where(source);
  // Resets folds too, which the loop raises as it reads, so that an error leaves no partial
  // result.
  auto fail = [&](const std::string& message) {
    result.fold_of.clear();
    result.folds = 0;
    result.error = message;
    return result;
  };
  std::vector<std::int32_t> ids;
  std::int64_t line = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line;
    const std::string_view token = trim(raw);
    if (token.empty()) continue;
    std::int32_t value = 0;
    const auto [stop, status] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars reports a number too large for 32 bits through status; the stop check refuses a
    // tail, as in 3x.
    if (status != std::errc{} || stop != token.data() + token.size() || value < 1)
      return fail(where + ":" + std::to_string(line) + ": fold number '" + std::string(token) +
                  "' is not a whole number from 1 up");
    if (static_cast<std::int64_t>(ids.size()) >= n)
      return fail(where + ":" + std::to_string(line) + ": more fold numbers than the " +
                  std::to_string(n) + " patterns");
    ids.push_back(value);
    if (value > result.folds) result.folds = value;
  }
  if (static_cast<std::int64_t>(ids.size()) != n)
    return fail(where + ": " + std::to_string(ids.size()) + " fold numbers for " +
                std::to_string(n) + " patterns");
  if (result.folds < 2)
    return fail(where + ": every pattern is in fold 1; cross-validation needs at least 2 folds");
  // Tested before `used` is sized, so that one huge fold number does not ask for a huge table.
  if (result.folds > n)
    return fail(where + ": fold number " + std::to_string(result.folds) +
                " leaves a fold empty: there are only " + std::to_string(n) + " patterns");
  std::vector<char> used(static_cast<std::size_t>(result.folds) + 1, 0);
  for (std::int32_t id : ids) used[static_cast<std::size_t>(id)] = 1;
  for (std::int32_t f = 1; f <= result.folds; ++f)
    if (!used[static_cast<std::size_t>(f)])
      return fail(where + ": fold " + std::to_string(f) + " is empty (folds are numbered 1 to " +
                  std::to_string(result.folds) + ", each needs a pattern)");
  result.fold_of = std::move(ids);
  return result;
}

std::string format_fold_ids(const std::vector<std::int32_t>& fold_of) {
  std::string text;
  for (std::int32_t id : fold_of) text.append(std::to_string(id)).push_back('\n');
  return text;
}

}  // namespace kt::cli
