// read_double_fallback, the reader of doubles for standard libraries
// without the floating-point std::from_chars, against std::from_chars where
// the library has it (ptr, ec and bits), and everywhere against values known
// by construction: the midpoints between neighbouring doubles and the
// numbers just above and below them, written out exactly; every double's
// shortest round-trip and hexadecimal forms; subnormals; out-of-range and
// malformed texts.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>
#include <version>

#include <gtest/gtest.h>

#include "io/read_double.h"

namespace {

using kt::io::read_double_fallback;

#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
// The same macro test guards the std::from_chars call in expect_as_std. An ordinary if on have_std
// could not replace that one, because both branches of it must compile, and the call has no
// overload for double where the library lacks it.
constexpr bool have_std = true;
#else
constexpr bool have_std = false;
#endif

// What one read did: the characters consumed from the start of the text, the error code, and the
// double left behind, which is still the caller's starting value when nothing was stored.
struct Outcome {
  std::ptrdiff_t used;
  std::errc ec;
  double value;
};

Outcome fallback(const std::string& text, std::chars_format format) {
  // Rows that expect an error list -7.0 as their value, so a reader that stores a zero or an
  // infinity before reporting the error fails the comparison.
  double value = -7.0;  // untouched unless read
  const auto r = read_double_fallback(text.data(), text.data() + text.size(), value, format);
  return {r.ptr - text.data(), r.ec, value};
}

// NaN equals NaN of the same sign (the payload is the library's choice).
bool same_value(double a, double b) {
  // NaN is unequal even to itself, so it has to be settled before the bits are compared. The sign
  // still counts: "-NaN" must come back with its sign bit set.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  // Comparing bits tells -0.0 from 0.0, which == would call equal, and admits no error in the last
  // place.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

std::string describe(const Outcome& o) {
  char text[64];
  // %a shows the double exactly, so two values one bit apart look different in the failure
  // message.
  std::snprintf(text, sizeof text, " used %td ec %d value %a", o.used, static_cast<int>(o.ec), o.value);
  return text;
}

// Against std::from_chars, when the library has it.
void expect_as_std(const std::string& text, std::chars_format format) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  // It starts from the same -7.0 as fallback(), so a value that both readers leave alone compares
  // equal.
  double value = -7.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value, format);
  const Outcome expected{r.ptr - text.data(), r.ec, value};
  const Outcome actual = fallback(text, format);
  // All three parts must agree on failures too: an out-of-range number still reports how many
  // characters it spans.
  EXPECT_TRUE(actual.used == expected.used && actual.ec == expected.ec &&
              same_value(actual.value, expected.value))
      << "'" << text << "' (" << (format == std::chars_format::hex ? "hex" : "general")
      << "):" << describe(actual) << " instead of" << describe(expected);
#else
  static_cast<void>(text);
  static_cast<void>(format);
#endif
}

// A whole text that must read as `expected`.
void expect_reads(const std::string& text, std::chars_format format, double expected) {
  const Outcome o = fallback(text, format);
  // The count must equal the length of the text, so a reader that stops early fails even if the
  // value happens to be right.
  EXPECT_TRUE(o.used == static_cast<std::ptrdiff_t>(text.size()) && o.ec == std::errc() &&
              same_value(o.value, expected))
      << "'" << text << "':" << describe(o) << ", expected " << expected;
  expect_as_std(text, format);
}

