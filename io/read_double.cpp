#include "io/read_double.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>
#include <version>

namespace kt::io {

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The decimal digits kept of a longer mantissa.  Every double and every
// midpoint between two doubles has at most 767 significant digits, so the
// digits beyond the 780th matter only as "some nonzero digit follows",
// which one digit 1 after the kept ones stands for without moving the value
// across any double or midpoint.
constexpr std::size_t kept_digits = 780;
// Exponents saturate here: far beyond every double, far within int64.
constexpr std::int64_t exponent_cap = 1000000000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether [p, last) starts with `word` (lower case), in any case.
bool starts_with_word(const char* p, const char* last, const char* word) {
  for (; *word != '\0'; ++p, ++word)
    if (p == last || lower(*p) != *word) return false;
  return true;
}

double with_sign(double magnitude, bool negative) { return negative ? -magnitude : magnitude; }

// The double q * 2^e for 0 < q <= 2^53 and e >= -1074 (q < 2^52 only with
// e = -1074), or infinity when it is 2^1024 or more.
double make_double(u64 q, std::int64_t e) {
  if (q == u64{1} << 53) {
    q >>= 1;
    ++e;
  }
  if (q < u64{1} << 52) return std::bit_cast<double>(q);  // subnormal, e = -1074
  const std::int64_t biased = e + 52 + 1023;              // the top bit's exponent, biased
  if (biased >= 2047) return std::numeric_limits<double>::infinity();
  return std::bit_cast<double>((static_cast<u64>(biased) << 52) | (q - (u64{1} << 52)));
}

// A non-negative integer in 32-bit words, least significant first.
struct Big {
  std::vector<u32> words;

