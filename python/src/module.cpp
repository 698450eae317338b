// kernel_trainers._core: the five trainers and the prediction for Python,
// on the same solver code, working sizes and argument rules as the MEX files,
// fit_cholesky_multi: the direct trainer on several target vectors with
// one factor of the kernel matrix, fit_pcg_multi: the preconditioned
// conjugate-gradient trainer on several target vectors with one pass over
// the kernel per product (the classifier's one-vs-rest), and
// cholesky_loo: the leave-one-out residuals of the direct trainer for many
// ridges and targets (the cross-validating estimators).
//
// Patterns come as numpy arrays of shape (n_samples, n_features).  Row-major
// (C-contiguous) float64 data has exactly the bytes of the core's d-by-n
// column-major layout, so such an array is handed to the solver as it is;
// any other layout or dtype is converted once by numpy.
//
// A call checks its arguments (raising TypeError or ValueError with the
// MEX files' messages, one pattern per row; cholesky_fit's budget below its
// matrix and its pivot not above 0 raise ValueError too), releases the GIL, runs the
// training through the front door (trainers/training_run.h: every scratch
// array zero-filled, the clock, the solver, the clock again) and takes the
// GIL back.  Between iterations (and inside
// krylov_fit's products) the solver polls a monitor that, at most every
// 50 ms, takes the GIL to look for a pending signal: a Ctrl-C stops the run
// and raises KeyboardInterrupt.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/call_contract.h"
#include "core/prediction/prediction.h"
#include "core/run_monitor.h"
#include "core/team/thread_count.h"
#include "io/numbers.h"
#include "project_version.h"
#include "trainers/cholesky_fit/cholesky_loo.h"
#include "trainers/cholesky_fit/cholesky_loo_trainer.h"
#include "trainers/cholesky_fit/cholesky_runs.h"
#include "trainers/cholesky_fit/cholesky_solver.h"
#include "trainers/pcg_fit/pcg_runs.h"
#include "trainers/trainer_table.h"
#include "trainers/training_run.h"

namespace py = pybind11;

namespace {

using Patterns = py::array_t<double, py::array::c_style | py::array::forcecast>;
constexpr kt::PatternLayout per_row = kt::PatternLayout::per_row;

// "<function_name>: <text>", as the MEX files word their errors.
std::string prefixed(const char* function_name, const char* text) {
  return std::string(function_name) + ": " + text;
}

[[noreturn]] void raise_type_error(const char* function_name, const kt::Message& message) {
  throw py::type_error(prefixed(function_name, message.text));
}

[[noreturn]] void raise_value_error(const char* function_name, const kt::Message& message) {
  throw py::value_error(prefixed(function_name, message.text));
}

void raise_value_error_unless_empty(const char* function_name, const kt::Message& message) {
  if (!message.empty()) raise_value_error(function_name, message);
}

void warn(const char* function_name, const kt::Message& message) {
  if (PyErr_WarnEx(PyExc_RuntimeWarning, prefixed(function_name, message.text).c_str(), 2) != 0)
    throw py::error_already_set();
}

// numpy's kind letters that convert to float64 as numbers: booleans,
// signed and unsigned integers, floats, and objects (which numpy converts
// element by element).  Complex numbers, strings, dates and the rest are
// refused rather than cast.
bool is_number_kind(char kind) {
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'O';
}

bool is_sparse_matrix(py::handle value) {
  return py::hasattr(value, "tocsr") && py::hasattr(value, "nnz");
}

// The value as an ndarray of numbers, or nullopt if it is none.
std::optional<py::array> numeric_array(py::handle value) {
  if (value.is_none() || is_sparse_matrix(value)) return std::nullopt;
  py::array array;
  try {
    array = py::module_::import("numpy").attr("asarray")(value);
  } catch (const py::error_already_set&) {
    return std::nullopt;
  }
  const char kind = array.dtype().kind();
  if (!is_number_kind(kind)) return std::nullopt;
  if (kind != 'O') return array;
  // Objects are numbers only if numpy can convert each of them.
  try {
    return py::array(py::module_::import("numpy").attr("asarray")(array, "float64"));
  } catch (const py::error_already_set&) {
    return std::nullopt;
  }
}

// The array as C-contiguous float64: the array itself when it already is one.
std::optional<Patterns> as_float64(const py::array& array) {
  Patterns converted = Patterns::ensure(array);  // null, with the error cleared, on failure
  if (!converted) return std::nullopt;
  return converted;
}

// A pattern matrix: n rows (patterns) by d columns (coordinates).
Patterns pattern_argument(py::handle value, const char* function_name, const char* name,
                          std::int32_t min_patterns) {
  const kt::Message type_message = kt::patterns_type_message(name, per_row);
  std::optional<py::array> array = numeric_array(value);
  if (!array) raise_type_error(function_name, type_message);
  if (array->ndim() != 2) raise_value_error(function_name, type_message);
  raise_value_error_unless_empty(
      function_name, kt::check_pattern_extents(name, static_cast<double>(array->shape(0)),
                                               static_cast<double>(array->shape(1))));
  if (min_patterns > 0)
    raise_value_error_unless_empty(
        function_name, kt::check_pattern_count(static_cast<std::uint64_t>(array->shape(0)),
                                               min_patterns, per_row));
  std::optional<Patterns> patterns = as_float64(*array);
  if (!patterns) raise_type_error(function_name, type_message);
  return std::move(*patterns);
}

// A vector of values (y, alpha): any shape, read in C order.
Patterns values_argument(py::handle value, const char* function_name, const char* name) {
  std::optional<py::array> array = numeric_array(value);
  std::optional<Patterns> values;
  if (array) values = as_float64(*array);
  if (!values) raise_type_error(function_name, kt::values_type_message(name));
  return std::move(*values);
}

// A real number: a Python int or float, or a numpy number or one-element
// array of integers or floats.  Booleans are refused, as the MEX files
// refuse logical values.
double scalar_argument(py::handle value, const char* function_name, const char* name) {
  const kt::Message type_message = kt::scalar_type_message(name);
  if (PyBool_Check(value.ptr())) raise_type_error(function_name, type_message);
  if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      raise_value_error(function_name, type_message);
    }
    return number;
  }
  std::optional<py::array> array = numeric_array(value);
  if (!array || array->size() != 1) raise_type_error(function_name, type_message);
  const char kind = array->dtype().kind();
  if (kind != 'i' && kind != 'u' && kind != 'f') raise_type_error(function_name, type_message);
  return py::cast<double>(array->attr("item")());
}

