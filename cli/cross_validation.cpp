#include "cli/cross_validation.h"

#include <atomic>
#include <new>

#include "cli/fold_assignment.h"
#include "core/numeric_core.h"
#include "core/prediction/prediction.h"
#include "core/team/team.h"
#include "io/result_lines.h"

namespace kt::cli {

namespace {

// The patterns of `data` inside (or outside) fold `fold`, ascending.
DataSet fold_part(const DataSet& data, const std::vector<std::int32_t>& fold_of, std::int32_t fold,
                  bool inside) {
  DataSet part;
  part.d = data.d;
  part.has_targets = data.has_targets;
  const std::size_t d = static_cast<std::size_t>(data.d);
  for (std::size_t j = 0; j < fold_of.size(); ++j) {
    if ((fold_of[j] == fold) != inside) continue;
    part.X.insert(part.X.end(), data.X.begin() + static_cast<std::ptrdiff_t>(j * d),
                  data.X.begin() + static_cast<std::ptrdiff_t>((j + 1) * d));
    part.y.push_back(data.y[j]);
    ++part.n;
  }
  return part;
}

std::vector<double> predict_data(const Model& model, const DataSet& data, std::int32_t threads) {
  std::vector<double> sq_norms(static_cast<std::size_t>(model.n));
  std::vector<double> z_sq_norms(static_cast<std::size_t>(data.n));
  compute_sq_norms(model.X.data(), model.d, model.n, sq_norms.data());
  compute_sq_norms(data.X.data(), data.d, data.n, z_sq_norms.data());
  const KernelExpansion expansion{model.X.data(), sq_norms.data(), model.alpha.data(), model.d,
                                  model.n,        model.kernel_scale, model.bias};
  std::vector<double> f(static_cast<std::size_t>(data.n));
  predict_patterns(expansion, data.X.data(), data.n, z_sq_norms.data(), f.data(), threads);
  return f;
}

}  // namespace

FoldScore score_fold(const DataSet& data, const std::vector<std::int32_t>& fold_of, std::int32_t fold,
                     const TrainSettings& settings) {
  FoldScore score;
  try {
    const DataSet training = fold_part(data, fold_of, fold, false);
    const DataSet test = fold_part(data, fold_of, fold, true);
    const TrainOutcome outcome = train_model(training, settings);
    if (!outcome.model) {
      score.error = outcome.error;
      score.interrupted = outcome.interrupted;
      return score;
    }
    score.warning = outcome.warning;
    // The fold's own threads, as its training has them.
    const std::vector<double> f = predict_data(*outcome.model, test, settings.threads);
    const io::Scores scores = io::score_predictions(f.data(), test.y.data(), f.size());
    score.size = test.n;
    score.rmse = scores.rmse;
    score.right = static_cast<std::int32_t>(scores.right);
    score.accuracy = static_cast<double>(score.right) / static_cast<double>(test.n);
  } catch (const std::bad_alloc&) {
    score.error = "not enough memory for the folds' data";
  }
  return score;
}

MeanScores mean_scores(const FoldScore* folds, std::int32_t count) {
  MeanScores mean;
  for (std::int32_t f = 0; f < count; ++f) {
    mean.rmse = mean.rmse + folds[f].rmse;
    mean.accuracy = mean.accuracy + folds[f].accuracy;
  }
  mean.rmse = mean.rmse / static_cast<double>(count);
  mean.accuracy = mean.accuracy / static_cast<double>(count);
  return mean;
}

ThreadShare share_threads(std::int32_t threads, std::int64_t tasks) {
  if (threads < 1) threads = 1;
  if (tasks < 1) tasks = 1;
  if (tasks >= threads) return {threads, 1};
  const std::int32_t workers = static_cast<std::int32_t>(tasks);
  return {workers, threads / workers};
}

std::vector<FoldScore> score_folds(const DataSet& data, const std::vector<std::int32_t>& fold_of,
                                   std::int32_t folds, const std::vector<TrainSettings>& points,
                                   std::int32_t threads) {
  const std::int64_t tasks = static_cast<std::int64_t>(points.size()) * folds;
  std::vector<FoldScore> scores(static_cast<std::size_t>(tasks));
  const ThreadShare share = share_threads(threads, tasks);
  std::atomic<std::int64_t> next{0};
  auto work = [&](int) {
    for (;;) {
      const std::int64_t task = next.fetch_add(1, std::memory_order_relaxed);
      if (task >= tasks) return;
      TrainSettings settings = points[static_cast<std::size_t>(task / folds)];
      settings.threads = share.per_training;
      scores[static_cast<std::size_t>(task)] =
          score_fold(data, fold_of, static_cast<std::int32_t>(task % folds) + 1, settings);
    }
  };
  Team team = team_start(share.workers);
  team_run(team, work);
  team_stop(team);
  return scores;
}

}  // namespace kt::cli