// Each row is checked against its own written outcome first, so the tables test the reader even
// where the library offers nothing to compare with.
TEST(ReadDouble, EdgeAndMalformedTextsAsFromChars) {
  // {text, used, ec, value (when read)}; the value -7 means untouched.
  struct Case {
    const char* text;
    std::ptrdiff_t used;
    std::errc ec;
    double value;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr std::errc ok{}, range = std::errc::result_out_of_range, bad = std::errc::invalid_argument;
  // An exponent without digits is not part of the number: "1e+" uses 1 character. "0x10" reads
  // only its 0. The smallest subnormal is about 4.94e-324 and half of it about
  // 2.47032822920623272e-324, so the text ending in 327 rounds to zero and is out of range, while
  // the one ending in 328 rounds up to the subnormal. At the top, ...158e308 rounds down to the
  // largest double and ...159e308 lies past the halfway point to 2^1024. Exponents too long for a
  // 64-bit integer must still be consumed whole.
  const Case general[] = {
      {"0", 1, ok, 0.0},           {"-0", 2, ok, -0.0},         {"1.5", 3, ok, 1.5},
      {".5", 2, ok, 0.5},          {"1.", 2, ok, 1.0},          {"1e3", 3, ok, 1000.0},
      {"1E+3", 4, ok, 1000.0},     {"1e-3", 4, ok, 0.001},      {"1e", 1, ok, 1.0},
      {"1e+", 1, ok, 1.0},         {"1.5e-", 3, ok, 1.5},       {"0e999999", 8, ok, 0.0},
      {"1,5", 1, ok, 1.0},         {"1.2.3", 3, ok, 1.2},       {"0x10", 1, ok, 0.0},
      {"1e400", 5, range, -7.0},   {"-1e400", 6, range, -7.0},  {"1e-400", 6, range, -7.0},
      {"2e-324", 6, range, -7.0},  {"3e-324", 6, ok, 4.9406564584124654e-324},
      {"1.7976931348623158e308", 22, ok, 1.7976931348623157e308},
      {"1.7976931348623159e308", 22, range, -7.0},
      {"2.4703282292062327e-324", 23, range, -7.0},
      {"2.4703282292062328e-324", 23, ok, 4.9406564584124654e-324},
      {"1e-99999999999999999999", 23, range, -7.0},
      {"1e99999999999999999999", 22, range, -7.0},
      {"inf", 3, ok, inf},         {"-Infinity", 9, ok, -inf},  {"infin", 3, ok, inf},
      {"nan", 3, ok, nan},         {"-NaN", 4, ok, -nan},       {"nan(ab_1)", 9, ok, nan},
      {"nan(", 3, ok, nan},        {"nan(a-b)", 3, ok, nan},
      {"", 0, bad, -7.0},          {"-", 0, bad, -7.0},         {"+1", 0, bad, -7.0},
      {" 1", 0, bad, -7.0},        {".", 0, bad, -7.0},         {"-.e1", 0, bad, -7.0},
      {"e5", 0, bad, -7.0},        {"--1", 0, bad, -7.0},       {"in", 0, bad, -7.0},
      {"na", 0, bad, -7.0},
  };
  for (const Case& c : general) {
    const Outcome o = fallback(c.text, std::chars_format::general);
    EXPECT_TRUE(o.used == c.used && o.ec == c.ec && same_value(o.value, c.value))
        << "'" << c.text << "':" << describe(o);
    expect_as_std(c.text, std::chars_format::general);
  }
  // Here e is a digit and only p starts an exponent, a power of two: "1e400" is 0x1e400 = 123904.
  // "1p-1075" is exactly half the smallest subnormal, and the tie goes to the even side, zero,
  // hence out of range; any further nonzero digit, as in "1.00000000000000000001p-1075", lifts it
  // to the subnormal. "1.fffffffffffff8p1023" is likewise a tie that goes up to 2^1024, while the
  // row with 7ffff falls just short and gives the largest double.
  const Case hex[] = {
      {"1p0", 3, ok, 1.0},           {"1.8p1", 5, ok, 3.0},          {"A", 1, ok, 10.0},
      {"1e400", 5, ok, 123904.0},    {".8", 2, ok, 0.5},             {"1p", 1, ok, 1.0},
      {"1p-1074", 7, ok, 4.9406564584124654e-324},
      {"1p-1075", 7, range, -7.0},   {"1.8p-1075", 9, ok, 4.9406564584124654e-324},
      {"1.00000000000000000001p-1075", 28, ok, 4.9406564584124654e-324},
      {"1.fffffffffffff8p1023", 21, range, -7.0},
      {"1.fffffffffffff7ffffp1023", 25, ok, 1.7976931348623157e308},
      {"1p1024", 6, range, -7.0},    {"0x1p3", 1, ok, 0.0},          {"g", 0, bad, -7.0},
      {"0p99999999999", 13, ok, 0.0},
  };
  for (const Case& c : hex) {
    const Outcome o = fallback(c.text, std::chars_format::hex);
    EXPECT_TRUE(o.used == c.used && o.ec == c.ec && same_value(o.value, c.value))
        << "'" << c.text << "' (hex):" << describe(o);
    expect_as_std(c.text, std::chars_format::hex);
  }
}

// The exact decimal expansion of a long double (glibc prints it exactly).
std::string exact_decimal(long double x) {
  // A midpoint of two doubles is a multiple of 2^-1075, so it has at most 1075 decimal places.
  // Near 2^-1022 some 307 of those are leading zeros, which leaves about 768 significant digits,
  // within the 801 printed here.
  std::vector<char> text(1200);
  std::snprintf(text.data(), text.size(), "%.800Le", x);
  return text.data();
}

// Doubles of every binade, subnormals and the largest among them.
std::vector<double> sample_doubles() {
  // The fixed seed gives the same samples on every run, so a failure can be repeated.
  std::mt19937_64 rng(43);
  std::vector<double> out = {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::max(), 1.0, 0.1, 5e-324, 2.2250738585072009e-308};
  for (int k = 0; k < 3000; ++k) {
    // The shift clears the sign bit. The exponent bits are random, so the samples spread over all
    // magnitudes instead of crowding near 1.
    const double x = std::bit_cast<double>(rng() >> 1);
    // An exponent field of all ones, about 1 draw in 2048, is an infinity or a NaN and is dropped.
    if (std::isfinite(x)) out.push_back(x);
  }
  // Shifting by 13 leaves 51 bits, which fit inside the 52-bit fraction, so the exponent field is
  // 0.
  for (int k = 0; k < 500; ++k) out.push_back(std::bit_cast<double>(rng() >> 13));  // subnormals
  return out;
}

TEST(ReadDouble, MidpointsBetweenDoublesRoundToEvenAndTheirNeighboursAway) {
  if (std::numeric_limits<long double>::digits < 54)
    GTEST_SKIP() << "the midpoints need a long double wider than double";
  for (const double x : sample_doubles()) {
    const double next = std::nextafter(x, std::numeric_limits<double>::infinity());
    // The largest double has no finite neighbour above it, so it has no midpoint to test.
    if (!std::isfinite(next)) continue;
    // The sum of two neighbours needs at most 54 bits, hence the check on long double above. For x
    // = 1 the midpoint is 1 + 2^-53.
    const long double mid = (static_cast<long double>(x) + next) / 2;  // exact
    // Neighbours differ in their lowest bit, so exactly one of them is even and takes the tie. 1.0
    // has a lowest bit of 0, so 1 + 2^-53 reads as 1.0.
    const bool x_even = (std::bit_cast<std::uint64_t>(x) & 1) == 0;
    expect_reads(exact_decimal(mid), std::chars_format::general, x_even ? x : next);
    // One step of long double to either side breaks the tie, and evenness no longer matters.
    const long double up = std::nextafter(mid, static_cast<long double>(next));
    const long double down = std::nextafter(mid, static_cast<long double>(x));
    expect_reads(exact_decimal(up), std::chars_format::general, next);
    expect_reads(exact_decimal(down), std::chars_format::general, x);
    // A nonzero digit far beyond the 780 kept ones still lifts a midpoint.
    std::string above = exact_decimal(mid);
    // The digits go in before the exponent, after the 800 decimals already there, so the 1 stands
    // at decimal place 1101.
    above.insert(above.find('e'), std::string(300, '0') + "1");
    expect_reads(above, std::chars_format::general, next);
  }
}

TEST(ReadDouble, EveryDoublesPrintedFormsReadBack) {
  // The largest double has 309 digits before the point; with the point, 20 decimals and the
  // terminator that makes 331 characters.
  char text[512];  // %.20f of the largest doubles
  for (const double x : sample_doubles()) {
    // Seventeen significant digits identify a double, so the first two forms must give x back.
    // %.20f cuts small numbers short and need not.
    for (const char* form : {"%.17g", "%.17e", "%.20f"}) {
      std::snprintf(text, sizeof text, form, x);
      const Outcome o = fallback(text, std::chars_format::general);
      if (std::strcmp(form, "%.20f") == 0) {  // rounded to 20 decimals: as strtod reads it
        const double expected = std::strtod(text, nullptr);
        // A tiny x such as 5e-324 prints as zeros only. That text is left to the comparison with
        // std::from_chars below.
        if (expected != 0.0) {
          EXPECT_TRUE(same_value(o.value, expected)) << text;
        }
        expect_as_std(text, std::chars_format::general);
        continue;
      }
      EXPECT_TRUE(same_value(o.value, x) && o.ec == std::errc()) << text << describe(o);
      expect_as_std(text, std::chars_format::general);
    }
    // Dropping two characters is right only because no sample is negative; a minus sign would come
    // before the 0x.
    std::snprintf(text, sizeof text, "%a", x);  // 0x1.8p+1: read without its 0x
    expect_reads(text + 2, std::chars_format::hex, x);
    std::snprintf(text, sizeof text, "%.3a", x);  // rounded by printf to nearest
    // strtod needs the 0x to read hexadecimal, so it gets the whole text and the reader gets the
    // rest.
    const double rounded = std::strtod(text, nullptr);
    if (std::isinf(rounded)) {  // the largest doubles round up to 2^1024
      EXPECT_EQ(fallback(text + 2, std::chars_format::hex).ec, std::errc::result_out_of_range);
      expect_as_std(text + 2, std::chars_format::hex);
    } else {
      expect_reads(text + 2, std::chars_format::hex, rounded);
    }
  }
}

TEST(ReadDouble, RandomTextsReadAsTheCorrectlyRoundedValue) {
  std::mt19937_64 rng(47);
  for (int k = 0; k < 20000; ++k) {
    std::string text;
    if (rng() % 4 == 0) text += '-';
    const int digits = 1 + static_cast<int>(rng() % 40);
    // With point equal to digits the loop never writes a point, and with 0 the text starts with
    // one, so integers and forms like ".25" both occur.
    const int point = static_cast<int>(rng() % (digits + 1));
    for (int i = 0; i < digits; ++i) {
      if (i == point) text += '.';
      text += static_cast<char>('0' + rng() % 10);
    }
    // Exponents run from -360 to 339, far enough for both underflow and overflow.
    text += 'e' + std::to_string(static_cast<int>(rng() % 700) - 360);
    // strtod is correctly rounded in glibc; its ERANGE also covers subnormal
    // results, so only its zero and infinite results mean out of range.
    const double expected = std::strtod(text.c_str(), nullptr);
    const Outcome o = fallback(text, std::chars_format::general);
    // The digit found must stand before the e: in "0.0e12" the first nonzero digit belongs to the
    // exponent, so the number is zero and must read without an error.
    const bool nonzero = text.find_first_of("123456789") < text.find('e');
    if (nonzero && (expected == 0.0 || std::isinf(expected))) {
      EXPECT_EQ(o.ec, std::errc::result_out_of_range) << text;
    } else {
      EXPECT_TRUE(o.ec == std::errc() && same_value(o.value, expected)) << text << describe(o);
    }
    expect_as_std(text, std::chars_format::general);
  }
  // Long hexadecimal mantissas around the subnormal and overflow edges.
  for (int k = 0; k < 5000; ++k) {
    std::string text = "1.";
    // The bound is drawn afresh on each pass, so a mantissa gets 13 to 22 digits. Thirteen fill
    // the 52 fraction bits, and further ones call for rounding.
    for (int i = 0; i < 13 + static_cast<int>(rng() % 10); ++i) text += "0123456789abcdef"[rng() % 16];
    // The exponents are -1080 to -1021 or 1015 to 1026, on both sides of each limit.
    const int e = rng() % 2 == 0 ? -1080 + static_cast<int>(rng() % 60) : 1015 + static_cast<int>(rng() % 12);
    text += 'p' + std::to_string(e);
    const double expected = std::strtod(("0x" + text).c_str(), nullptr);
    const Outcome o = fallback(text, std::chars_format::hex);
    // The mantissa starts with 1, so a zero from strtod can only mean underflow, and no test for a
    // zero text is needed.
    if (expected == 0.0 || std::isinf(expected)) {
      EXPECT_EQ(o.ec, std::errc::result_out_of_range) << text;
    } else {
      EXPECT_TRUE(o.ec == std::errc() && same_value(o.value, expected)) << text << describe(o);
    }
    expect_as_std(text, std::chars_format::hex);
  }
  if (!have_std) GTEST_LOG_(INFO) << "no std::from_chars for double here: compared with strtod only";
}

}  // namespace
