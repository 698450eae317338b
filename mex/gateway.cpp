#include "mex/gateway.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/kernel/simd_dispatch.h"
#include "core/team/thread_count.h"
#include "platform/host_symbol.h"

namespace kt {

namespace {

// Formats "<function_name>:<reason>".
void format_identifier(char (&identifier)[96], const char* function_name, const char* reason) {
  std::snprintf(identifier, sizeof identifier, "%s:%s", function_name, reason);
}

// The host's error call does not return; the false is for the caller's early return.
bool raise(const TrainerDescription& trainer, const char* reason, const char* text) {
  raise_error(trainer.name, reason, text);
  return false;
}

bool raise_bad_argument(const TrainerDescription& trainer, const char* text) {
  return raise(trainer, "badArgument", text);
}

bool raise_unless_empty(const TrainerDescription& trainer, const Message& message) {
  return message.empty() || raise_bad_argument(trainer, message.text);
}

bool check_patterns(const TrainerDescription& trainer, const mxArray* X) {
  if (!is_real_full_double(X) || mxGetNumberOfDimensions(X) != 2)
    return raise_bad_argument(trainer, patterns_type_message("X", PatternLayout::per_column).text);
  if (!raise_unless_empty(trainer, check_pattern_extents("X", static_cast<double>(mxGetM(X)),
                                                         static_cast<double>(mxGetN(X)))))
    return false;
  return raise_unless_empty(
      trainer, check_pattern_count(mxGetN(X), trainer.min_patterns, PatternLayout::per_column));
}

bool check_targets(const TrainerDescription& trainer, const mxArray* y, std::size_t n) {
  if (!is_real_full_double(y)) return raise_bad_argument(trainer, values_type_message("y").text);
  return raise_unless_empty(
      trainer, check_target_count(n, mxGetNumberOfElements(y), PatternLayout::per_column));
}

bool check_setting(const TrainerDescription& trainer, const mxArray* setting, const char* name,
                   double& value) {
  if (!is_real_numeric_scalar(setting))
    return raise_bad_argument(trainer, scalar_type_message(name).text);
  value = mxGetScalar(setting);
  return true;
}

bool check_settings(const TrainerDescription& trainer, const mxArray* prhs[]) {
  double kernel_scale = 0.0, ridge = 0.0, tol = 0.0, cache_budget = 0.0;
  if (!check_setting(trainer, prhs[in_kernel_scale], "kernel_scale", kernel_scale)) return false;
  if (!check_setting(trainer, prhs[in_ridge], "ridge", ridge)) return false;
  if (!check_setting(trainer, prhs[in_tol], "tol", tol)) return false;
  if (!check_setting(trainer, prhs[in_cache_budget], "cache_budget", cache_budget)) return false;
  return raise_unless_empty(trainer, check_training_settings(trainer.tol_may_be_zero, kernel_scale,
                                                             ridge, tol, cache_budget));
}

}  // namespace

#if defined(HAVE_OCTAVE)
constexpr bool host_names_the_function = true;  // Octave's mex.h defines HAVE_OCTAVE
#else
constexpr bool host_names_the_function = false;
#endif

void raise_error(const char* function_name, const char* reason, const char* text) {
  char identifier[96];
  format_identifier(identifier, function_name, reason);
  if (host_names_the_function)
    mexErrMsgIdAndTxt(identifier, "%s", text);
  else
    mexErrMsgIdAndTxt(identifier, "%s: %s", function_name, text);
}

void raise_warning(const char* function_name, const char* reason, const char* text) {
  char identifier[96];
  format_identifier(identifier, function_name, reason);
  if (host_names_the_function)
    mexWarnMsgIdAndTxt(identifier, "%s", text);
  else
    mexWarnMsgIdAndTxt(identifier, "%s: %s", function_name, text);
}

bool is_real_full_double(const mxArray* array) {
  return mxIsDouble(array) && !mxIsComplex(array) && !mxIsSparse(array);
}

bool is_real_numeric_scalar(const mxArray* array) {
  return mxIsNumeric(array) && !mxIsComplex(array) && !mxIsSparse(array) &&
         mxGetNumberOfElements(array) == 1;
}

bool read_call_environment(const char* function_name, CallEnvironment& environment) {
  environment.threads = parse_thread_count(std::getenv("KT_THREADS"));
  environment.simd_target = simd::target_named(std::getenv("KT_SIMD_TARGET"));
  if (environment.threads >= 1) return true;
  raise_error(function_name, "badThreadCount",
              "the environment variable KT_THREADS must be unset, empty, a whole number of "
              "threads of at least 1, or all.");
  return false;
}

namespace {

// Checks the call and reads its environment; on a bad call raises
// "<name>:<reason>" through the host's error call and returns false (should
// the host's error call return at all).
bool check_training_call(const TrainerDescription& trainer, const PatternOutput* extra, int nlhs,
                         int nrhs, const mxArray* prhs[], CallEnvironment& environment) {
  if (nrhs != input_count)
    return raise(trainer, "wrongInputCount",
                 "expected 6 inputs: X, y, kernel_scale, ridge, tol, cache_budget.");
  if (nlhs > output_count + (extra != nullptr ? 1 : 0)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "at most %d outputs: alpha, bias, %s%selapsed_seconds, kernel_evaluations, "
                  "primal_objective, dual_objective.",
                  extra != nullptr ? output_count + 1 : output_count,
                  extra != nullptr ? extra->name : "", extra != nullptr ? ", " : "");
    return raise(trainer, "tooManyOutputs", text);
  }
  if (!check_patterns(trainer, prhs[in_X])) return false;
  if (!check_targets(trainer, prhs[in_y], mxGetN(prhs[in_X]))) return false;
  if (!check_settings(trainer, prhs)) return false;
  return read_call_environment(trainer.name, environment);
}

// One call's inputs and outputs.  All six outputs (seven with a pattern
// output) exist from read_training_call on, in the order they are handed
// back; hand_back_outputs passes the requested ones to the host and
// destroys the rest.
struct TrainingCall {
  TrainingProblem problem;
  double cache_budget;
  mxArray* outputs[output_count + 1];
  int count;  // of outputs
  TrainingResults results;
  double* elapsed_seconds;
  double* pattern_values;  // the pattern output's data, or null
};

// Where output `slot` stands among the call's outputs: a pattern output
// comes third, after bias.
int position_of(OutputSlot slot, bool pattern_output) {
  return pattern_output && slot > out_bias ? slot + 1 : slot;
}

// Takes the data of X and y and the four settings, queries n and d, creates
// the six outputs (seven with a pattern output) and takes their data.
TrainingCall read_training_call(const mxArray* prhs[], const CallEnvironment& environment,
                                bool pattern_output) {
  TrainingCall call{};
  call.problem.X = mxGetPr(prhs[in_X]);
  call.problem.y = mxGetPr(prhs[in_y]);
  call.problem.kernel_scale = mxGetScalar(prhs[in_kernel_scale]);
  call.problem.ridge = mxGetScalar(prhs[in_ridge]);
  call.problem.tol = mxGetScalar(prhs[in_tol]);
  call.cache_budget = mxGetScalar(prhs[in_cache_budget]);
  call.problem.n = static_cast<std::int32_t>(mxGetN(prhs[in_X]));
  call.problem.d = static_cast<std::int32_t>(mxGetM(prhs[in_X]));
  call.problem.threads = environment.threads;
  call.problem.simd_target = environment.simd_target;

  call.count = output_count + (pattern_output ? 1 : 0);
  const int extra = pattern_output ? out_bias + 1 : -1;
  for (int k = 0; k < call.count; ++k) {
    const bool per_pattern = k == out_alpha || k == extra;
    call.outputs[k] =
        mxCreateDoubleMatrix(per_pattern ? static_cast<mwSize>(call.problem.n) : 1, 1, mxREAL);
  }

  const auto data = [&](OutputSlot slot) {
    return mxGetPr(call.outputs[position_of(slot, pattern_output)]);
  };
  call.results.alpha = data(out_alpha);
  call.results.bias = data(out_bias);
  call.pattern_values = pattern_output ? mxGetPr(call.outputs[extra]) : nullptr;
  call.elapsed_seconds = data(out_elapsed_seconds);
  call.results.kernel_evaluations = data(out_kernel_evaluations);
  call.results.primal_objective = data(out_primal_objective);
  call.results.dual_objective = data(out_dual_objective);
  return call;
}

void destroy_outputs(TrainingCall& call) {
  for (int k = 0; k < call.count; ++k) {
    mxDestroyArray(call.outputs[k]);
    call.outputs[k] = nullptr;
  }
}

// Puts the first max(nlhs, 1) outputs into the host's slots and destroys the
// others; never writes past the slots the host gave.
void hand_back_outputs(TrainingCall& call, int nlhs, mxArray* plhs[]) {
  const int handed = nlhs < 1 ? 1 : nlhs;
  for (int k = 0; k < call.count; ++k) {
    if (k < handed)
      plhs[k] = call.outputs[k];
    else
      mxDestroyArray(call.outputs[k]);
    call.outputs[k] = nullptr;
  }
}

// The three report lines, each value read back from its output matrix.
void print_run_report(const TrainingCall& call) {
  const RunReport report = format_run_report(*call.results.kernel_evaluations,
                                             *call.results.dual_objective, *call.elapsed_seconds);
  for (const Message& line : report.lines) mexPrintf("%s", line.text);
}

bool poll_host_interrupt(void* context, const RunProgress& progress) {
  auto& watch = *static_cast<InterruptWatch*>(context);
  if (!host_interrupt_pending(watch)) return false;
  watch.iterations = progress.iterations;
  watch.interrupted = true;
  return true;
}

// Sets up `watch` and hands its monitor to the call's problem when the host
// can tell of an interrupt; leaves the problem without one otherwise.
void watch_for_interrupt(const TrainerDescription& trainer, TrainingCall& call,
                         InterruptWatch& watch) {
  if (!find_host_interrupt(watch)) return;
  watch.monitor = {poll_host_interrupt, &watch,
                   interrupt_poll_interval(trainer.longest_poll_interval, call.problem.n),
                   interrupt_poll_kernel_values};
  call.problem.monitor = &watch.monitor;
}

void* host_take(void*, std::size_t count, std::size_t size) { return mxCalloc(count, size); }

void host_release(void*, void* block) { mxFree(block); }

// The solver call of a pattern output: its run with the call's results and
// the output's data.
struct PatternOutputRun {
  const PatternOutput* extra;
  TrainingResults results;
  double* values;

