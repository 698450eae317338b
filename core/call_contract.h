// The host-free part of a call's contract: the working size derived from
// cache_budget, the elapsed time from two clock readings, the argument
// checks with their message texts, the warnings and the report lines.  The
// MEX gateways and the Python module both build their messages here, so a
// refusal reads the same from every host.
#pragma once

#include <cmath>
#include <cstdint>

namespace kt {

// floor((cache_budget / divisor) * 0.25), computed in double and limited to
// `limit` before the conversion to integer, so that a huge or infinite budget
// gives the limit.  The pair trainers raise a result below 1 to 1 themselves.
std::int32_t working_size(double cache_budget, std::int32_t divisor, std::int32_t limit);

// (double(end) - double(start)) * 0.001: multiplied, not divided by 1000,
// which differs in the last bit for some counts.
double elapsed_seconds_between(std::int64_t start_ms, std::int64_t end_ms);

// The ridges a training call accepts: 0 <= ridge < 2^1022 (so not NaN and
// not infinite).  Above that, the pair step's denominator
// (K(j,j) + ridge) + (K(i,i) + ridge) - 2 K(i,j) can overflow to infinity;
// every step is then 0, the gradient never moves, and a run would spin until
// its iteration limit instead of returning.
inline constexpr double ridge_limit = 0x1p1022;

// The rules of a training call's four settings, written once: the MEX
// gateways, the Python module, pairfit and pairfit-mpi word their refusals
// each for their own callers, from these.  Ordered comparisons are false
// for NaN, so every rule also refuses NaN.
inline bool kernel_scale_is_accepted(double kernel_scale) {
  return kernel_scale >= 0.0 && std::isfinite(kernel_scale);
}

inline bool ridge_is_accepted(double ridge) { return ridge >= 0.0 && ridge < ridge_limit; }

// tol above 0, or only not below 0 for a trainer whose tol may be 0.
inline bool tol_is_accepted(double tol, bool tol_may_be_zero) {
  return tol_may_be_zero ? tol >= 0.0 : tol > 0.0;
}

inline bool cache_budget_is_accepted(double cache_budget) { return cache_budget >= 0.0; }

// The first of the four settings, in the order kernel_scale, ridge, tol,
// cache_budget, that its rule refuses.
enum class RefusedSetting { none, kernel_scale, ridge, tol, cache_budget };

inline RefusedSetting first_refused_setting(bool tol_may_be_zero, double kernel_scale, double ridge,
                                            double tol, double cache_budget) {
  if (!kernel_scale_is_accepted(kernel_scale)) return RefusedSetting::kernel_scale;
  if (!ridge_is_accepted(ridge)) return RefusedSetting::ridge;
  if (!tol_is_accepted(tol, tol_may_be_zero)) return RefusedSetting::tol;
  if (!cache_budget_is_accepted(cache_budget)) return RefusedSetting::cache_budget;
  return RefusedSetting::none;
}

// How a host lays out its pattern matrices: the MEX files take d by n (one
// pattern per column), the Python module n by d (one pattern per row).  The
// bytes are the same; only the words of the messages differ.
enum class PatternLayout { per_column, per_row };

// The text of a refusal, warning or report line; empty when there is none.
struct Message {
  char text[400] = {};  // room for "%f" of the largest double
  bool empty() const { return text[0] == '\0'; }
};

// "<name> must be a real, full, double matrix, one pattern per column."
Message patterns_type_message(const char* name, PatternLayout layout);

// "<name> must have fewer than 2^31 rows and columns." when either extent
// is above 2^31 - 1; empty otherwise.
Message check_pattern_extents(const char* name, double rows, double columns);

// "X must have at least <min> column(s) (one pattern per column)." when
// there are fewer patterns than that; empty otherwise.
Message check_pattern_count(std::uint64_t patterns, std::int32_t min_patterns,
                            PatternLayout layout);

// "<name> must be a real, full, double array."
Message values_type_message(const char* name);

// "y must hold at least as many values as X has columns (<n>), not <count>."
// when count < n; empty otherwise.
Message check_target_count(std::uint64_t n, std::uint64_t count, PatternLayout layout);

// "<name> must be a real numeric scalar."
Message scalar_type_message(const char* name);

// "kernel_scale must be finite and not negative." unless it is; empty otherwise.
Message check_kernel_scale(double kernel_scale);

// The four settings of a training call in turn (kernel_scale, ridge, tol,
// cache_budget): the message of the first one refused, or empty.  tol must
// be above 0, or only not below 0 when tol_may_be_zero.  NaN is refused
// everywhere.
Message check_training_settings(bool tol_may_be_zero, double kernel_scale, double ridge, double tol,
                                double cache_budget);

// kernel_predict: "alpha must hold one value per column of X (<n>), not
// <count>." when count != n; empty otherwise.
Message check_coefficient_count(std::uint64_t n, std::uint64_t count, PatternLayout layout);

// kernel_predict: "Z must have as many rows as X (<d>), not <dz>." when
// they differ; empty otherwise.
Message check_new_pattern_length(std::uint64_t d, std::uint64_t dz, PatternLayout layout);

// "not enough memory for the scratch arrays; lower cache_budget."
inline constexpr const char* out_of_memory_text =
    "not enough memory for the scratch arrays; lower cache_budget.";

// The pair trainers' warning: "stopped after <iterations> iterations without
// reaching tol; the results are those of the last iteration."
Message pair_iteration_limit_message(std::int32_t iterations);

// krylov_fit's warnings after a stop other than at tol: the curvature that
// was 0 or not finite, or the iteration limit.
Message not_positive_definite_message(double curvature, double iterations);
Message reduced_iteration_limit_message(double iterations);

// cholesky_fit's two errors.  Before anything is allocated, when the budget
// cannot hold its matrix and factor: "cache_budget is <budget> bytes, below
// the <needed> bytes that the kernel matrix and its factor need for <n>
// patterns; raise cache_budget to at least <needed>."  After the factor, for
// a 0-based pivot index that was not above 0: "K + ridge*I is not positive
// definite in floating point: pivot <pivot + 1> of <n> (counting from 1) is
// not above 0 or is NaN; raise ridge, or remove coincident patterns or patterns
// that are not finite."
Message budget_too_small_message(double cache_budget, double bytes_needed, std::int32_t n);
Message pivot_not_positive_message(std::int32_t pivot, std::int32_t n);

// Leave-one-out's two refusals.  When the budget cannot hold the matrix,
// its factor and leave-one-out's scratch: "cache_budget is <budget> bytes,
// below the <needed> bytes that the kernel matrix, its factor and
// leave-one-out need for <n> patterns; raise cache_budget to at least
// <needed>."  With fewer than 2 patterns: "leave-one-out needs at least 2
// patterns, not <n>." (with one, no pattern is left to train on).
Message loo_budget_too_small_message(double cache_budget, double bytes_needed, std::int32_t n);
Message loo_pattern_count_message(std::int32_t n);

// Every trainer's error when the user stopped the run (Ctrl-C):
// "Training interrupted after <iterations> iterations."
Message interrupted_message(std::int64_t iterations);

// The three report lines, each ending in a newline:
//   "Number of kernel evaluation is %.0f."
//   "Objectve function is %f"
//   "Elapsed time is %f seconds."
struct RunReport {
  Message lines[3];
};
RunReport format_run_report(double kernel_evaluations, double dual_objective,
                            double elapsed_seconds);

}  // namespace kt
