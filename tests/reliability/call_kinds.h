// Every kind of call a user can make to a deliverable, good or bad, built
// from one valid argument list: each argument missing, of another class,
// complex, sparse, empty or of another shape; each setting NaN, infinite,
// negative, zero, subnormal or huge; any number of outputs from 0 to 7; too
// few, one or two patterns.  For each kind the outcome the documentation
// gives: the call returns, or it raises "<name>:<reason>".
//
// The kinds are the cross product of what each argument is for (its role)
// and what is done to it (the variant), so that a new argument or a new
// variant is covered everywhere at once.  The host tests, the memcheck run
// and the concurrency test all draw from this one table.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "mexhost.h"
#include "tests/support/fixed_problem.h"

namespace kt::reliability {

using mexhost::ArrayPtr;
using mexhost::ClassId;

// What an argument is for, and so what it accepts.
enum class Role {
  patterns,      // X: real full double matrix with at least min_patterns columns
  targets,       // y: real full double array with at least n values
  coefficients,  // alpha of kernel_predict: real full double array of exactly n values
  new_patterns,  // Z of kernel_predict: real full double matrix with X's rows
  scale,         // kernel_scale, ridge: real numeric scalar, finite, not negative
  tolerance,     // tol: real numeric scalar, above 0 (or not below 0 for krylov_fit)
  budget,        // cache_budget: real numeric scalar, not NaN, not negative
  any_scalar,    // bias: real numeric scalar of any value
};

struct Argument {
  const char* name;
  Role role;
};

struct Deliverable {
  std::string name;
  std::vector<Argument> arguments;
  int max_outputs;
  int min_patterns;
  bool tol_may_be_zero;
  bool trainer;
  // cholesky_fit: a factor of the whole matrix, whose cache_budget must
  // hold it (below that, budgetTooSmall) and whose factor stops at a NaN
  // pivot when the patterns' squared norms are not finite, or at the pivot
  // of pattern 12 of the valid problem (which repeats pattern 1) without a
  // ridge that counts.
  bool direct = false;
  // cholesky_loo: a third output of n values (the leave-one-out
  // residuals), which moves elapsed_seconds and the figures after it on.
  bool residuals = false;
};

// Where elapsed_seconds is among a trainer's outputs.
inline std::size_t elapsed_output(const Deliverable& d) { return d.residuals ? 3 : 2; }

// Whether output k holds one value per pattern (alpha, the residuals).
inline bool per_pattern_output(const Deliverable& d, std::size_t k) {
  return k == 0 || (d.residuals && k == 2);
}

// The bytes that cholesky_fit's budget must hold for n patterns; the
// threshold of cholesky_loo's too, whose scratch beyond it none of the
// variants' budgets (0, 2^-1074, 1, 1e300, Inf) falls within.
inline double direct_budget(std::size_t n) {
  const double blocks = std::ceil(static_cast<double>(n) / 96.0);
  return 8.0 * (static_cast<double>(n * n) + 6.0 * static_cast<double>(n) + 2.0 * 128 * 96 * blocks);
}

inline void PrintTo(const Deliverable& d, std::ostream* os) { *os << d.name; }

inline const std::vector<Deliverable>& deliverables() {
  static const std::vector<Deliverable> table = [] {
    const std::vector<Argument> training = {{"X", Role::patterns},       {"y", Role::targets},
                                            {"kernel_scale", Role::scale}, {"ridge", Role::scale},
                                            {"tol", Role::tolerance},      {"cache_budget", Role::budget}};
    return std::vector<Deliverable>{
        {"pairfit_maxviol", training, 6, 1, false, true},
        {"pairfit_maxgain", training, 6, 1, false, true},
        {"krylov_fit", training, 6, 2, true, true},
        {"cholesky_fit", training, 6, 1, true, true, true},
        {"cholesky_loo", training, 7, 2, true, true, true, true},
        {"pcg_fit", training, 6, 1, true, true},
        {"kernel_predict",
         {{"X", Role::patterns},
          {"alpha", Role::coefficients},
          {"bias", Role::any_scalar},
          {"kernel_scale", Role::scale},
          {"Z", Role::new_patterns}},
         1, 1, true, false},
    };
  }();
  return table;
}

inline std::string host_module_path(const std::string& name) {
  return std::string(KT_MEX_HOST_DIR) + "/" + name + KT_MEX_HOST_SUFFIX;
}

// An argument list that owns its arrays; nrhs may be below the list's size
// (the arguments past it are not passed) or above it (extra arguments).
struct Arguments {
  std::vector<ArrayPtr> owned;
  int nlhs = 1;

