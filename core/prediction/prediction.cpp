#include "core/prediction/prediction.h"

#include "core/kernel/kernel_exp.h"
#include "core/team/team.h"
#include "core/team/thread_count.h"

namespace kt {

double pattern_kernel(double kernel_scale, std::int32_t j, std::int32_t d, const double* X,
                      const double* sq_norms, const double* z, double z_sq_norm) {
  // The same steps as gaussian_kernel(j, i) with pattern i replaced by z.
  const double* xj = X + static_cast<std::int64_t>(j) * d;
  double dot = 0.0;
  for (std::int32_t k = 0; k < d; ++k) dot = dot + z[k] * xj[k];
  const double s = sq_norms[j] + z_sq_norm;
  const double dist = s - (dot + dot);
  return kernel_exp(dist * kernel_scale);
}

double predict_pattern(const KernelExpansion& model, const double* z, double z_sq_norm) {
  double sum = 0.0;
  for (std::int32_t j = 0; j < model.n; ++j)
    sum = sum + model.alpha[j] * pattern_kernel(model.kernel_scale, j, model.d, model.X,
                                                model.sq_norms, z, z_sq_norm);
  return sum + model.bias;
}

void predict_patterns_reference(const KernelExpansion& model, const double* Z, std::int32_t m,
                                const double* z_sq_norms, double* f) {
  for (std::int32_t i = 0; i < m; ++i)
    f[i] = predict_pattern(model, Z + static_cast<std::int64_t>(i) * model.d, z_sq_norms[i]);
}

void predict_patterns(const KernelExpansion& model, const double* Z, std::int32_t m,
                      const double* z_sq_norms, double* f, std::int32_t threads,
                      std::int64_t min_values_per_worker) {
  if (m <= 0) return;
  // Each worker needs at least one block of new patterns of its own.
  const std::int64_t blocks = (std::int64_t{m} + team_block - 1) / team_block;
  std::int32_t workers =
      useful_workers(threads, std::int64_t{m} * (model.n > 1 ? model.n : 1), min_values_per_worker);
  if (workers > blocks) workers = static_cast<std::int32_t>(blocks);
  if (workers <= 1) {
    predict_range(model, Z, z_sq_norms, 0, m, f);
    return;
  }
  Team team = team_start(workers);
  // Blocks of whole team_blocks of new patterns, about 2^16 kernel values
  // each, handed out from a counter, so that a worker the system holds up
  // delays only the block in its hands.
  const std::int64_t per_pattern = model.n > 1 ? model.n : 1;
  std::int64_t block_patterns = (std::int64_t{1} << 16) / per_pattern / team_block * team_block;
  if (block_patterns < team_block) block_patterns = team_block;
  auto share = [&](int, std::int64_t block) {
    const std::int64_t begin = block * block_patterns;
    const std::int64_t end = begin + block_patterns < m ? begin + block_patterns : m;
    predict_range(model, Z, z_sq_norms, static_cast<std::int32_t>(begin),
                  static_cast<std::int32_t>(end - begin), f);
  };
  team_share_blocks(team, (m + block_patterns - 1) / block_patterns, share);
  team_stop(team);
}

}  // namespace kt
