/*
 * Reads a training or prediction file, already in memory, into a dense DataSet with one pattern
 * after another in X and the targets in y. parse_data picks the format from the path or the first
 * meaningful line, then hands over to the CSV or LIBSVM parser. Both walk the buffer through
 * Lines, whose counter supplies the line numbers in messages, and stop at the first error with a
 * failure result and no data. The line and token views point into the caller's text, which must
 * stay alive during the parse.
 */
#include "io/text_input.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "io/numbers.h"

namespace kt::io {

namespace {

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Counting '\r' as space lets files with CRLF line ends read like the others, since Lines cuts at
// '\n' only.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Walks the buffer line by line; the last line needs no newline.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  // Blank lines are returned and counted too, so number() matches what an editor shows; "a\n\nb"
  // gives three lines and "a\n" gives one.
  bool next(std::string_view& line) {
    if (done_) return false;
    const std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {
      line = rest_;
      done_ = true;
      if (line.empty()) return false;  // the text ended with a newline
    } else {
      line = rest_.substr(0, end);
      rest_.remove_prefix(end + 1);
    }
    ++number_;
    return true;
  }
  std::int64_t number() const { return number_; }

 private:
  std::string_view rest_;
  std::int64_t number_ = 0;
  bool done_ = false;
};

// A token for a message: at most 40 bytes, control bytes replaced by '?'.
std::string shown(std::string_view token) {
  std::string s;
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative where char is
  // signed and turning into '?'.
  for (char c : token.substr(0, 40))
    s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (token.size() > 40) s += "...";
  return s;
}

std::string at(std::string_view source, std::int64_t line) {
  return std::string(source) + ":" + std::to_string(line) + ": ";
}

DataResult failure(std::string message) { return {std::nullopt, std::move(message)}; }

// Only s is lowered, so suffix must be given in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t k = 0; k < suffix.size(); ++k) {
    char c = s[s.size() - suffix.size() + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[k]) return false;
  }
  return true;
}

std::string_view strip_comment(std::string_view line) {
  const std::size_t hash = line.find('#');
  return hash == std::string_view::npos ? line : line.substr(0, hash);
}

// The dense d by n matrix of a data set must fit the shape's limit.
bool fits(std::int64_t d, std::int64_t n, const DataShape& shape) {
  // Dividing instead of multiplying avoids overflow in d * n. With max_values 10 and d = 3 the
  // quotient is 3, so 3 patterns (9 values) fit and 4 do not.
  return d == 0 || n <= shape.max_values / d;
}

std::string too_large(std::string_view source, std::int64_t d, std::int64_t n) {
  return std::string(source) + ": " + std::to_string(n) + " patterns of " + std::to_string(d) +
         " features are too many values to hold";
}

}  // namespace

DataFormat choose_format(std::string_view path, std::string_view text) {
  if (ends_with_ci(path, ".csv")) return DataFormat::csv;
  for (std::string_view suffix : {".svm", ".libsvm", ".svmlight"})
    if (ends_with_ci(path, suffix)) return DataFormat::libsvm;
  // No known suffix: the first line with content decides. "1 3:0.5" has a colon and is LIBSVM;
  // "1,0.5" is CSV, and so is a line holding a bare target.
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    line = trim(strip_comment(line));
    if (line.empty()) continue;
    return line.find(':') != std::string_view::npos ? DataFormat::libsvm : DataFormat::csv;
  }
  return DataFormat::csv;
}

