/*
 * Turns a text token into a double by way of read_double, accepting it only if the whole token was
 * used and the value is finite; the size reader strips a unit letter first and then relies on the
 * same check.
 */
#include "io/numbers.h"

#include <cmath>
#include <system_error>

#include "io/read_double.h"

namespace kt::io {

std::optional<double> parse_finite_number(std::string_view token) {
  // from_chars takes no '+' sign, which LIBSVM files commonly write (+1).
  if (token.size() > 1 && token.front() == '+' && token[1] != '-' && token[1] != '+')
    token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = read_double(token.data(), token.data() + token.size(), value);
  // "1.5x" stops at the x and is refused here, as are "inf" and "nan", which read_double itself
  // accepts.
  if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::optional<double> parse_memory_size(std::string_view token) {
  double unit = 1.0;
  if (!token.empty()) {
    switch (token.back()) {
      case 'K':
      case 'k':
        unit = 1024.0;
        break;
      case 'M':
      case 'm':
        unit = 1024.0 * 1024.0;
        break;
      case 'G':
      case 'g':
        unit = 1024.0 * 1024.0 * 1024.0;
        break;
      default:
        break;
    }
    // "64M" becomes "64" times 1048576, which is 67108864; a lone "M" leaves an empty token,
    // refused below.
    if (unit != 1.0) token.remove_suffix(1);
  }
  const std::optional<double> count = parse_finite_number(token);
  if (!count || !(*count >= 0.0)) return std::nullopt;
  return *count * unit;
}

}  // namespace kt::io
