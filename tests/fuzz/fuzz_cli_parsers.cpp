// libFuzzer target: pairfit's parsers on arbitrary bytes, under
// AddressSanitizer and UndefinedBehaviorSanitizer.  The first byte picks the
// parser and the shape it is asked for; the rest is the file's text.  Every
// parser must return either a value or a message, never both, and what it
// returns must hold together:
//  - a data set has d * n values of X, n targets when it has targets, d and n
//    not negative, every value finite and the features asked for;
//  - a model read back, written out and read again gives the same bits;
//  - a number read is finite, a memory size finite and not negative;
//  - fold numbers read are one per pattern and use every fold from 1 to K,
//    K >= 2; a grid list holds 1 to 10,000 finite values.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cv_commands.h"
#include "cli/fold_assignment.h"
#include "io/model_file.h"
#include "io/numbers.h"
#include "io/text_input.h"

namespace {

using namespace kt::cli;
using namespace kt::io;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void check_data(const DataResult& r, const DataShape& shape, std::string_view text) {
  if (r.data.has_value() == !r.error.empty()) fail("a value and a message, or neither", text);
  if (!r.data) return;
  const DataSet& s = *r.data;
  if (s.d < 0 || s.n < 0) fail("negative size", text);
  if (s.X.size() != static_cast<std::size_t>(s.d) * static_cast<std::size_t>(s.n)) fail("X of the wrong size", text);
  if (static_cast<std::int64_t>(s.X.size()) > shape.max_values) fail("more values than allowed", text);
  if (s.y.size() != (s.has_targets ? static_cast<std::size_t>(s.n) : 0u)) fail("y of the wrong size", text);
  if (shape.targets_required && !s.has_targets && s.n > 0) fail("targets missing", text);
  if (shape.features >= 0 && s.d != shape.features) fail("features not those asked for", text);
  for (double v : s.X)
    if (!std::isfinite(v)) fail("a value that is not finite", text);
  for (double v : s.y)
    if (!std::isfinite(v)) fail("a target that is not finite", text);
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!same_bits(a[k], b[k])) return false;
  return true;
}

void check_model(const ModelResult& r, std::string_view text) {
  if (r.model.has_value() == !r.error.empty()) fail("a value and a message, or neither", text);
  if (!r.model) return;
  const Model& m = *r.model;
  if (m.n < 1 || m.d < 0) fail("model sizes", text);
  if (m.alpha.size() != static_cast<std::size_t>(m.n)) fail("alpha of the wrong size", text);
  if (m.X.size() != static_cast<std::size_t>(m.d) * static_cast<std::size_t>(m.n)) fail("X of the wrong size", text);
  if (!(m.kernel_scale >= 0.0 && std::isfinite(m.kernel_scale))) fail("kernel_scale accepted", text);
  const ModelResult again = parse_model(format_model(m), "again");
  if (!again.model) fail(("written model not read back: " + again.error).c_str(), text);
  const Model& a = *again.model;
  if (a.trainer != m.trainer || a.d != m.d || a.n != m.n || !same_bits(a.kernel_scale, m.kernel_scale) ||
      !same_bits(a.bias, m.bias) || !same_bits(a.ridge, m.ridge) || !same_bits(a.tol, m.tol) ||
      !same_bits(a.cache_budget, m.cache_budget) || !same_bits(a.alpha, m.alpha) || !same_bits(a.X, m.X))
    fail("model round trip changed it", text);
}

void check_fold_ids(const FoldIdsResult& r, std::int32_t n, std::string_view text) {
  if (r.fold_of.empty() == r.error.empty()) fail("fold numbers and a message, or neither", text);
  if (r.fold_of.empty()) return;
  if (r.fold_of.size() != static_cast<std::size_t>(n) || r.folds < 2) fail("fold numbers of the wrong count", text);
  std::vector<char> used(static_cast<std::size_t>(r.folds) + 1, 0);
  for (std::int32_t f : r.fold_of) {
    if (f < 1 || f > r.folds) fail("a fold number out of range", text);
    used[static_cast<std::size_t>(f)] = 1;
  }
  for (std::int32_t f = 1; f <= r.folds; ++f)
    if (!used[static_cast<std::size_t>(f)]) fail("an empty fold accepted", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // A dense X of at most 2^16 values, so a sparse line with a large index
  // is refused rather than allocated.
  DataShape shape;
  shape.features = (choice >> 3) % 5 == 4 ? -1 : static_cast<std::int32_t>((choice >> 3) % 5);
  shape.targets_required = (choice & 0x80) == 0;
  shape.max_values = std::int64_t{1} << 16;

  switch (choice % 8) {
    case 0: check_data(parse_csv(text, "f.csv", shape), shape, text); break;
    case 1: check_data(parse_libsvm(text, "f.svm", shape), shape, text); break;
    case 2: check_data(parse_data("f.txt", text, shape), shape, text); break;
    case 3:
    case 4: check_model(parse_model(text, "f.model"), text); break;
    case 5: {
      if (choice & 0x80) {
        check_fold_ids(parse_fold_ids(text, "ids", (choice >> 3) % 16), (choice >> 3) % 16, text);
        break;
      }
      const auto v = parse_finite_number(text);
      if (v && !std::isfinite(*v)) fail("a number that is not finite", text);
      break;
    }
    case 6: {
      if (choice & 0x80) {
        const ValueListResult r = parse_value_list(text);
        if (r.values.empty() == r.error.empty()) fail("a list and a message, or neither", text);
        if (r.values.size() > 10000) fail("more than 10,000 values", text);
        for (double v : r.values)
          if (!std::isfinite(v)) fail("a list value that is not finite", text);
        break;
      }
      const auto v = parse_memory_size(text);
      if (v && !(*v >= 0.0 && std::isfinite(*v))) fail("a memory size below 0 or not finite", text);
      break;
    }
    default: {
      const auto v = parse_model_number(text);
      if (v && !same_bits(*parse_model_number(format_model_number(*v)), *v)) fail("model number round trip", text);
      break;
    }
  }
  return 0;
}