  static SolverRun run(const void* context, const TrainingProblem& problem, double cache_budget,
                       TrainingStage& stage) {
    const auto& self = *static_cast<const PatternOutputRun*>(context);
    return self.extra->run(problem, cache_budget, self.results, self.values, stage);
  }
};

// The whole of a training call (run_training_call), with `extra`'s output
// and run when it is set.
void run_call(const TrainerDescription& trainer, const PatternOutput* extra, int nlhs,
              mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  CallEnvironment environment;
  if (!check_training_call(trainer, extra, nlhs, nrhs, prhs, environment)) return;
  // The trainer's own refusal (cholesky_fit: a budget below its matrix)
  // comes before the outputs, so that nothing at all is allocated.
  if (trainer.refusal != nullptr) {
    const TrainingProblem sized{.X = nullptr,
                                .y = nullptr,
                                .d = static_cast<std::int32_t>(mxGetM(prhs[in_X])),
                                .n = static_cast<std::int32_t>(mxGetN(prhs[in_X])),
                                .kernel_scale = mxGetScalar(prhs[in_kernel_scale]),
                                .ridge = mxGetScalar(prhs[in_ridge]),
                                .tol = mxGetScalar(prhs[in_tol]),
                                .threads = environment.threads};
    const TrainingOutcome refused = refusal_of(trainer, sized, mxGetScalar(prhs[in_cache_budget]));
    if (refused.stop == TrainingStop::refused) {
      raise(trainer, refused.error.reason, refused.error.message.text);
      return;
    }
  }
  TrainingCall call = read_training_call(prhs, environment, extra != nullptr);
  InterruptWatch watch;
  watch_for_interrupt(trainer, call, watch);
  const PatternOutputRun pattern_run{extra, call.results, call.pattern_values};
  const TrainingOutcome outcome =
      extra != nullptr
          ? run_solver_call(trainer, call.problem, call.cache_budget,
                            {&pattern_run, PatternOutputRun::run}, host_allocator())
          : run_training(trainer, call.problem, call.cache_budget, call.results, host_allocator());
  call.problem.monitor = nullptr;
  if (outcome.stop == TrainingStop::out_of_memory) {
    destroy_outputs(call);
    raise(trainer, "outOfMemory", out_of_memory_text);
    return;
  }
  if (outcome.stop == TrainingStop::failed) {
    destroy_outputs(call);
    raise(trainer, outcome.error.reason, outcome.error.message.text);
    return;
  }
  if (watch.interrupted) {
    destroy_outputs(call);
    acknowledge_host_interrupt(watch);
    raise(trainer, "interrupted", interrupted_message(watch.iterations).text);
    return;
  }
  *call.elapsed_seconds = outcome.elapsed_seconds;
  print_run_report(call);
  hand_back_outputs(call, nlhs, plhs);
  if (outcome.warning.any())
    raise_warning(trainer.name, outcome.warning.reason, outcome.warning.message.text);
}

}  // namespace