const char* thread_count_text =
    "threads must be a whole number of threads of at least 1, or \"all\".";

// threads=N (an integer of at least 1) or a text that KT_THREADS accepts
// ("all", "4").
std::int32_t thread_count_argument(py::handle value, const char* function_name) {
  if (py::isinstance<py::str>(value)) {
    const std::int32_t threads = kt::parse_thread_count(py::cast<std::string>(value).c_str());
    if (threads < 1) throw py::value_error(prefixed(function_name, thread_count_text));
    return threads;
  }
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    throw py::type_error(prefixed(function_name, thread_count_text));
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long threads = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0 || threads < 1 || threads > 2147483647LL)
    throw py::value_error(prefixed(function_name, thread_count_text));
  return static_cast<std::int32_t>(threads);
}

// The monitor's state: the solver polls it with the GIL released; it takes
// the GIL at most once per interval to let Python run its signal handlers.
struct InterruptWatch {
  std::chrono::steady_clock::time_point next_check;
  bool interrupted = false;
};

constexpr std::chrono::milliseconds signal_check_interval{50};

bool poll_for_signals(void* context, const kt::RunProgress&) {
  auto& watch = *static_cast<InterruptWatch*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (now < watch.next_check) return false;
  watch.next_check = now + signal_check_interval;
  py::gil_scoped_acquire gil;
  // A handler that raises (KeyboardInterrupt from Ctrl-C) leaves its
  // exception set on this thread; the caller raises it once the run is over.
  if (PyErr_CheckSignals() != 0) watch.interrupted = true;
  return watch.interrupted;
}

// Iterations between two polls: at most 16, or the trainer's own longest
// interval when it is shorter (a conjugate-gradient iteration is a product
// with the reduced matrix, a pair iteration one pass over n values).
std::int32_t poll_interval(const kt::TrainerDescription& trainer) {
  return trainer.longest_poll_interval < 16 ? trainer.longest_poll_interval : 16;
}

struct Outputs {
  py::array_t<double> alpha;
  double bias = 0.0, kernel_evaluations = 0.0, primal_objective = 0.0, dual_objective = 0.0;
  kt::TrainingResults results() {
    return {alpha.mutable_data(), &bias, &kernel_evaluations, &primal_objective, &dual_objective};
  }
};

template <class T>
std::vector<T> zeroed(std::int64_t count) {
  return std::vector<T>(static_cast<std::size_t>(count));
}

// A training call's four settings and its thread count, each checked in
// turn with the MEX files' words.
struct RunSettings {
  double kernel_scale, ridge, tol, cache_budget;
  std::int32_t threads;
};

RunSettings run_settings_argument(const kt::TrainerDescription& trainer, py::handle kernel_scale_in,
                                  py::handle ridge_in, py::handle tol_in,
                                  py::handle cache_budget_in, py::handle threads_in) {
  const char* name = trainer.name;
  RunSettings settings{};
  settings.kernel_scale = scalar_argument(kernel_scale_in, name, "kernel_scale");
  settings.ridge = scalar_argument(ridge_in, name, "ridge");
  settings.tol = scalar_argument(tol_in, name, "tol");
  settings.cache_budget = scalar_argument(cache_budget_in, name, "cache_budget");
  raise_value_error_unless_empty(
      name, kt::check_training_settings(trainer.tol_may_be_zero, settings.kernel_scale,
                                        settings.ridge, settings.tol, settings.cache_budget));
  settings.threads = thread_count_argument(threads_in, name);
  return settings;
}