DataResult parse_csv(std::string_view text, std::string_view source, const DataShape& shape) {
  DataSet data;
  std::vector<std::string_view> fields;
  // -1 means that no data line has been seen yet; that line then fixes the width which later lines
  // must match.
  std::int64_t columns = -1;  // fields per line, from the first data line
  std::int64_t columns_line = 0;
  std::int64_t rows = 0;
  bool first_line = true;
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (trim(line).empty()) continue;
    fields.clear();
    // Each comma ends a field, so "1,,2" gives three fields and a trailing comma adds an empty
    // last one. Empty fields are kept here and refused below, where the column can be named.
    for (std::size_t start = 0;;) {
      const std::size_t comma = line.find(',', start);
      fields.push_back(trim(line.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (first_line) {
      first_line = false;
      // Only the first line that is not blank can be a header, and a single finite number in it
      // makes it data. A header such as "x1,2,y" is therefore parsed as values and refused at
      // "x1".
      bool any_number = false;
      for (std::string_view f : fields)
        any_number = any_number || parse_finite_number(f).has_value();
      if (!any_number) continue;  // a header
    }
    const auto count = static_cast<std::int64_t>(fields.size());
    if (columns < 0) {
      columns = count;
      columns_line = lines.number();
      const std::int64_t features = shape.features;
      if (features >= 0) {
        // With 2 features expected, 3 fields mean that the last is the target; 2 fields pass only
        // when targets are not required.
        const bool with_target = count == features + 1;
        if (!with_target && !(count == features && !shape.targets_required))
          return failure(at(source, lines.number()) + std::to_string(count) + " fields, expected " +
                         std::to_string(features + 1) + " (" + std::to_string(features) +
                         " features and the target" +
                         (shape.targets_required ? ")" : ") or " + std::to_string(features)));
        data.has_targets = with_target;
      } else {
        if (count < 2)
          return failure(at(source, lines.number()) +
                         "1 field; a line needs at least one feature and the target");
        data.has_targets = true;
      }
      data.d = static_cast<std::int32_t>(data.has_targets ? count - 1 : count);
    } else if (count != columns) {
      return failure(at(source, lines.number()) + std::to_string(count) + " fields, expected " +
                     std::to_string(columns) + " as on line " + std::to_string(columns_line));
    }
    if (rows >= int32_max)
      return failure(at(source, lines.number()) + "more than 2^31 - 1 patterns");
    // Checked before this row is stored, so an oversized file is refused before X and y grow past
    // the limit.
    if (!fits(data.d, rows + 1, shape)) return failure(too_large(source, data.d, rows + 1));
    for (std::int64_t k = 0; k < count; ++k) {
      const std::string_view f = fields[static_cast<std::size_t>(k)];
      const std::optional<double> value = parse_finite_number(f);
      if (!value)
        return failure(at(source, lines.number()) +
                       (f.empty() ? "empty field" : "malformed number '" + shown(f) + "'") +
                       " in column " + std::to_string(k + 1));
      // The target is the last column. The other fields are appended in order, which keeps a
      // pattern's d values adjacent in X.
      if (data.has_targets && k == count - 1)
        data.y.push_back(*value);
      else
        data.X.push_back(*value);
    }
    ++rows;
  }
  if (rows == 0)
    return failure(std::string(source) + ": no data (the file is empty or holds a header only)");
  data.n = static_cast<std::int32_t>(rows);
  return {std::move(data), {}};
}

// Collects the nonzero entries first and builds the dense matrix at the end, because without an
// expected feature count d is known only once the largest index of the whole file has been seen.
DataResult parse_libsvm(std::string_view text, std::string_view source, const DataShape& shape) {
  struct Entry {
    std::int64_t pattern;
    std::int64_t index;  // 0-based
    double value;
  };
  std::vector<Entry> entries;
  DataSet data;
  std::int64_t rows = 0;
  std::int64_t max_index = 0;  // 1-based
  // The first line with a target and the first without one; 0 means none so far, as line numbers
  // start at 1.
  std::int64_t target_line = 0, no_target_line = 0;
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    std::string_view rest = trim(strip_comment(line));
    if (rest.empty()) continue;
    if (rows >= int32_max)
      return failure(at(source, lines.number()) + "more than 2^31 - 1 patterns");
    // Starts again for each pattern; as indices begin at 1, the first one on a line passes the
    // ascending check.
    std::int64_t previous = 0;
    bool first_token = true;
    while (!rest.empty()) {
      std::size_t end = 0;
      while (end < rest.size() && !is_space(rest[end])) ++end;
      const std::string_view token = rest.substr(0, end);
      rest = trim(rest.substr(end));
      const std::size_t colon = token.find(':');
      if (first_token) {
        first_token = false;
        // A first token without a colon is the target; with one, it is already an index:value pair
        // and goes on to the checks below.
        if (colon == std::string_view::npos) {
          const std::optional<double> target = parse_finite_number(token);
          if (!target)
            return failure(at(source, lines.number()) + "malformed target '" + shown(token) + "'");
          data.y.push_back(*target);
          if (target_line == 0) target_line = lines.number();
          continue;
        }
        if (no_target_line == 0) no_target_line = lines.number();
      }
      if (colon == std::string_view::npos)
        return failure(at(source, lines.number()) + "expected index:value, not '" + shown(token) +
                       "'");
      const std::string_view index_text = token.substr(0, colon);
      const std::string_view value_text = token.substr(colon + 1);
      std::int64_t index = 0;
      const auto [index_end, ec] =
          std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
      // from_chars may stop early, as at the x of "3x", so the end is compared too. The upper
      // bound lets the largest index become the 32-bit d.
      if (index_text.empty() || index_text.front() == '-' || ec != std::errc() ||
          index_end != index_text.data() + index_text.size() || index < 1 || index > int32_max)
        return failure(at(source, lines.number()) + "malformed index '" + shown(index_text) +
                       "' (indices are integers from 1)");
      // Strict ascent also rules out a repeated index, so no entry overwrites another in the dense
      // matrix.
      if (index <= previous)
        return failure(at(source, lines.number()) + "index " + std::to_string(index) +
                       " after index " + std::to_string(previous) + " (indices must ascend)");
      if (shape.features >= 0 && index > shape.features)
        return failure(at(source, lines.number()) + "index " + std::to_string(index) +
                       " beyond the " + std::to_string(shape.features) + " features expected");
      const std::optional<double> value = parse_finite_number(value_text);
      if (!value)
        return failure(at(source, lines.number()) + "malformed number '" + shown(value_text) +
                       "' for index " + std::to_string(index));
      previous = index;
      // Updated even for a value of 0, so "1 5:0" still makes d at least 5 although no entry is
      // stored.
      if (index > max_index) max_index = index;
      // A plain zero is what the matrix is filled with anyway; -0.0 is stored so that its sign
      // survives.
      if (*value != 0.0 || std::signbit(*value)) entries.push_back({rows, index - 1, *value});
    }
    // Tested after each line, so a file that mixes both kinds ends at the first line that differs
    // from those before.
    if (target_line != 0 && no_target_line != 0)
      return failure(at(source, std::max(target_line, no_target_line)) +
                     "no target here, but line " +
                     std::to_string(std::min(target_line, no_target_line)) +
                     " has one (either every line has a target or none)");
    ++rows;
  }
  if (rows == 0) return failure(std::string(source) + ": no data (the file is empty)");
  if (no_target_line != 0 && shape.targets_required)
    return failure(at(source, no_target_line) + "no target (a line starts with the target)");
  const std::int64_t d = shape.features >= 0 ? shape.features : max_index;
  // Must come before the allocation: it bounds d * rows by max_values, so the product below cannot
  // overflow.
  if (!fits(d, rows, shape)) return failure(too_large(source, d, rows));
  data.d = static_cast<std::int32_t>(d);
  data.n = static_cast<std::int32_t>(rows);
  data.has_targets = target_line != 0;
  data.X.assign(static_cast<std::size_t>(d * rows), 0.0);
  // Column-major placement: with d = 3, index 2 of the third pattern is stored as pattern 2, index
  // 1 and lands in X[7].
  for (const Entry& e : entries)
    data.X[static_cast<std::size_t>(e.pattern * d + e.index)] = e.value;
  return {std::move(data), {}};
}

// The path serves twice, for its suffix and as the source name in messages.
DataResult parse_data(std::string_view path, std::string_view text, const DataShape& shape) {
  return choose_format(path, text) == DataFormat::csv ? parse_csv(text, path, shape)
                                                      : parse_libsvm(text, path, shape);
}

}  // namespace kt::io
