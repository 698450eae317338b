/*
 * Writes a model as lines of plain text and reads such text back. Numbers are written as
 * hexadecimal floating point, which loses no bit of a double. Reading is strict and in one pass:
 * the Reader cuts the text into lines of tokens, small helpers each check one "key value" line,
 * and the first mismatch ends the parse with a message. The header lines have a fixed order, so
 * format_model and parse_model must change together.
 */
#include "io/model_file.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "core/call_contract.h"
#include "io/read_double.h"

namespace kt::io {

namespace {

constexpr std::string_view magic = "pairfit-model";

// '\r' counts as a blank, so that a file with CRLF line ends leaves no stray character on a line's
// last token.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The tokens are views into the line, not copies, and live only as long as the text behind it. A
// blank line gives an empty vector, so callers must check the size before they use t[0].
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t k = 0;
  while (k < line.size()) {
    while (k < line.size() && is_space(line[k])) ++k;
    const std::size_t start = k;
    while (k < line.size() && !is_space(line[k])) ++k;
    // Blanks at the end of a line leave k equal to start; without this test they would add an
    // empty token.
    if (k > start) tokens.push_back(line.substr(start, k - start));
  }
  return tokens;
}

// Walks through the text once, holding views of it and of the source name, so both must outlive
// the Reader. line_ is the number of the line last handed out, which is the one fail() names; call
// it before reading further.
class Reader {
 public:
  Reader(std::string_view text, std::string_view source) : rest_(text), source_(source) {}

  // The next line's tokens; false at the end of the text.
  bool next(std::vector<std::string_view>& tokens) {
    if (rest_.empty()) return false;
    const std::size_t end = rest_.find('\n');
    const std::string_view line = rest_.substr(0, end);
    // A last line without a newline is still handed out, and the next call then finds nothing
    // left. A final newline does not produce an extra empty line.
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
    ++line_;
    tokens = tokens_of(line);
    return true;
  }

  ModelResult fail(const std::string& what) const {
    return {std::nullopt, std::string(source_) + ":" + std::to_string(line_) + ": " + what};
  }

  // For text that ends too early, where no single line is to blame.
  ModelResult fail_at_end(const std::string& what) const {
    return {std::nullopt, std::string(source_) + ": " + what};
  }

 private:
  std::string_view rest_;
  std::string_view source_;
  std::int64_t line_ = 0;
};

}  // namespace

// Without a precision, "%a" prints as many hexadecimal digits as the value needs to be exact.
std::string format_model_number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", value);
  return text;
}

// Takes the sign and the "0x" off by hand, since the chars_format style of parsing expects neither
// a plus sign nor a prefix. For "-0x1.8p+1" the body becomes "1.8p+1", read as 3, and the result
// is -3.
std::optional<double> parse_model_number(std::string_view token) {
  bool negative = false;
  std::string_view body = token;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double value = 0.0;
  std::chars_format format = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    format = std::chars_format::hex;
  }
  // One sign has been taken off already, so "--1" and "0x-1" are refused here.
  if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
  const auto [end, ec] = read_double(body.data(), body.data() + body.size(), value, format);
  // The number must use up the whole token; trailing characters make it malformed.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  // Negating, rather than subtracting from zero, keeps "-0" a negative zero.
  return negative ? -value : value;
}

// Expects n values in alpha and n * d in X, which it does not check. The trainer's name must be a
// single word without blanks, because parse_model accepts exactly two tokens on that line.
std::string format_model(const Model& model) {
  std::string text;
  // Appended piece by piece: one line of "key value" each.
  auto line = [&text](std::string_view key, const std::string& value) {
    text.append(key).append(" ").append(value).append("\n");
  };
  line(magic, std::to_string(model_format_version));
  line("trainer", model.trainer);
  line("features", std::to_string(model.d));
  line("patterns", std::to_string(model.n));
  line("kernel_scale", format_model_number(model.kernel_scale));
  line("bias", format_model_number(model.bias));
  line("ridge", format_model_number(model.ridge));
  line("tol", format_model_number(model.tol));
  line("cache_budget", format_model_number(model.cache_budget));
  text.append("alpha x_1 ... x_d\n");
  for (std::int32_t j = 0; j < model.n; ++j) {
    text.append(format_model_number(model.alpha[static_cast<std::size_t>(j)]));
    // X holds one pattern after the other: with d = 3, pattern 2 takes elements 6 to 8. The index
    // is computed in 64 bits because n * d can exceed 32.
    for (std::int32_t k = 0; k < model.d; ++k)
      text.append(" ").append(
          format_model_number(model.X[static_cast<std::size_t>(std::int64_t{j} * model.d + k)]));
    text.append("\n");
  }
  // A number cut short can still be a valid number; the closing line shows that the last pattern
  // is whole.
  text.append("end\n");
  return text;
}

