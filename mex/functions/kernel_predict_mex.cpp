// f = kernel_predict(X, alpha, bias, kernel_scale, Z)
//
// Evaluates the trained expansion f(z) = sum_j alpha(j) K(x_j, z) + bias at
// every column z of Z, with the trainers' Gaussian kernel to the last bit.
// X is d by n (the training patterns), alpha holds n values, Z is d by m;
// f is m by 1.  The environment variable KT_THREADS sets the threads of a
// call (unset or 1: the caller's thread alone; N; all); the values do not
// depend on it.  A long call goes in blocks of Z's columns and looks for
// Ctrl-C between them; if pressed it frees everything and raises
// "kernel_predict:interrupted".
#include <cstdint>
#include <cstdio>

#include "core/prediction/prediction.h"
#include "mex/gateway.h"
#include "platform/export.h"

namespace {

enum PredictInput {
  in_patterns,
  in_alpha,
  in_bias,
  in_kernel_scale,
  in_new_patterns,
  predict_inputs
};

constexpr const char* function_name = "kernel_predict";

// Raises "kernel_predict:<reason>" with a message naming the argument.  The
// host's error call does not return; the false is for an early return.
bool raise(const char* reason, const char* text) {
  kt::raise_error(function_name, reason, text);
  return false;
}

bool raise_bad_argument(const char* text) { return raise("badArgument", text); }

// The columns of Z between two looks for Ctrl-C: about 2^26 kernel values
// (a third of a second on one thread), a multiple of 64; each f(i) is
// computed whole within one block, so the blocks give the same bits.
std::int32_t predict_block(std::int32_t n) {
  const std::int64_t block = ((std::int64_t{1} << 26) / (n < 1 ? 1 : n)) / 64 * 64;
  return block < 64 ? 64 : block > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(block);
}

// Predicts f(first .. m-1) in blocks with a look for Ctrl-C after each;
// the patterns done when one was pending, or m.
std::int32_t predict_until_interrupted(const kt::KernelExpansion& model, const double* Z,
                                       std::int32_t d, std::int32_t m, const double* z_sq_norms,
                                       double* f, std::int32_t threads,
                                       const kt::InterruptWatch& watch) {
  const std::int32_t block = predict_block(model.n);
  std::int32_t done = 0;
  while (done < m) {
    const std::int32_t count = m - done < block ? m - done : block;
    kt::predict_patterns(model, Z + static_cast<std::int64_t>(done) * d, count, z_sq_norms + done,
                         f + done, threads);
    done += count;
    if (done < m && kt::host_interrupt_pending(watch)) return done;
  }
  return m;
}

using kt::is_real_full_double;
using kt::is_real_numeric_scalar;

constexpr kt::PatternLayout per_column = kt::PatternLayout::per_column;

double rows(const mxArray* matrix) { return static_cast<double>(mxGetM(matrix)); }
double columns(const mxArray* matrix) { return static_cast<double>(mxGetN(matrix)); }

bool raise_unless_empty(const kt::Message& message) {
  return message.empty() || raise_bad_argument(message.text);
}

bool check_call(int nlhs, int nrhs, const mxArray* prhs[], kt::CallEnvironment& environment) {
  if (nrhs != predict_inputs)
    return raise("wrongInputCount", "expected 5 inputs: X, alpha, bias, kernel_scale, Z.");
  if (nlhs > 1) return raise("tooManyOutputs", "at most 1 output: f.");

  const mxArray* X = prhs[in_patterns];
  if (!is_real_full_double(X) || mxGetNumberOfDimensions(X) != 2)
    return raise_bad_argument(kt::patterns_type_message("X", per_column).text);
  if (!raise_unless_empty(kt::check_pattern_extents("X", rows(X), columns(X)))) return false;
  if (!raise_unless_empty(kt::check_pattern_count(mxGetN(X), 1, per_column))) return false;

  const mxArray* alpha = prhs[in_alpha];
  if (!is_real_full_double(alpha)) return raise_bad_argument(kt::values_type_message("alpha").text);
  if (!raise_unless_empty(
          kt::check_coefficient_count(mxGetN(X), mxGetNumberOfElements(alpha), per_column)))
    return false;

  if (!is_real_numeric_scalar(prhs[in_bias]))
    return raise_bad_argument(kt::scalar_type_message("bias").text);
  if (!is_real_numeric_scalar(prhs[in_kernel_scale]))
    return raise_bad_argument(kt::scalar_type_message("kernel_scale").text);
  if (!raise_unless_empty(kt::check_kernel_scale(mxGetScalar(prhs[in_kernel_scale])))) return false;

  const mxArray* Z = prhs[in_new_patterns];
  if (!is_real_full_double(Z) || mxGetNumberOfDimensions(Z) != 2)
    return raise_bad_argument(kt::patterns_type_message("Z", per_column).text);
  if (!raise_unless_empty(kt::check_pattern_extents("Z", rows(Z), columns(Z)))) return false;
  if (!raise_unless_empty(kt::check_new_pattern_length(mxGetM(X), mxGetM(Z), per_column)))
    return false;
  return kt::read_call_environment(function_name, environment);
}

}  // namespace

extern "C" KT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                          const mxArray* prhs[]) {
  kt::CallEnvironment environment;
  if (!check_call(nlhs, nrhs, prhs, environment)) return;
  const std::int32_t threads = environment.threads;

  const double* X = mxGetPr(prhs[in_patterns]);
  const double* Z = mxGetPr(prhs[in_new_patterns]);
  const auto d = static_cast<std::int32_t>(mxGetM(prhs[in_patterns]));
  const auto n = static_cast<std::int32_t>(mxGetN(prhs[in_patterns]));
  const auto m = static_cast<std::int32_t>(mxGetN(prhs[in_new_patterns]));

  mxArray* f = mxCreateDoubleMatrix(static_cast<mwSize>(m), 1, mxREAL);

  double* sq_norms = nullptr;
  double* z_sq_norms = nullptr;
  kt::ScratchList scratch;
  kt::add_scratch(scratch, sq_norms, n);
  kt::add_scratch(scratch, z_sq_norms, m);
  const kt::ScratchAllocator allocator = kt::host_allocator();
  const bool carved = kt::carve_scratch(scratch, allocator);
  if (!carved || f == nullptr) {
    if (carved) kt::release_scratch(scratch, allocator);
    mxDestroyArray(f);
    raise("outOfMemory", "not enough memory for the squared norms of X and Z.");
    return;
  }

  // The squared norms of Z are formed exactly as those of X, so that a
  // column of Z equal to a training pattern has the same bits in its norm.
  kt::compute_sq_norms(X, d, n, sq_norms);
  kt::compute_sq_norms(Z, d, m, z_sq_norms);
  const kt::KernelExpansion model{X,
                                  sq_norms,
                                  mxGetPr(prhs[in_alpha]),
                                  d,
                                  n,
                                  mxGetScalar(prhs[in_kernel_scale]),
                                  mxGetScalar(prhs[in_bias]),
                                  environment.simd_target};
  kt::InterruptWatch watch;
  kt::find_host_interrupt(watch);
  const std::int32_t done =
      predict_until_interrupted(model, Z, d, m, z_sq_norms, mxGetPr(f), threads, watch);
  kt::release_scratch(scratch, allocator);
  if (done < m) {
    mxDestroyArray(f);
    kt::acknowledge_host_interrupt(watch);
    char text[96];
    std::snprintf(text, sizeof text, "Prediction interrupted after %d of %d patterns.", done, m);
    raise("interrupted", text);
    return;
  }
  plhs[0] = f;
}
