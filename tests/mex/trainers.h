// The deliverables whose gateways the host tests exercise, with what sets
// each apart.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kt::testing {

struct Trainer {
  std::string name;
  int min_patterns;      // 1 for the pair trainers, 2 for conjugate gradients
  bool tol_may_be_zero;  // false: tol must be above 0
  int scratch_arrays;    // mxCalloc calls of one call
  // pcg_fit: cache_budget is the rank of its preconditioner, which changes
  // the iterates; a budget of n or more columns gives the full rank.
  bool budget_sets_rank = false;
};

inline const std::vector<Trainer>& trainers() {
  static const std::vector<Trainer> table = {
      {"pairfit_maxviol", 1, false, 7},
      {"pairfit_maxgain", 1, false, 8},
      {"krylov_fit", 2, true, 7},
      {"pcg_fit", 1, true, 15, true},
  };
  return table;
}

inline std::string host_module_path(const std::string& name) {
  return std::string(KT_MEX_HOST_DIR) + "/" + name + KT_MEX_HOST_SUFFIX;
}

// The three report lines that a trainer's MEX file prints for these figures.
inline std::string report(double kernel_evaluations, double objective, double seconds) {
  char text[256];
  std::snprintf(text, sizeof text,
                "Number of kernel evaluation is %.0f.\nObjectve function is %f\n"
                "Elapsed time is %f seconds.\n",
                kernel_evaluations, objective, seconds);
  return text;
}

}  // namespace kt::testing