py::object result_type() {
  return py::module_::import("kernel_trainers._core").attr("TrainingResult");
}

void write_to_stdout(const char* text) {
  py::module_::import("sys").attr("stdout").attr("write")(text);
}

// What the front door's outcome raises: the signal handler's exception
// (KeyboardInterrupt), set on this thread; MemoryError; ValueError with the
// trainer's words for its refusal or failed run.
void raise_unless_trained(const char* name, const InterruptWatch& watch,
                          const kt::TrainingOutcome& outcome) {
  if (watch.interrupted) throw py::error_already_set();
  if (outcome.stop == kt::TrainingStop::out_of_memory)
    throw std::bad_alloc();  // pybind11 raises MemoryError
  if (outcome.stop == kt::TrainingStop::refused || outcome.stop == kt::TrainingStop::failed)
    raise_value_error(name, outcome.error.message);
}

py::object train(const kt::TrainerDescription& trainer, py::handle X_in, py::handle y_in,
                 py::handle kernel_scale_in, py::handle ridge_in, py::handle tol_in,
                 py::handle cache_budget_in, py::handle threads_in, bool verbose) {
  const char* name = trainer.name;
  const Patterns X = pattern_argument(X_in, name, "X", trainer.min_patterns);
  const auto n = static_cast<std::int32_t>(X.shape(0));
  const auto d = static_cast<std::int32_t>(X.shape(1));
  const Patterns y = values_argument(y_in, name, "y");
  raise_value_error_unless_empty(
      name, kt::check_target_count(static_cast<std::uint64_t>(n),
                                   static_cast<std::uint64_t>(y.size()), per_row));
  const RunSettings settings = run_settings_argument(trainer, kernel_scale_in, ridge_in, tol_in,
                                                     cache_budget_in, threads_in);
  const double kernel_scale = settings.kernel_scale, ridge = settings.ridge, tol = settings.tol;
  const double cache_budget = settings.cache_budget;
  const std::int32_t threads = settings.threads;

  Outputs out;
  out.alpha = py::array_t<double>(static_cast<py::ssize_t>(n));
  std::fill_n(out.alpha.mutable_data(), n, 0.0);
  const kt::TrainingResults results = out.results();

  InterruptWatch watch;
  // Inside a conjugate-gradient product as well (the pair trainers ignore it).
  const kt::RunMonitor monitor{poll_for_signals, &watch, poll_interval(trainer),
                               kt::interrupt_poll_kernel_values};
  kt::TrainingProblem problem{.X = X.data(),
                              .y = y.data(),
                              .d = d,
                              .n = n,
                              .kernel_scale = kernel_scale,
                              .ridge = ridge,
                              .tol = tol};
  problem.threads = threads;
  problem.monitor = &monitor;

  kt::TrainingOutcome outcome;
  {
    py::gil_scoped_release release;
    watch.next_check = std::chrono::steady_clock::now() + signal_check_interval;
    outcome = kt::run_training_in_buffer(trainer, problem, cache_budget, results);
  }
  raise_unless_trained(name, watch, outcome);

  if (verbose) {
    const kt::RunReport report =
        kt::format_run_report(out.kernel_evaluations, out.dual_objective, outcome.elapsed_seconds);
    for (const kt::Message& line : report.lines) write_to_stdout(line.text);
  }
  if (outcome.warning.any()) warn(name, outcome.warning.message);
  return result_type()(out.alpha, out.bias, outcome.elapsed_seconds, out.kernel_evaluations,
                       out.primal_objective, out.dual_objective,
                       static_cast<std::int64_t>(outcome.iterations));
}

// The multi-target result: alpha (n by k), and per target column the
// figures of its own cholesky_fit.
py::object multi_result_type() {
  return py::module_::import("kernel_trainers._core").attr("CholeskyMultiResult");
}

