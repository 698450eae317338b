// Reading a double from text as std::from_chars does: the C locale's
// syntax whatever the process's locale, the correctly rounded value, the
// whole of the longest valid prefix.  Some standard libraries lack the
// floating-point from_chars (libc++ before LLVM 20, which Apple's toolchain
// ships); read_double uses it where it exists and read_double_fallback
// otherwise, which reads the same texts to the same doubles:
//   general: [-] digits [. digits] [(e|E) [+|-] digits], at least one digit
//            in the mantissa; an exponent without digits is not part of it;
//   hex:     the same with hexadecimal digits and a binary exponent p|P, and
//            no 0x prefix;
//   both:    [-] inf | infinity | nan | nan(letters, digits, _), any case.
// Results are rounded to nearest, ties to even, subnormals included.  A
// finite text whose value rounds to infinity, or to zero from a nonzero
// value, gives result_out_of_range and leaves value untouched; a text with
// no valid prefix gives invalid_argument with ptr == first.  A NaN is the
// default quiet NaN with the text's sign.
#pragma once

#include <charconv>

namespace kt::io {

std::from_chars_result read_double(const char* first, const char* last, double& value,
                                   std::chars_format format = std::chars_format::general);

std::from_chars_result read_double_fallback(const char* first, const char* last, double& value,
                                            std::chars_format format = std::chars_format::general);

}  // namespace kt::io
