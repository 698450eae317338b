// f = kernel_predict(X, alpha, bias, kernel_scale, Z)
//
// Evaluates the trained expansion f(z) = sum_j alpha(j) K(x_j, z) + bias at
// every column z of Z, with the trainers' Gaussian kernel to the last bit.
// X is d by n (the training patterns), alpha holds n values, Z is d by m;
// f is m by 1.  The environment variable KT_THREADS sets the threads of a
// call (unset or 1: the caller's thread alone; N; all); the values do not
// depend on it.
#include "core/gateway.h"
#include "core/prediction/prediction.h"
#include "platform/export.h"

namespace {

enum PredictInput { in_patterns, in_alpha, in_bias, in_kernel_scale, in_new_patterns, predict_inputs };

constexpr const char* function_name = "kernel_predict";

// Raises "kernel_predict:<reason>" with a message naming the argument.  The
// host's error call does not return; the false is for an early return.
bool raise(const char* reason, const char* text) {
  kt::raise_error(function_name, reason, text);
  return false;
}

bool raise_bad_argument(const char* text) { return raise("badArgument", text); }

using kt::is_real_full_double;
using kt::is_real_numeric_scalar;

constexpr kt::PatternLayout per_column = kt::PatternLayout::per_column;

double rows(const mxArray* matrix) { return static_cast<double>(mxGetM(matrix)); }
double columns(const mxArray* matrix) { return static_cast<double>(mxGetN(matrix)); }

bool raise_unless_empty(const kt::Message& message) {
  return message.empty() || raise_bad_argument(message.text);
}

bool check_call(int nlhs, int nrhs, const mxArray* prhs[]) {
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
  if (!raise_unless_empty(kt::check_new_pattern_length(mxGetM(X), mxGetM(Z), per_column))) return false;
  return kt::read_thread_count(function_name) >= 1;
}

}  // namespace

extern "C" KT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[],
                                                                    int nrhs, const mxArray* prhs[]) {
  if (!check_call(nlhs, nrhs, prhs)) return;
  const std::int32_t threads = kt::read_thread_count(function_name);

  const double* X = mxGetPr(prhs[in_patterns]);
  const double* Z = mxGetPr(prhs[in_new_patterns]);
  const auto d = static_cast<std::int32_t>(mxGetM(prhs[in_patterns]));
  const auto n = static_cast<std::int32_t>(mxGetN(prhs[in_patterns]));
  const auto m = static_cast<std::int32_t>(mxGetN(prhs[in_new_patterns]));

  mxArray* f = mxCreateDoubleMatrix(static_cast<mwSize>(m), 1, mxREAL);

  kt::ScratchArrays scratch;
  double* sq_norms = kt::take_scratch_array<double>(scratch, n);
  double* z_sq_norms = kt::take_scratch_array<double>(scratch, m);
  if (scratch.failed || f == nullptr) {
    kt::release_scratch(scratch);
    mxDestroyArray(f);
    raise("outOfMemory", "not enough memory for the squared norms of X and Z.");
    return;
  }

  // The squared norms of Z are formed exactly as those of X, so that a
  // column of Z equal to a training pattern has the same bits in its norm.
  kt::compute_sq_norms(X, d, n, sq_norms);
  kt::compute_sq_norms(Z, d, m, z_sq_norms);
  const kt::KernelExpansion model{X,    sq_norms, mxGetPr(prhs[in_alpha]),
                                  d,    n,        mxGetScalar(prhs[in_kernel_scale]),
                                  mxGetScalar(prhs[in_bias])};
  kt::predict_patterns(model, Z, m, z_sq_norms, mxGetPr(f), threads);

  kt::release_scratch(scratch);
  plhs[0] = f;
}