// `trainer` on every column of Y (n by k) in one call through the front
// door: run(problem, targets, row stride, k, results, iterations) runs it
// and fills iterations (k values).  Each column's alpha, bias and figures
// are the bits of a training on that column.
template <class Run>
py::object fit_multi(const kt::TrainerDescription& trainer, py::handle X_in, py::handle Y_in,
                     py::handle kernel_scale_in, py::handle ridge_in, py::handle tol_in,
                     py::handle cache_budget_in, py::handle threads_in, bool verbose,
                     const Run& run) {
  const char* name = trainer.name;
  const Patterns X = pattern_argument(X_in, name, "X", trainer.min_patterns);
  const auto n = static_cast<std::int32_t>(X.shape(0));
  const auto d = static_cast<std::int32_t>(X.shape(1));
  std::optional<py::array> Y_array = numeric_array(Y_in);
  if (!Y_array) raise_type_error(name, kt::values_type_message("Y"));
  if (Y_array->ndim() != 2) raise_value_error(name, kt::values_type_message("Y"));
  // As for y: at least n rows, of which the first n are read.
  raise_value_error_unless_empty(
      name, kt::check_target_count(static_cast<std::uint64_t>(n),
                                   static_cast<std::uint64_t>(Y_array->shape(0)), per_row));
  const auto rows = static_cast<std::size_t>(Y_array->shape(0));
  const auto k = static_cast<std::int32_t>(Y_array->shape(1));
  // One target vector after another: the columns of Y made contiguous.
  std::optional<Patterns> targets = as_float64(
      py::module_::import("numpy").attr("ascontiguousarray")(Y_array->attr("T"), "float64"));
  if (!targets) raise_type_error(name, kt::values_type_message("Y"));
  const RunSettings settings = run_settings_argument(trainer, kernel_scale_in, ridge_in, tol_in,
                                                     cache_budget_in, threads_in);
  const double kernel_scale = settings.kernel_scale, ridge = settings.ridge, tol = settings.tol;
  const double cache_budget = settings.cache_budget;
  const std::int32_t threads = settings.threads;
  py::array_t<double> alpha({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(n)});
  std::fill_n(alpha.mutable_data(), static_cast<std::size_t>(k) * n, 0.0);
  py::array_t<double> bias(k), kernel_evaluations(k), primal_objective(k), dual_objective(k);
  std::vector<kt::TrainingResults> results;
  for (std::int32_t c = 0; c < k; ++c)
    results.push_back({alpha.mutable_data() + static_cast<std::size_t>(c) * n,
                       bias.mutable_data() + c, kernel_evaluations.mutable_data() + c,
                       primal_objective.mutable_data() + c, dual_objective.mutable_data() + c});
  std::vector<double> column_iterations(static_cast<std::size_t>(k), 0.0);

  InterruptWatch watch;
  const kt::RunMonitor monitor{poll_for_signals, &watch, poll_interval(trainer),
                               kt::interrupt_poll_kernel_values};
  kt::TrainingProblem problem{.X = X.data(),
                              .y = nullptr,
                              .d = d,
                              .n = n,
                              .kernel_scale = kernel_scale,
                              .ridge = ridge,
                              .tol = tol};
  problem.threads = threads;
  problem.monitor = &monitor;

  kt::TrainingOutcome outcome;
  {
    py::gil_scoped_release release;
    watch.next_check = std::chrono::steady_clock::now() + signal_check_interval;
    outcome = run(problem, targets->data(), static_cast<std::int64_t>(rows), k, cache_budget,
                  results.data(), column_iterations.data());
  }
  raise_unless_trained(name, watch, outcome);

  if (verbose) {
    for (std::int32_t c = 0; c < k; ++c) {
      const kt::RunReport report = kt::format_run_report(
          kernel_evaluations.data()[c], dual_objective.data()[c], outcome.elapsed_seconds);
      for (const kt::Message& line : report.lines) write_to_stdout(line.text);
    }
  }
  if (outcome.warning.any()) warn(name, outcome.warning.message);
  py::array_t<std::int64_t> iterations(k);
  for (std::int32_t c = 0; c < k; ++c)
    iterations.mutable_data()[c] = static_cast<std::int64_t>(column_iterations[c]);
  return multi_result_type()(alpha.attr("T"), bias, outcome.elapsed_seconds, kernel_evaluations,
                             primal_objective, dual_objective, iterations);
}

// The leave-one-out result: alpha, bias and residuals per ridge (and per
// target column for a 2-D Y), and per ridge None or its failure's text.
py::object loo_result_type() {
  return py::module_::import("kernel_trainers._core").attr("CholeskyLooResult");
}

// The words added to a refusal for memory: leave-one-out needs the whole
// kernel matrix and its factor, so where they do not fit the way left is
// K-fold cross-validation with a trainer that keeps no such matrix.
constexpr const char* loo_too_large_advice =
    " Leave-one-out needs the whole kernel matrix and its factor in memory; where they do not "
    "fit, use K-fold cross-validation with an iterative trainer (cv=5, trainer=\"maxgain\").";

// The ridges: a 1-D array of at least one value, each checked as a
// training's ridge.
Patterns ridges_argument(py::handle value, const char* name, double kernel_scale,
                         double cache_budget) {
  std::optional<py::array> array = numeric_array(value);
  std::optional<Patterns> ridges;
  if (array && array->ndim() <= 1) ridges = as_float64(*array);
  if (!ridges) raise_type_error(name, kt::values_type_message("ridges"));
  if (ridges->size() < 1)
    throw py::value_error(prefixed(name, "ridges must hold at least one value."));
  for (py::ssize_t r = 0; r < ridges->size(); ++r)
    raise_value_error_unless_empty(
        name,
        kt::check_training_settings(true, kernel_scale, ridges->data()[r], 0.0, cache_budget));
  return std::move(*ridges);
}