  void trim() {
    while (!words.empty() && words.back() == 0) words.pop_back();
  }
  void multiply_add(u32 factor, u32 addend) {
    u64 carry = addend;
    for (u32& w : words) {
      const u64 t = static_cast<u64>(w) * factor + carry;
      w = static_cast<u32>(t);
      carry = t >> 32;
    }
    if (carry != 0) words.push_back(static_cast<u32>(carry));
  }
  void multiply_power_of_ten(std::int64_t k) {
    for (; k >= 9; k -= 9) multiply_add(1000000000U, 0);
    static constexpr u32 small[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    if (k > 0) multiply_add(small[k], 0);
  }
  std::int64_t bit_length() const {
    if (words.empty()) return 0;
    return static_cast<std::int64_t>(words.size() - 1) * 32 + (32 - std::countl_zero(words.back()));
  }
  Big shifted_left(std::int64_t bits) const {
    Big r;
    const std::size_t whole = static_cast<std::size_t>(bits / 32);
    const int part = static_cast<int>(bits % 32);
    r.words.assign(whole, 0);
    u32 carry = 0;
    for (const u32 w : words) {
      r.words.push_back(part == 0 ? w : (w << part) | carry);
      carry = part == 0 ? 0 : w >> (32 - part);
    }
    if (carry != 0) r.words.push_back(carry);
    return r;
  }
};

int compare(const Big& a, const Big& b) {
  if (a.words.size() != b.words.size()) return a.words.size() < b.words.size() ? -1 : 1;
  for (std::size_t k = a.words.size(); k-- > 0;)
    if (a.words[k] != b.words[k]) return a.words[k] < b.words[k] ? -1 : 1;
  return 0;
}

// a -= b, for a >= b.
void subtract(Big& a, const Big& b) {
  u64 borrow = 0;
  for (std::size_t k = 0; k < a.words.size(); ++k) {
    const u64 t = static_cast<u64>(a.words[k]) - (k < b.words.size() ? b.words[k] : 0) - borrow;
    a.words[k] = static_cast<u32>(t);
    borrow = (t >> 32) != 0 ? 1 : 0;
  }
  a.trim();
}

// digits * 10^exp10 (digits a string of decimal digits, the first nonzero)
// rounded to the nearest double: its magnitude, or infinity, or 0 when it
// rounds to zero.
double decimal_to_double(const std::string& digits, std::int64_t exp10) {
  const std::int64_t count = static_cast<std::int64_t>(digits.size());
  // Clearly out of range: at least 10^310, or below 10^-325.
  if (count + exp10 > 310) return std::numeric_limits<double>::infinity();
  if (count + exp10 < -324) return 0.0;

  // Exact in one rounding: an integer below 2^53 times or over an exact
  // power of ten.
  if (count <= 15 && exp10 >= -22 && exp10 <= 22) {
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    u64 d = 0;
    for (const char c : digits) d = d * 10 + static_cast<u64>(c - '0');
    const double m = static_cast<double>(d);
    return exp10 >= 0 ? m * powers[exp10] : m / powers[-exp10];
  }

  // value = num / den exactly.
  Big num, den;
  den.words = {1};
  for (const char c : digits) num.multiply_add(10, static_cast<u32>(c - '0'));
  if (exp10 >= 0) {
    num.multiply_power_of_ten(exp10);
  } else {
    den.multiply_power_of_ten(-exp10);
  }
  // q = floor(value / 2^e) lies in [2^52, 2^54) for this e; then one more
  // bit of e if it reached 2^53, and never below the subnormals' 2^-1074.
  std::int64_t e = num.bit_length() - den.bit_length() - 53;
  for (;;) {
    if (e < -1074) e = -1074;
    Big n = e < 0 ? num.shifted_left(-e) : num;
    const Big d = e > 0 ? den.shifted_left(e) : den;
    u64 q = 0;
    for (int k = 54; k >= 0; --k) {
      const Big dk = d.shifted_left(k);
      if (compare(n, dk) >= 0) {
        subtract(n, dk);
        q |= u64{1} << k;
      }
    }
    if (q >= u64{1} << 53) {  // not when e was raised to -1074: q < 2^53 then
      ++e;
      continue;
    }
    // n is the remainder: round to nearest, ties to even.
    const int half = compare(n.shifted_left(1), d);
    if (half > 0 || (half == 0 && (q & 1) != 0)) ++q;
    if (q == 0) return 0.0;
    return make_double(q, e);
  }
}

// m * 2^exp2 with a nonzero digit beyond m when sticky, rounded likewise.
double binary_to_double(u64 m, std::int64_t exp2, bool sticky) {
  const std::int64_t length = 64 - std::countl_zero(m);
  if (length + exp2 > 1025) return std::numeric_limits<double>::infinity();
  std::int64_t e = length - 53 + exp2;  // the exponent of the result's last bit
  if (e < -1074) e = -1074;
  const std::int64_t drop = e - exp2;
  u64 q;
  if (drop <= 0) {
    q = m << -drop;  // exact: at most 53 bits
  } else {
    u64 rest = 0, half = 0;
    if (drop >= 64) {
      q = 0;
      rest = m;
      half = drop == 64 ? u64{1} << 63 : 0;  // 0: past every bit of m
    } else {
      q = m >> drop;
      rest = m & ((u64{1} << drop) - 1);
      half = u64{1} << (drop - 1);
    }
    const bool up = half != 0 && (rest > half || (rest == half && (sticky || (q & 1) != 0)));
    if (up) ++q;
  }
  if (q == 0) return 0.0;
  return make_double(q, e);
}

// Reads [-]digits... of either format from p; sets *end past the number.
// Returns false when there is no digit.
struct Parsed {
  bool any_digit = false;
  bool nonzero = false;
  double magnitude = 0.0;
  const char* end = nullptr;
};

std::int64_t read_exponent(const char*& p, const char* last, char letter) {
  if (p == last || lower(*p) != letter) return 0;
  const char* q = p + 1;
  bool negative = false;
  if (q != last && (*q == '+' || *q == '-')) {
    negative = *q == '-';
    ++q;
  }
  if (q == last || !is_digit(*q)) return 0;  // not part of the number
  std::int64_t value = 0;
  for (; q != last && is_digit(*q); ++q)
    if (value < exponent_cap) value = value * 10 + (*q - '0');
  p = q;
  return negative ? -value : value;
}

Parsed parse_decimal(const char* p, const char* last) {
  Parsed r;
  std::string digits;      // significant digits, from the first nonzero one
  std::int64_t exp10 = 0;  // value = digits * 10^exp10 before the exponent
  bool dropped_nonzero = false;
  auto take = [&](char c, bool fraction) {
    r.any_digit = true;
    if (digits.empty() && c == '0') {
      if (fraction) --exp10;
      return;
    }
    if (digits.size() < kept_digits) {
      digits.push_back(c);
      if (fraction) --exp10;
    } else {
      dropped_nonzero = dropped_nonzero || c != '0';
      if (!fraction) ++exp10;
    }
  };
  for (; p != last && is_digit(*p); ++p) take(*p, false);
  if (p != last && *p == '.') {
    const char* q = p + 1;
    for (; q != last && is_digit(*q); ++q) take(*q, true);
    if (r.any_digit) p = q;
  }
  if (!r.any_digit) return r;
  const std::int64_t exponent = read_exponent(p, last, 'e');
  r.end = p;
  if (digits.empty()) return r;  // zero, whatever the exponent
  r.nonzero = true;
  if (dropped_nonzero) {
    digits.push_back('1');
    --exp10;
  }
  r.magnitude = decimal_to_double(digits, exp10 + exponent);
  return r;
}

Parsed parse_hex(const char* p, const char* last) {
  Parsed r;
  u64 m = 0;
  std::int64_t exp2 = 0;
  bool sticky = false;
  auto take = [&](int v, bool fraction) {
    r.any_digit = true;
    if (m == 0 && v == 0) {
      if (fraction) exp2 -= 4;
      return;
    }
    if (m < (u64{1} << 60)) {  // room for four more bits
      m = (m << 4) | static_cast<u64>(v);
      if (fraction) exp2 -= 4;
    } else {
      sticky = sticky || v != 0;
      if (!fraction) exp2 += 4;
    }
  };
  for (; p != last && hex_digit(*p) >= 0; ++p) take(hex_digit(*p), false);
  if (p != last && *p == '.') {
    const char* q = p + 1;
    for (; q != last && hex_digit(*q) >= 0; ++q) take(hex_digit(*q), true);
    if (r.any_digit) p = q;
  }
  if (!r.any_digit) return r;
  const std::int64_t exponent = read_exponent(p, last, 'p');
  r.end = p;
  if (m == 0) return r;
  r.nonzero = true;
  r.magnitude = binary_to_double(m, exp2 + exponent, sticky);
  return r;
}

}  // namespace

std::from_chars_result read_double_fallback(const char* first, const char* last, double& value,
                                            std::chars_format format) {
  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (negative) ++p;

  if (starts_with_word(p, last, "inf")) {
    value = with_sign(std::numeric_limits<double>::infinity(), negative);
    return {p + (starts_with_word(p, last, "infinity") ? 8 : 3), std::errc()};
  }
  if (starts_with_word(p, last, "nan")) {
    const char* end = p + 3;
    const char* q = end;
    if (q != last && *q == '(') {
      for (++q; q != last && (is_digit(*q) || (lower(*q) >= 'a' && lower(*q) <= 'z') || *q == '_');)
        ++q;
      if (q != last && *q == ')') end = q + 1;
    }
    value = with_sign(std::numeric_limits<double>::quiet_NaN(), negative);
    return {end, std::errc()};
  }

  const Parsed r = format == std::chars_format::hex ? parse_hex(p, last) : parse_decimal(p, last);
  if (!r.any_digit) return {first, std::errc::invalid_argument};
  if (r.nonzero && (r.magnitude == 0.0 || r.magnitude == std::numeric_limits<double>::infinity()))
    return {r.end, std::errc::result_out_of_range};
  value = with_sign(r.magnitude, negative);
  return {r.end, std::errc()};
}

std::from_chars_result read_double(const char* first, const char* last, double& value,
                                   std::chars_format format) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  return std::from_chars(first, last, value, format);
#else
  return read_double_fallback(first, last, value, format);
#endif
}

}  // namespace kt::io