ScratchAllocator host_allocator() { return {nullptr, host_take, host_release}; }

void run_training_call(const TrainerDescription& trainer, int nlhs, mxArray* plhs[], int nrhs,
                       const mxArray* prhs[]) {
  run_call(trainer, nullptr, nlhs, plhs, nrhs, prhs);
}

void run_training_call_with_output(const TrainerDescription& trainer, const PatternOutput& extra,
                                   int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  run_call(trainer, &extra, nlhs, plhs, nrhs, prhs);
}

// Neither function is declared in a header of the host: bool
// utIsInterruptPending(void) and bool utSetInterruptPending(bool), which
// returns the earlier state.
bool find_host_interrupt(InterruptWatch& watch) {
#if defined(HAVE_OCTAVE)
  watch.state = static_cast<const volatile std::sig_atomic_t*>(
      platform::find_host_symbol("octave_interrupt_state"));
#else
  watch.query = reinterpret_cast<bool (*)()>(platform::find_host_symbol("utIsInterruptPending"));
  watch.acknowledge =
      reinterpret_cast<bool (*)(bool)>(platform::find_host_symbol("utSetInterruptPending"));
#endif
  return watch.state != nullptr || watch.query != nullptr;
}

bool host_interrupt_pending(const InterruptWatch& watch) {
  if (watch.state != nullptr) return *watch.state > 0;
  return watch.query != nullptr && watch.query();
}

// MATLAB would otherwise take the same Ctrl-C again once the call is over.
// Octave clears octave_interrupt_state itself as the error unwinds
// (observed with Octave 7: no second message, and later commands and calls
// run as usual), so its state is only read.
void acknowledge_host_interrupt(const InterruptWatch& watch) {
  if (watch.acknowledge != nullptr) watch.acknowledge(false);
}

}  // namespace kt