// Leave-one-out residuals of cholesky_fit for every ridge of `ridges` and
// every column of Y (or the vector y), through the front door's entry
// (cholesky_loo_ridges): the kernel matrix once, then for each ridge one
// factor, the solves of every target and diag(C^-1) once for all targets.
py::object cholesky_loo(py::handle X_in, py::handle Y_in, py::handle kernel_scale_in,
                        py::handle ridges_in, py::handle cache_budget_in, py::handle threads_in) {
  const kt::TrainerDescription& trainer = kt::cholesky_loo_trainer;
  const char* name = trainer.name;
  const Patterns X = pattern_argument(X_in, name, "X", trainer.min_patterns);
  const auto n = static_cast<std::int32_t>(X.shape(0));
  const auto d = static_cast<std::int32_t>(X.shape(1));
  std::optional<py::array> Y_array = numeric_array(Y_in);
  if (!Y_array || Y_array->ndim() < 1) raise_type_error(name, kt::values_type_message("Y"));
  if (Y_array->ndim() > 2) raise_value_error(name, kt::values_type_message("Y"));
  const bool one_target = Y_array->ndim() == 1;
  raise_value_error_unless_empty(
      name, kt::check_target_count(static_cast<std::uint64_t>(n),
                                   static_cast<std::uint64_t>(Y_array->shape(0)), per_row));
  const auto rows = static_cast<std::int64_t>(Y_array->shape(0));
  const std::int32_t k = one_target ? 1 : static_cast<std::int32_t>(Y_array->shape(1));
  if (k < 1) raise_value_error(name, kt::values_type_message("Y"));
  // One target vector after another: the columns of Y made contiguous.
  const py::object columns = one_target ? py::object(*Y_array) : Y_array->attr("T");
  std::optional<Patterns> targets =
      as_float64(py::module_::import("numpy").attr("ascontiguousarray")(columns, "float64"));
  if (!targets) raise_type_error(name, kt::values_type_message("Y"));
  const double kernel_scale = scalar_argument(kernel_scale_in, name, "kernel_scale");
  const double cache_budget = scalar_argument(cache_budget_in, name, "cache_budget");
  raise_value_error_unless_empty(
      name, kt::check_training_settings(true, kernel_scale, 0.0, 0.0, cache_budget));
  const Patterns ridges = ridges_argument(ridges_in, name, kernel_scale, cache_budget);
  const auto ridge_count = static_cast<std::int32_t>(ridges.size());
  const std::int32_t threads = thread_count_argument(threads_in, name);

  // Ridge r, target t: alpha and residuals at (r * k + t) * n, as the entry
  // writes them; returned as (ridges, n) or (ridges, n, k) views.
  const auto runs = static_cast<std::size_t>(ridge_count) * static_cast<std::size_t>(k);
  const std::vector<py::ssize_t> shape{ridge_count, k, n};
  py::array_t<double> alpha(shape), residuals(shape);
  py::array_t<double> bias(std::vector<py::ssize_t>{ridge_count, k});
  std::fill_n(alpha.mutable_data(), runs * n, 0.0);
  std::fill_n(residuals.mutable_data(), runs * n, 0.0);
  std::fill_n(bias.mutable_data(), runs, 0.0);
  auto kernel_evaluations = zeroed<double>(static_cast<std::int64_t>(runs));
  auto primal_objective = zeroed<double>(static_cast<std::int64_t>(runs));
  auto dual_objective = zeroed<double>(static_cast<std::int64_t>(runs));
  std::vector<kt::TrainingResults> results;
  for (std::size_t run = 0; run < runs; ++run)
    results.push_back({alpha.mutable_data() + run * n, bias.mutable_data() + run,
                       &kernel_evaluations[run], &primal_objective[run], &dual_objective[run]});
  std::vector<kt::TrainingOutcome> outcomes(static_cast<std::size_t>(ridge_count));

  InterruptWatch watch;
  const kt::RunMonitor monitor{poll_for_signals, &watch, poll_interval(trainer),
                               kt::interrupt_poll_kernel_values};
  kt::TrainingProblem problem{.X = X.data(),
                              .y = nullptr,
                              .d = d,
                              .n = n,
                              .kernel_scale = kernel_scale,
                              .ridge = ridges.data()[0],
                              .tol = 0.0};
  problem.threads = threads;
  problem.monitor = &monitor;

  kt::TrainingOutcome outcome;
  {
    py::gil_scoped_release release;
    watch.next_check = std::chrono::steady_clock::now() + signal_check_interval;
    outcome = kt::cholesky_loo_ridges(problem, targets->data(), rows, k, ridges.data(), ridge_count,
                                      cache_budget, results.data(), residuals.mutable_data(),
                                      outcomes.data());
  }
  if (outcome.stop == kt::TrainingStop::refused && outcome.error.reason != nullptr &&
      std::string(outcome.error.reason) == "budgetTooSmall")
    throw py::value_error(prefixed(name, outcome.error.message.text) + loo_too_large_advice);
  raise_unless_trained(name, watch, outcome);

  // A ridge whose factor failed is that ridge's alone: its text, the others'
  // None.
  py::list errors;
  for (const kt::TrainingOutcome& ridge : outcomes) {
    if (ridge.stop == kt::TrainingStop::failed)
      errors.append(prefixed(name, ridge.error.message.text));
    else
      errors.append(py::none());
  }
  const py::tuple per_target = py::make_tuple(0, 2, 1);
  py::object alpha_out = alpha.attr("transpose")(*per_target);
  py::object residuals_out = residuals.attr("transpose")(*per_target);
  py::object bias_out = bias;
  if (one_target) {
    alpha_out = alpha.attr("reshape")(ridge_count, n);
    residuals_out = residuals.attr("reshape")(ridge_count, n);
    bias_out = bias.attr("reshape")(ridge_count);
  }
  return loo_result_type()(alpha_out, bias_out, residuals_out, py::tuple(errors),
                           outcome.elapsed_seconds);
}

