/*
 * Holds the wording of the argument checks, warnings and reports, plus two small calculations that
 * go with them. The check functions return an empty Message when the value is accepted and the
 * complaint otherwise, so callers test the message rather than a flag; the remaining message
 * functions only build text and leave the decision to the caller. All text passes through
 * format_message into a Message with a fixed buffer, returned by value. Nothing here keeps state
 * between calls.
 */
#include "core/call_contract.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace kt {

namespace {

constexpr double int32_max = 2147483647.0;

// Text longer than the Message's buffer is cut, still with its terminating NUL. The attribute lets
// the compiler check the arguments against the format, which is the first parameter.
[[gnu::format(printf, 1, 2)]] Message format_message(const char* format, ...) {
  Message message;
  va_list args;
  va_start(args, format);
  std::vsnprintf(message.text, sizeof message.text, format, args);
  va_end(args);
  return message;
}

// Goes through "%s" so that a percent sign in `text` is printed and not taken as a conversion.
Message from_text(const char* text) { return format_message("%s", text); }

// std::uint64_t may be unsigned long, while %llu demands unsigned long long.
unsigned long long wide(std::uint64_t value) { return static_cast<unsigned long long>(value); }

bool per_row(PatternLayout layout) { return layout == PatternLayout::per_row; }

}  // namespace

// A quarter of cache_budget / divisor, rounded down and at most `limit`: a budget of 1000 with
// divisor 10 gives 25, or 20 under a limit of 20. A small budget can give 0, which the caller has
// to handle. The budget must not be NaN and the divisor not 0.
std::int32_t working_size(double cache_budget, std::int32_t divisor, std::int32_t limit) {
  double size = std::floor((cache_budget / static_cast<double>(divisor)) * 0.25);
  // The cap comes before the conversion, because a double beyond the int32 range, infinity
  // included, has no defined integer value.
  if (size > static_cast<double>(limit)) size = static_cast<double>(limit);
  return static_cast<std::int32_t>(size);
}

// Both times become doubles before the subtraction, so it cannot overflow. From 1500 to 4000 ms is
// 2.5 s; the result is negative if the clock was set back in between.
double elapsed_seconds_between(std::int64_t start_ms, std::int64_t end_ms) {
  return (static_cast<double>(end_ms) - static_cast<double>(start_ms)) * 0.001;
}

Message patterns_type_message(const char* name, PatternLayout layout) {
  return format_message("%s must be a real, full, double matrix, one pattern per %s.", name,
                        per_row(layout) ? "row" : "column");
}

// The extents arrive as doubles, so that a size beyond int32 can still be compared: 2147483647
// passes, 2147483648 is refused.
Message check_pattern_extents(const char* name, double rows, double columns) {
  if (rows > int32_max || columns > int32_max)
    return format_message("%s must have fewer than 2^31 rows and columns.", name);
  return {};
}

// `min_patterns` must not be negative, as the conversion to unsigned would turn it into a huge
// minimum. The noun follows the number: "at least 1 row", "at least 2 rows".
Message check_pattern_count(std::uint64_t patterns, std::int32_t min_patterns,
                            PatternLayout layout) {
  if (patterns >= static_cast<std::uint64_t>(min_patterns)) return {};
  const char* line = per_row(layout) ? "row" : "column";
  return format_message("X must have at least %d %s%s (one pattern per %s).", min_patterns, line,
                        min_patterns == 1 ? "" : "s", line);
}

Message values_type_message(const char* name) {
  return format_message("%s must be a real, full, double array.", name);
}

// Surplus targets are accepted: 5 patterns with 7 values pass, with 4 they do not.
// check_coefficient_count, by contrast, wants an exact match.
Message check_target_count(std::uint64_t n, std::uint64_t count, PatternLayout layout) {
  if (count >= n) return {};
  return format_message("y must hold at least as many values as X has %s (%llu), not %llu.",
                        per_row(layout) ? "rows" : "columns", wide(n), wide(count));
}

Message scalar_type_message(const char* name) {
  return format_message("%s must be a real numeric scalar.", name);
}

Message check_kernel_scale(double kernel_scale) {
  if (kernel_scale_is_accepted(kernel_scale)) return {};
  return from_text("kernel_scale must be finite and not negative.");
}