  std::vector<const mxArray*> list() const {
    std::vector<const mxArray*> args;
    for (const ArrayPtr& a : owned) args.push_back(a.get());
    return args;
  }
};

// The valid call: the fixed problem (13 patterns of 2 features) with the
// reference settings; kernel_predict evaluates a model on it at 3 patterns.
inline Arguments valid_arguments(const Deliverable& deliverable) {
  using namespace kt::testing;
  const FixedProblem p = fixed_problem(fixed_n, fixed_d);
  const auto d = static_cast<std::size_t>(p.d), n = static_cast<std::size_t>(p.n);
  Arguments a;
  a.owned.push_back(mexhost::make_double(d, n, p.X));
  if (deliverable.trainer) {
    a.owned.push_back(mexhost::make_double(n, 1, p.y));
    const double budget = deliverable.direct ? 1e9 : fixed_cache_budget;
    for (double v : {fixed_kernel_scale, fixed_ridge, fixed_tol, budget})
      a.owned.push_back(mexhost::make_scalar(v));
  } else {
    std::vector<double> alpha;
    for (std::size_t j = 0; j < n; ++j) alpha.push_back((static_cast<double>(j % 5) - 2.0) / 3.0);
    a.owned.push_back(mexhost::make_double(n, 1, alpha));
    a.owned.push_back(mexhost::make_scalar(0.375));
    a.owned.push_back(mexhost::make_scalar(fixed_kernel_scale));
    a.owned.push_back(mexhost::make_double(d, 3, std::vector<double>(p.X.begin(), p.X.begin() + 3 * p.d)));
  }
  a.nlhs = deliverable.max_outputs;
  return a;
}

// The outcome of a kind: "" when the call returns, else the error's reason.
using Outcome = std::string;
inline const Outcome returns = "";

struct CallKind {
  std::string what;     // "pairfit_maxviol: tol subnormal"
  Arguments arguments;
  Outcome outcome;
  std::string word;     // a word the error's message contains
  std::string variant;  // the variant alone, for counting kinds
};

namespace detail {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

inline bool is_scalar_role(Role r) {
  return r == Role::scale || r == Role::tolerance || r == Role::budget || r == Role::any_scalar;
}

// A variant replaces one argument.  `accepted_by` says which roles accept
// it; a setting value may also be accepted by a role only on some trainers.
struct Variant {
  const char* name;
  std::function<ArrayPtr(const mxArray* valid)> make;
  std::function<bool(Role, const Deliverable&)> accepted_by;
  std::function<bool(Role)> applies = [](Role) { return true; };
};

inline std::vector<std::size_t> shape(const mxArray* a) { return mexhost::dims(a); }

inline ArrayPtr with_values(const mxArray* valid, double value) {
  return mexhost::make_double_nd(shape(valid),
                                 std::vector<double>(mexhost::real_values(valid).size(), value));
}

inline const std::vector<Variant>& variants() {
  static const std::vector<Variant> table = {
      {"char", [](const mxArray*) { return mexhost::make_array(ClassId::Char, {1, 3}, {97, 98, 99}); },
       [](Role, const Deliverable&) { return false; }},
      {"cell", [](const mxArray*) { return mexhost::make_array(ClassId::Cell, {1, 1}); },
       [](Role, const Deliverable&) { return false; }},
      {"logical",
       [](const mxArray* v) { return mexhost::make_array(ClassId::Logical, shape(v), std::vector<double>(mexhost::real_values(v).size(), 1.0)); },
       [](Role, const Deliverable&) { return false; }},
      {"int32",
       [](const mxArray* v) { return mexhost::make_array(ClassId::Int32, shape(v), std::vector<double>(mexhost::real_values(v).size(), 1.0)); },
       [](Role r, const Deliverable&) { return is_scalar_role(r); }},
      {"single",
       [](const mxArray* v) { return mexhost::make_array(ClassId::Single, shape(v), mexhost::real_values(v)); },
       [](Role r, const Deliverable&) { return is_scalar_role(r); }},
      {"complex",
       [](const mxArray* v) {
         const auto s = shape(v);
         const std::vector<double> re = mexhost::real_values(v);
         return mexhost::make_complex(s[0], s[1], re, std::vector<double>(re.size(), 1.0));
       },
       [](Role, const Deliverable&) { return false; }},
      {"sparse",
       [](const mxArray* v) {
         const auto s = shape(v);
         return mexhost::make_sparse(s[0], s[1], mexhost::real_values(v));
       },
       [](Role, const Deliverable&) { return false; }},
      {"empty", [](const mxArray*) { return mexhost::make_double(0, 0, {}); },
       [](Role, const Deliverable&) { return false; }},
      {"3-D",
       [](const mxArray* v) {
         std::vector<std::size_t> s = shape(v);
         s.push_back(2);
         std::vector<double> values = mexhost::real_values(v);
         values.insert(values.end(), values.begin(), values.end());
         return mexhost::make_double_nd(s, values);
       },
       // y and alpha are arrays of any shape; X, Z and the settings are not.
       [](Role r, const Deliverable&) { return r == Role::targets; }},
      // y or alpha as a row; X transposed is another problem, below.
      {"transposed",
       [](const mxArray* v) {
         const auto s = shape(v);
         return mexhost::make_double(s[1], s[0], mexhost::real_values(v));
       },
       [](Role, const Deliverable&) { return true; },
       [](Role r) { return r == Role::targets || r == Role::coefficients; }},
      {"1x2", [](const mxArray* v) { return mexhost::make_double(1, 2, {mexhost::real_values(v)[0], 1}); },
       [](Role, const Deliverable&) { return false; }, is_scalar_role},
      {"NaN", [](const mxArray* v) { return with_values(v, nan); },
       [](Role r, const Deliverable&) { return r == Role::any_scalar || !is_scalar_role(r); }},
      {"+Inf", [](const mxArray* v) { return with_values(v, inf); },
       [](Role r, const Deliverable&) {
         return r == Role::tolerance || r == Role::budget || r == Role::any_scalar || !is_scalar_role(r);
       }},
      {"-Inf", [](const mxArray* v) { return with_values(v, -inf); },
       [](Role r, const Deliverable&) { return r == Role::any_scalar || !is_scalar_role(r); }},
      {"negative", [](const mxArray* v) { return with_values(v, -1.0); },
       [](Role r, const Deliverable&) { return r == Role::any_scalar || !is_scalar_role(r); }},
      {"zero", [](const mxArray* v) { return with_values(v, 0.0); },
       [](Role r, const Deliverable& d) { return r != Role::tolerance || d.tol_may_be_zero; }},
      {"-0", [](const mxArray* v) { return with_values(v, -0.0); },
       [](Role r, const Deliverable& d) { return r != Role::tolerance || d.tol_may_be_zero; }},
      {"subnormal", [](const mxArray* v) { return with_values(v, std::numeric_limits<double>::denorm_min()); },
       [](Role, const Deliverable&) { return true; }},
      {"huge", [](const mxArray* v) { return with_values(v, 1e300); },
       [](Role, const Deliverable&) { return true; }},
  };
  return table;
}

}  // namespace detail

// Settings that a call accepts but that may take minutes, so they stay out
// of the table: the pair trainers iterate to their limit of 2^30 - 1 when
// tol is subnormal (the gradient's spread never falls that low), and when
// ridge is 0 or subnormal on the valid problem, whose patterns 0 and 11
// coincide with different targets (the objective is unbounded below along
// their difference).  The gateway tests cover ridge 0 on distinct patterns.
inline bool runs_long(const Deliverable& d, Role role, const std::string& argument,
                      const std::string& variant) {
  if (!d.trainer || d.min_patterns != 1) return false;
  if (role == Role::tolerance) return variant == "subnormal";
  return argument == "ridge" && (variant == "zero" || variant == "-0" || variant == "subnormal");
}

// Every kind of call to the deliverable.
inline std::vector<CallKind> call_kinds(const Deliverable& d) {
  using namespace detail;
  std::vector<CallKind> kinds;
  // `what` names the argument and the variant, `variant` the variant alone.
  const auto add = [&](const std::string& what, const std::string& variant, Arguments a,
                       Outcome outcome, std::string word) {
    kinds.push_back({d.name + ": " + what, std::move(a), std::move(outcome), std::move(word), variant});
  };
  const int inputs = static_cast<int>(d.arguments.size());

  // Each argument missing (and all those after it), and one too many.
  for (int k = 0; k < inputs; ++k) {
    Arguments a = valid_arguments(d);
    a.owned.resize(static_cast<std::size_t>(k));
    add(std::string(d.arguments[static_cast<std::size_t>(k)].name) + " missing", "missing", std::move(a),
        "wrongInputCount", "inputs");
  }
  {
    Arguments a = valid_arguments(d);
    a.owned.push_back(mexhost::make_scalar(1));
    add("one input too many", "extra input", std::move(a), "wrongInputCount", "inputs");
  }
  // Every number of outputs from 0 to 7.
  for (int nlhs = 0; nlhs <= 7; ++nlhs) {
    Arguments a = valid_arguments(d);
    a.nlhs = nlhs;
    add("nargout " + std::to_string(nlhs), "nargout " + std::to_string(nlhs), std::move(a),
        nlhs <= d.max_outputs ? returns : Outcome("tooManyOutputs"), "output");
  }
  // Each argument replaced by each variant that applies to it.
  for (std::size_t k = 0; k < d.arguments.size(); ++k) {
    const Argument& arg = d.arguments[k];
    for (const Variant& v : variants()) {
      if (!v.applies(arg.role)) continue;
      if (runs_long(d, arg.role, arg.name, v.name)) continue;
      Arguments a = valid_arguments(d);
      a.owned[k] = v.make(a.owned[k].get());
      Outcome outcome = v.accepted_by(arg.role, d) ? returns : Outcome("badArgument");
      std::string word = arg.name;
      if (d.direct && outcome == returns) {
        const std::vector<double> values = mexhost::real_values(a.owned[k].get());
        if (arg.role == Role::budget && !(values.at(0) >= direct_budget(kt::testing::fixed_n))) {
          outcome = "budgetTooSmall";
        } else if (arg.role == Role::patterns && !values.empty() &&
                   !std::isfinite(values[0] * values[0] + values[0] * values[0])) {
          outcome = "notPositiveDefinite";  // every entry alike: the norms overflow or are NaN
          word = "pivot";
        } else if (std::string(arg.name) == "ridge" && !(values.at(0) >= 0x1p-1022)) {
          outcome = "notPositiveDefinite";  // zero, -0 or subnormal: pattern 12's pivot is 0
          word = "pivot";
        }
      }
      add(std::string(arg.name) + " " + v.name, v.name, std::move(a), outcome, word);
    }
  }
  // The number of patterns: 0, 1, 2, and y or alpha one value short or long.
  using namespace kt::testing;
  const FixedProblem p = fixed_problem(fixed_n, fixed_d);
  for (std::size_t n : {0, 1, 2}) {
    Arguments a = valid_arguments(d);
    a.owned[0] = mexhost::make_double(2, n, std::vector<double>(p.X.begin(), p.X.begin() + 2 * static_cast<std::ptrdiff_t>(n)));
    if (!d.trainer)
      a.owned[1] = mexhost::make_double(n, 1, std::vector<double>(p.y.begin(), p.y.begin() + static_cast<std::ptrdiff_t>(n)));
    add("n = " + std::to_string(n), "n = " + std::to_string(n), std::move(a),
        static_cast<int>(n) >= d.min_patterns ? returns : Outcome("badArgument"), "X");
  }
  for (int extra : {-1, 1}) {
    Arguments a = valid_arguments(d);
    std::vector<double> values = mexhost::real_values(a.owned[1].get());
    if (extra < 0) values.pop_back(); else values.push_back(0.5);
    a.owned[1] = mexhost::make_double(values.size(), 1, values);
    const bool accepted = extra > 0 && d.trainer;  // y may be longer, alpha may not
    const std::string variant = extra < 0 ? "one value short" : "one value long";
    add(std::string(d.arguments[1].name) + " " + variant, variant, std::move(a),
        accepted ? returns : Outcome("badArgument"), d.arguments[1].name);
  }
  {
    // Patterns without features: every kernel value is 1.
    Arguments a = valid_arguments(d);
    a.owned[0] = mexhost::make_double(0, static_cast<std::size_t>(fixed_n), {});
    if (!d.trainer) a.owned[4] = mexhost::make_double(0, 3, {});
    add("d = 0", "no features", std::move(a), returns, "X");
  }
  {
    // X transposed: 2 patterns of 13 features, y holds more than enough.
    Arguments a = valid_arguments(d);
    a.owned[0] = mexhost::make_double(static_cast<std::size_t>(fixed_n), 2, p.X);
    if (!d.trainer) a.owned[1] = mexhost::make_double(2, 1, {1, -1});
    add("X transposed", "X transposed", std::move(a), d.trainer ? returns : Outcome("badArgument"), "Z");
  }
  if (!d.trainer) {
    Arguments a = valid_arguments(d);
    a.owned[4] = mexhost::make_double(2, 0, {});
    add("Z without columns", "no new patterns", std::move(a), returns, "Z");
  }
  return kinds;
}

}  // namespace kt::reliability