// cholesky_fit on every column of Y (n by k) with one kernel matrix and one
// factor, through the front door as a training goes (cholesky_fit_targets).
py::object fit_cholesky_multi(py::handle X_in, py::handle Y_in, py::handle kernel_scale_in,
                              py::handle ridge_in, py::handle tol_in, py::handle cache_budget_in,
                              py::handle threads_in, bool verbose) {
  return fit_multi(
      *kt::find_trainer("cholesky_fit"), X_in, Y_in, kernel_scale_in, ridge_in, tol_in,
      cache_budget_in, threads_in, verbose,
      [](const kt::TrainingProblem& problem, const double* y, std::int64_t stride, std::int32_t k,
         double cache_budget, const kt::TrainingResults* results, double* iterations) {
        const kt::TrainingOutcome outcome = kt::cholesky_fit_targets(
            problem, kt::CholeskyTargets{y, stride, k, results}, cache_budget);
        std::fill_n(iterations, k, outcome.iterations);
        return outcome;
      });
}

// pcg_fit on every column of Y (n by k) with one preconditioner, every
// product one pass over the kernel for all columns and H^-1 1
// (pcg_fit_targets); each column's iterations are its own training's.
py::object fit_pcg_multi(py::handle X_in, py::handle Y_in, py::handle kernel_scale_in,
                         py::handle ridge_in, py::handle tol_in, py::handle cache_budget_in,
                         py::handle threads_in, bool verbose) {
  return fit_multi(
      kt::pcg_trainer, X_in, Y_in, kernel_scale_in, ridge_in, tol_in, cache_budget_in, threads_in,
      verbose,
      [](const kt::TrainingProblem& problem, const double* y, std::int64_t stride, std::int32_t k,
         double cache_budget, const kt::TrainingResults* results, double* iterations) {
        return kt::pcg_fit_targets(problem, kt::PcgTargets{y, stride, k, results, iterations},
                                   cache_budget);
      });
}

