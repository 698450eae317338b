// Numbers and sizes as the programs and the Python module read them from
// text: a finite double in the C locale's syntax, and a memory size such as
// 64M.  Plain functions over a token that return nothing on bad input.
#pragma once

#include <optional>
#include <string_view>

namespace kt::io {

// The whole token as a finite double: an optional sign ('+' too), then what
// std::from_chars reads in its general form (decimal, exponent optional).
std::optional<double> parse_finite_number(std::string_view token);

// A memory size: a number of bytes, optionally followed by K, M or G (any
// case, powers of 1024).  Not negative and finite; fractions are allowed
// ("1.5G").
std::optional<double> parse_memory_size(std::string_view token);

}  // namespace kt::io