// Reports one setting at a time, the first that first_refused_setting names. `tol_may_be_zero`
// affects both that test and the wording for tol.
Message check_training_settings(bool tol_may_be_zero, double kernel_scale, double ridge, double tol,
                                double cache_budget) {
  switch (first_refused_setting(tol_may_be_zero, kernel_scale, ridge, tol, cache_budget)) {
    case RefusedSetting::none:
      return {};
    case RefusedSetting::kernel_scale:
      // The value is tested again in there, so both tests must follow the same rule; otherwise a
      // refused scale would come back as an empty message, which means accepted.
      return check_kernel_scale(kernel_scale);
    case RefusedSetting::ridge:
      return from_text("ridge must be a number not below 0 and below 2^1022.");
    case RefusedSetting::tol:
      return from_text(tol_may_be_zero ? "tol must be a number not below 0."
                                       : "tol must be a number above 0.");
    case RefusedSetting::cache_budget:
      return from_text("cache_budget must be a number not below 0.");
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator lacks its case.
  return {};
}

Message check_coefficient_count(std::uint64_t n, std::uint64_t count, PatternLayout layout) {
  if (count == n) return {};
  return format_message("alpha must hold one value per %s of X (%llu), not %llu.",
                        per_row(layout) ? "row" : "column", wide(n), wide(count));
}

// Compares the length of a pattern, not the number of patterns, so the words are swapped against
// the other checks: with one pattern per row the length is the number of columns.
Message check_new_pattern_length(std::uint64_t d, std::uint64_t dz, PatternLayout layout) {
  if (dz == d) return {};
  return format_message("Z must have as many %s as X (%llu), not %llu.",
                        per_row(layout) ? "columns" : "rows", wide(d), wide(dz));
}

Message pair_iteration_limit_message(std::int32_t iterations) {
  return format_message(
      "stopped after %d iterations without reaching tol; "
      "the results are those of the last iteration.",
      iterations);
}

// %g also prints an infinite or NaN curvature legibly, which the text allows for. The iteration
// count is a double, and %.0f shows it without a fraction.
Message not_positive_definite_message(double curvature, double iterations) {
  return format_message(
      "direction'*A*direction = %g in iteration %.0f: the reduced kernel system is "
      "not positive definite (ridge 0 with duplicated patterns, say) or holds values "
      "that are not finite; the results are those of the last iterate.",
      curvature, iterations);
}

// Speaks of cache_budget in bytes; training_error_text in cli/training.cpp has the counterpart for
// --cache. The size needed appears twice, as the shortfall and as the advice.
Message budget_too_small_message(double cache_budget, double bytes_needed, std::int32_t n) {
  return format_message(
      "cache_budget is %.0f bytes, below the %.0f bytes that the kernel matrix and its "
      "factor need for %d patterns; raise cache_budget to at least %.0f.",
      cache_budget, bytes_needed, static_cast<int>(n), bytes_needed);
}

Message loo_budget_too_small_message(double cache_budget, double bytes_needed, std::int32_t n) {
  return format_message(
      "cache_budget is %.0f bytes, below the %.0f bytes that the kernel matrix, its factor "
      "and leave-one-out need for %d patterns; raise cache_budget to at least %.0f.",
      cache_budget, bytes_needed, static_cast<int>(n), bytes_needed);
}

Message loo_pattern_count_message(std::int32_t n) {
  return format_message("leave-one-out needs at least 2 patterns, not %d.", static_cast<int>(n));
}

// `pivot` counts from 0 and is printed from 1: pivot 0 of 5 patterns reads "pivot 1 of 5".
Message pivot_not_positive_message(std::int32_t pivot, std::int32_t n) {
  return format_message(
      "K + ridge*I is not positive definite in floating point: pivot %d of %d (counting "
      "from 1) is not above 0 or is NaN; raise ridge, or remove coincident patterns or "
      "patterns that are not finite.",
      static_cast<int>(pivot) + 1, static_cast<int>(n));
}

// train_outcome in cli/training.cpp uses this text as its error, so a change here also changes
// what pairfit prints after Ctrl-C.
Message interrupted_message(std::int64_t iterations) {
  return format_message("Training interrupted after %lld iterations.",
                        static_cast<long long>(iterations));
}

// Takes the count as a double, unlike pair_iteration_limit_message, so counts beyond int32 such as
// 3000000000 are printed in full.
Message reduced_iteration_limit_message(double iterations) {
  return format_message(
      "stopped after %.0f iterations without reaching tol; the results are those "
      "of the last iteration.",
      iterations);
}

// Each line carries its own newline, unlike the other messages, so a caller prints the three in
// order and adds nothing. The time has six decimals: 2.5 is shown as 2.500000.
RunReport format_run_report(double kernel_evaluations, double dual_objective,
                            double elapsed_seconds) {
  RunReport report;
  report.lines[0] = format_message("Number of kernel evaluation is %.0f.\n", kernel_evaluations);
  report.lines[1] = format_message("Objectve function is %f\n", dual_objective);
  report.lines[2] = format_message("Elapsed time is %f seconds.\n", elapsed_seconds);
  return report;
}

}  // namespace kt