py::array_t<double> kernel_predict(py::handle X_in, py::handle alpha_in, py::handle bias_in,
                                   py::handle kernel_scale_in, py::handle Z_in,
                                   py::handle threads_in) {
  const char* name = "kernel_predict";
  const Patterns X = pattern_argument(X_in, name, "X", 1);
  const auto n = static_cast<std::int32_t>(X.shape(0));
  const auto d = static_cast<std::int32_t>(X.shape(1));
  const Patterns alpha = values_argument(alpha_in, name, "alpha");
  raise_value_error_unless_empty(
      name, kt::check_coefficient_count(static_cast<std::uint64_t>(n),
                                        static_cast<std::uint64_t>(alpha.size()), per_row));
  const double bias = scalar_argument(bias_in, name, "bias");
  const double kernel_scale = scalar_argument(kernel_scale_in, name, "kernel_scale");
  raise_value_error_unless_empty(name, kt::check_kernel_scale(kernel_scale));
  const Patterns Z = pattern_argument(Z_in, name, "Z", 0);
  raise_value_error_unless_empty(
      name, kt::check_new_pattern_length(static_cast<std::uint64_t>(d),
                                         static_cast<std::uint64_t>(Z.shape(1)), per_row));
  const std::int32_t threads = thread_count_argument(threads_in, name);
  const auto m = static_cast<std::int32_t>(Z.shape(0));

  py::array_t<double> f(static_cast<py::ssize_t>(m));
  double* f_data = f.mutable_data();
  bool out_of_memory = false;
  {
    py::gil_scoped_release release;
    try {
      // The squared norms of Z are formed exactly as those of X, so that a
      // row of Z equal to a training pattern has the same bits in its norm.
      auto sq_norms = zeroed<double>(n);
      auto z_sq_norms = zeroed<double>(m);
      kt::compute_sq_norms(X.data(), d, n, sq_norms.data());
      kt::compute_sq_norms(Z.data(), d, m, z_sq_norms.data());
      const kt::KernelExpansion model{X.data(), sq_norms.data(), alpha.data(), d,
                                      n,        kernel_scale,    bias};
      kt::predict_patterns(model, Z.data(), m, z_sq_norms.data(), f_data, threads);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
  if (out_of_memory) throw std::bad_alloc();
  return f;
}

// pairfit's --cache sizes: bytes, or a number followed by K, M or G.
std::optional<double> parse_memory_size(const std::string& text) {
  return kt::io::parse_memory_size(text);
}

constexpr const char* train_doc =
    R"(Trains the least-squares kernel machine on X (n_samples by n_features)
and y (n_samples targets), as the MEX file of the same name does.

Returns a TrainingResult: alpha (n_samples coefficients), bias,
elapsed_seconds, kernel_evaluations, primal_objective, dual_objective and
iterations.  threads is a count of at least 1 or "all"; the results do not
depend on it.  verbose=True prints the three report lines.)";

constexpr const char* fit_cholesky_multi_doc =
    R"(cholesky_fit on every column of Y (n_samples by k) with one
kernel matrix and one factor: the kernel values are computed and H = K +
ridge I is factored once, then each column is two triangular solves (and
H^-1 1 is solved once for all).  Each column's coefficients, bias and
figures have the bits of cholesky_fit on that column alone.

Returns a CholeskyMultiResult: alpha (n_samples by k), and bias,
kernel_evaluations, primal_objective, dual_objective and iterations (k
values each, those of the column's own cholesky_fit), and elapsed_seconds
of the whole call.  verbose=True prints each column's three report lines.)";

constexpr const char* cholesky_loo_doc =
    R"(Leave-one-out residuals of cholesky_fit on X (n_samples by n_features,
at least 2) for every ridge of `ridges` and every target: Y is a vector of
n_samples targets or an array of shape (n_samples, k).  The kernel values
are computed once; for each ridge H = K + ridge I is factored once, every
target solved, and diag(C^-1) of the bordered system C = [H 1; 1' 0]
formed once for all targets, so that pattern i's residual when it is left
out of the training is r_i = alpha_i / (C^-1)_ii, bias included, with no
training more.  cache_budget must hold cholesky_workspace_bytes(n) +
cholesky_loo_bytes(n, threads).

Returns a CholeskyLooResult: alpha and residuals of shape (ridges,
n_samples) for a vector y, (ridges, n_samples, k) for Y; bias of shape
(ridges,) or (ridges, k); errors, per ridge None or the text of its failed
factor (that ridge's outputs are then zeros, the other ridges unaffected);
elapsed_seconds of the whole call.  Each ridge's alpha and bias have the
bits of cholesky_fit with that ridge, at every thread count.)";

constexpr const char* fit_pcg_multi_doc =
    R"(pcg_fit on every column of Y (n_samples by k) with one
preconditioner and one pass over the kernel per product: every kernel value
of a product serves each column's system and that of H^-1 1.  Each column's
coefficients, bias and figures have the bits of pcg_fit on that column
alone.

Returns a CholeskyMultiResult: alpha (n_samples by k), and bias,
kernel_evaluations, primal_objective, dual_objective and iterations (k
values each, those of the column's own pcg_fit), and elapsed_seconds of the
whole call.  A column that stops before tol warns as pcg_fit does.
verbose=True prints each column's three report lines.)";

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The trainers and the prediction of kernel_trainers, on the project's C++ core.";
  m.attr("__version__") = kt::project_version;
  m.attr("TrainingResult") =
      py::module_::import("collections")
          .attr("namedtuple")(
              "TrainingResult",
              py::make_tuple("alpha", "bias", "elapsed_seconds", "kernel_evaluations",
                             "primal_objective", "dual_objective", "iterations"),
              py::arg("module") = "kernel_trainers");

  const auto add_trainer = [&m](const char* name) {
    const kt::TrainerDescription& trainer = *kt::find_trainer(name);
    m.def(
        name,
        [&trainer](py::handle X, py::handle y, py::handle kernel_scale, py::handle ridge,
                   py::handle tol, py::handle cache_budget, py::handle threads, bool verbose) {
          return train(trainer, X, y, kernel_scale, ridge, tol, cache_budget, threads, verbose);
        },
        train_doc, py::arg("X"), py::arg("y"), py::arg("kernel_scale"), py::arg("ridge"),
        py::arg("tol"), py::arg("cache_budget"), py::arg("threads") = 1,
        py::arg("verbose") = false);
  };
  for (int k = 0; k < kt::trainer_count; ++k) add_trainer(kt::all_trainers()[k]->name);

  m.attr("CholeskyMultiResult") =
      py::module_::import("collections")
          .attr("namedtuple")(
              "CholeskyMultiResult",
              py::make_tuple("alpha", "bias", "elapsed_seconds", "kernel_evaluations",
                             "primal_objective", "dual_objective", "iterations"),
              py::arg("module") = "kernel_trainers");
  m.def("fit_cholesky_multi", &fit_cholesky_multi, fit_cholesky_multi_doc, py::arg("X"),
        py::arg("Y"), py::arg("kernel_scale"), py::arg("ridge"), py::arg("tol"),
        py::arg("cache_budget"), py::arg("threads") = 1, py::arg("verbose") = false);
  m.attr("CholeskyLooResult") = py::module_::import("collections")
                                    .attr("namedtuple")("CholeskyLooResult",
                                                        py::make_tuple("alpha", "bias", "residuals",
                                                                       "errors", "elapsed_seconds"),
                                                        py::arg("module") = "kernel_trainers");
  m.def("cholesky_loo", &cholesky_loo, cholesky_loo_doc, py::arg("X"), py::arg("Y"),
        py::arg("kernel_scale"), py::arg("ridges"), py::arg("cache_budget"),
        py::arg("threads") = 1);
  m.def(
      "cholesky_loo_bytes",
      [](std::int32_t n, py::handle threads) {
        return kt::cholesky_loo_bytes(n, thread_count_argument(threads, "cholesky_loo_bytes"));
      },
      "The bytes that leave-one-out needs beside cholesky_workspace_bytes(n) on up to `threads` "
      "threads: what cholesky_loo's cache_budget must hold beyond the workspace.",
      py::arg("n"), py::arg("threads") = 1);
  m.def(
      "cholesky_loo_workers",
      [](std::int32_t n, py::handle threads) {
        return kt::cholesky_loo_workers(n, thread_count_argument(threads, "cholesky_loo_workers"));
      },
      "The workers that one cholesky_loo call on n patterns starts when given `threads`: at most "
      "one per 512 patterns.",
      py::arg("n"), py::arg("threads") = 1);
  m.def(
      "thread_count", [](py::handle threads) { return thread_count_argument(threads, "threads"); },
      "The number of threads that threads=N or a text such as \"all\" gives.", py::arg("threads"));
  m.def("fit_pcg_multi", &fit_pcg_multi, fit_pcg_multi_doc, py::arg("X"), py::arg("Y"),
        py::arg("kernel_scale"), py::arg("ridge"), py::arg("tol"), py::arg("cache_budget"),
        py::arg("threads") = 1, py::arg("verbose") = false);
  m.def(
      "cholesky_workspace_bytes", [](std::int32_t n) { return kt::cholesky_workspace_bytes(n); },
      "The bytes of cholesky_fit's workspace for n patterns: the least cache_budget it accepts.",
      py::arg("n"));

  m.def("kernel_predict", &kernel_predict,
        "f[i] = sum_j alpha[j] K(X[j], Z[i]) + bias for every row of Z, with the trainers' kernel "
        "to the last bit.",
        py::arg("X"), py::arg("alpha"), py::arg("bias"), py::arg("kernel_scale"), py::arg("Z"),
        py::arg("threads") = 1);
  // The table by name, as the estimators choose from it: the short names,
  // each description's conversion of a memory size, "auto"'s choice and
  // the default allowance.
  m.def(
      "trainers",
      [] {
        py::list names;
        for (int k = 0; k < kt::trainer_count; ++k)
          names.append(
              py::make_tuple(kt::all_trainers()[k]->short_name, kt::all_trainers()[k]->name));
        return names;
      },
      "The trainers as (short name, function name) pairs: ('maxviol', 'pairfit_maxviol'), ...");
  m.def(
      "cache_budget_of_memory",
      [](const std::string& short_name, double bytes) {
        const kt::TrainerDescription* trainer = kt::find_trainer_by_short_name(short_name);
        if (trainer == nullptr) throw py::value_error("no trainer is called '" + short_name + "'");
        return trainer->cache_budget_of_memory(bytes);
      },
      "The cache_budget that a memory size of `bytes` bytes gives the trainer (a short name), as "
      "pairfit's --cache gives it.",
      py::arg("trainer"), py::arg("bytes"));
  m.def(
      "auto_trainer",
      [](std::int32_t n, double bytes) { return kt::auto_trainer(n, bytes).short_name; },
      "The short name of the trainer that trainer='auto' takes for n patterns in `bytes` bytes: "
      "'cholesky' below 20000 patterns where its kernel matrix and factor fit, 'pcg' from "
      "20000 patterns on and elsewhere from 1000 patterns, and 'maxgain' below.",
      py::arg("n"), py::arg("bytes"));
  m.def("default_memory_allowance", &kt::default_memory_allowance,
        "The bytes a training may take by default: half of the machine's physical memory.");
  m.def("parse_memory_size", &parse_memory_size,
        "Bytes from a size such as 256M, 512K, 2G or 1000 (powers of 1024); None if not one.",
        py::arg("text"));
}
