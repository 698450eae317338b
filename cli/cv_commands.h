// The commands `pairfit cv` (k-fold cross-validation of one setting) and
// `pairfit grid` (the same over a grid of kernel_scale and ridge values), and
// both with --loo: exact leave-one-out from cholesky_fit's factor.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kt::cli {

// Both take pairfit's argc and argv (argv[1] is the command) and return
// its exit status: 0, 1 for bad input or an output not written, 2 for a
// malformed command line.
int run_cv_command(int argc, char** argv);
int run_grid_command(int argc, char** argv);

// The usage lines of both commands, for pairfit --help.
void print_cv_usage(std::FILE* to);

struct ValueListResult {
  std::vector<double> values;  // empty on error
  std::string error;
};

// A grid axis: "a,b,c", each item a number or 2^E, or a base-2 range
// "2^A:2^B:S": 2^(A + i*S) for i = 0, 1, ... while A + i*S <= B, with S > 0
// and A <= B (up to 10,000 values).  2^E is exact for a whole E.
ValueListResult parse_value_list(std::string_view text);

}  // namespace kt::cli