// `source` serves only to name the input in messages.
ModelResult parse_model(std::string_view text, std::string_view source) {
  Reader reader(text, source);
  std::vector<std::string_view> t;
  if (!reader.next(t) || t.empty()) return reader.fail_at_end("empty file, not a pairfit model");
  if (t[0] != magic)
    return reader.fail("not a pairfit model file (it must start with 'pairfit-model')");
  if (t.size() != 2 || t[1] != std::to_string(model_format_version))
    return reader.fail("model format version " + std::string(t.size() > 1 ? t[1] : "missing") +
                       "; this program reads version " + std::to_string(model_format_version));

  Model model;
  // key value: the next line must be exactly these two tokens.
  auto field = [&](std::string_view key, std::string_view& value) -> std::optional<ModelResult> {
    if (!reader.next(t))
      return reader.fail_at_end("truncated model: no '" + std::string(key) + "' line");
    if (t.size() != 2 || t[0] != key)
      return reader.fail("expected '" + std::string(key) + " <value>'");
    value = t[1];
    return std::nullopt;
  };
  // Like field, returns nullopt on success and the finished failure otherwise, so a set optional
  // means stop.
  auto count_field = [&](std::string_view key, std::int32_t& value) -> std::optional<ModelResult> {
    std::string_view token;
    if (auto failed = field(key, token)) return failed;
    std::int64_t count = -1;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), count);
    if (ec != std::errc() || end != token.data() + token.size() || count < 0 ||
        count > std::numeric_limits<std::int32_t>::max())
      return reader.fail("malformed count '" + std::string(token) + "' for " + std::string(key));
    value = static_cast<std::int32_t>(count);
    return std::nullopt;
  };
  auto number_field = [&](std::string_view key, double& value) -> std::optional<ModelResult> {
    std::string_view token;
    if (auto failed = field(key, token)) return failed;
    const std::optional<double> parsed = parse_model_number(token);
    if (!parsed)
      return reader.fail("malformed number '" + std::string(token) + "' for " + std::string(key));
    value = *parsed;
    return std::nullopt;
  };

  std::string_view trainer;
  if (auto failed = field("trainer", trainer)) return *failed;
  model.trainer = std::string(trainer);
  if (auto failed = count_field("features", model.d)) return *failed;
  if (auto failed = count_field("patterns", model.n)) return *failed;
  // Zero features do pass: each pattern line then holds its alpha alone.
  if (model.n < 1) return reader.fail("a model needs at least 1 pattern");
  if (auto failed = number_field("kernel_scale", model.kernel_scale)) return *failed;
  // Tested before the next line is read, so that the message carries this line's number.
  if (!kernel_scale_is_accepted(model.kernel_scale))
    return reader.fail("kernel_scale must be finite and not negative");
  if (auto failed = number_field("bias", model.bias)) return *failed;
  if (auto failed = number_field("ridge", model.ridge)) return *failed;
  if (auto failed = number_field("tol", model.tol)) return *failed;
  if (auto failed = number_field("cache_budget", model.cache_budget)) return *failed;
  if (!reader.next(t)) return reader.fail_at_end("truncated model: no 'alpha x_1 ... x_d' line");
  if (t.size() != 4 || t[0] != "alpha" || t[1] != "x_1" || t[2] != "..." || t[3] != "x_d")
    return reader.fail("expected 'alpha x_1 ... x_d'");

  // Each pattern line holds d + 1 tokens, so a file of this many bytes
  // cannot describe more values than it has bytes: the vectors grow with the
  // lines actually read, never from the counts alone.
  for (std::int32_t j = 0; j < model.n; ++j) {
    if (!reader.next(t))
      return reader.fail_at_end("truncated model: " + std::to_string(j) + " of " +
                                std::to_string(model.n) + " pattern lines");
    // The sum is formed in a wider type, as d itself may be the largest 32-bit integer.
    if (t.size() != static_cast<std::size_t>(model.d) + 1)
      return reader.fail(std::to_string(t.size()) + " values, expected " +
                         std::to_string(std::int64_t{model.d} + 1) + " (alpha and " +
                         std::to_string(model.d) + " coordinates)");
    // Appending in reading order gives X the same row by row layout that format_model writes from.
    for (std::size_t k = 0; k < t.size(); ++k) {
      const std::optional<double> value = parse_model_number(t[k]);
      if (!value) return reader.fail("malformed number '" + std::string(t[k]) + "'");
      if (k == 0)
        model.alpha.push_back(*value);
      else
        model.X.push_back(*value);
    }
  }
  if (!reader.next(t) || t.size() != 1 || t[0] != "end")
    return reader.fail("expected 'end' after the " + std::to_string(model.n) + " pattern lines");
  // Blank lines after "end" are accepted.
  while (reader.next(t))
    if (!t.empty()) return reader.fail("text after 'end'");
  return {std::move(model), {}};
}

}  // namespace kt::io
