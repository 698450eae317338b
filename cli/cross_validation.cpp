/*
 * Scores settings by training and testing on parts of one data set, or by leave-one-out residuals.
 * score_folds and score_leave_one_out cut the work into numbered tasks, split the threads with
 * share_threads and let run_tasks hand out the numbers. A task fills FoldScore entries that no
 * other task touches, in a vector sized beforehand, so the results need no lock. Refusals, lack of
 * memory and interrupts travel as text in FoldScore::error, which callers must look at before they
 * use the numbers.
 */
#include "cli/cross_validation.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "cli/fold_assignment.h"
#include "core/kernel/numeric_core.h"
#include "core/prediction/prediction.h"
#include "core/team/team.h"
#include "io/result_lines.h"
#include "trainers/cholesky_fit/cholesky_loo.h"
#include "trainers/cholesky_fit/cholesky_runs.h"

namespace kt::cli {

namespace {

// The patterns of `data` inside (or outside) fold `fold`, ascending.
DataSet fold_part(const DataSet& data, const std::vector<std::int32_t>& fold_of, std::int32_t fold,
                  bool inside) {
  DataSet part;
  part.d = data.d;
  part.has_targets = data.has_targets;
  // Widened once so that the offsets j * d are computed in std::size_t: 100000 patterns of 50000
  // features would overflow 32 bits.
  const std::size_t d = static_cast<std::size_t>(data.d);
  for (std::size_t j = 0; j < fold_of.size(); ++j) {
    // One comparison serves both parts: with inside true it skips the patterns of other folds,
    // with inside false those of this fold.
    if ((fold_of[j] == fold) != inside) continue;
    // Pattern j occupies the d values from j * d up to (j + 1) * d of X, so whole rows are
    // appended and row order in the part matches y.
    part.X.insert(part.X.end(), data.X.begin() + static_cast<std::ptrdiff_t>(j * d),
                  data.X.begin() + static_cast<std::ptrdiff_t>((j + 1) * d));
    part.y.push_back(data.y[j]);
    ++part.n;
  }
  return part;
}

// Builds the kernel expansion from the model's own arrays and predicts every pattern of data in
// one call. The expansion only points into model and sq_norms, so both must outlive the
// predict_patterns call.
std::vector<double> predict_data(const Model& model, const DataSet& data, std::int32_t threads) {
  std::vector<double> sq_norms(static_cast<std::size_t>(model.n));
  std::vector<double> z_sq_norms(static_cast<std::size_t>(data.n));
  compute_sq_norms(model.X.data(), model.d, model.n, sq_norms.data());
  compute_sq_norms(data.X.data(), data.d, data.n, z_sq_norms.data());
  const KernelExpansion expansion{model.X.data(), sq_norms.data(),    model.alpha.data(), model.d,
                                  model.n,        model.kernel_scale, model.bias};
  std::vector<double> f(static_cast<std::size_t>(data.n));
  predict_patterns(expansion, data.X.data(), data.n, z_sq_norms.data(), f.data(), threads);
  return f;
}

// The scores of a model on the test part.
void score_model(const Model& model, const DataSet& test, std::int32_t threads, FoldScore& score) {
  const std::vector<double> f = predict_data(model, test, threads);
  const io::Scores scores = io::score_predictions(f.data(), test.y.data(), f.size());
  // Set only after the predictions have succeeded: the out-of-memory handlers of the run functions
  // take size 0 with an empty error to mean that an entry was not scored yet.
  score.size = test.n;
  score.rmse = scores.rmse;
  score.right = static_cast<std::int32_t>(scores.right);
  // Needs a test part with at least one pattern; 0 / 0 would make the accuracy NaN.
  score.accuracy = static_cast<double>(score.right) / static_cast<double>(test.n);
}

// The scores of a training's outcome: its error, or its model on the
// test part (with the fold's own threads, as its training has them).
void score_outcome(const TrainOutcome& outcome, const DataSet& test, std::int32_t threads,
                   FoldScore& score) {
  // Without a model there is nothing to predict with, so size and the scores keep their zeros and
  // the error text is what marks the entry.
  if (!outcome.model) {
    score.error = outcome.error;
    score.interrupted = outcome.interrupted;
    return;
  }
  // A warning does not prevent scoring: the model exists and is scored as it stands.
  score.warning = outcome.warning;
  score_model(*outcome.model, test, threads, score);
}

// cholesky_fit on one fold for a run of settings that differ in the ridge
// alone (runs_of_one_kernel): the settings that pass train_model's checks go
// to cholesky_fit_ridges, which forms the fold's kernel matrix once and
// gives each ridge the bits and the outcome of a fresh training; each
// outcome is then scored as score_fold scores a training's, in its words.
// An interruption ends the run at the ridge it stopped.
void score_cholesky_run(const DataSet& data, const std::vector<std::int32_t>& fold_of,
                        std::int32_t fold, const TrainSettings* settings, std::int32_t count,
                        FoldScore* scores) {
  try {
    const DataSet training = fold_part(data, fold_of, fold, false);
    const DataSet test = fold_part(data, fold_of, fold, true);
    std::vector<std::int32_t> checked;
    std::vector<double> ridges;
    for (std::int32_t p = 0; p < count; ++p) {
      // An empty text means the settings passed. A refused setting keeps its text in its own entry
      // and is left out of the shared call, so one bad ridge does not spoil the rest of the run.
      scores[p].error = check_train_settings(training, settings[p]);
      if (!scores[p].error.empty()) continue;
      checked.push_back(p);
      ridges.push_back(settings[p].ridge);
    }
    if (checked.empty()) return;
    std::vector<TrainingOutputs> outputs(checked.size());
    std::vector<TrainingResults> results;
    // The fit below receives only results, while the alphas are read from outputs afterwards, so
    // each results entry refers to its outputs entry. Size alpha before calling results(), and do
    // not resize outputs after it.
    for (TrainingOutputs& o : outputs) {
      o.alpha.assign(static_cast<std::size_t>(training.n), 0.0);
      results.push_back(o.results());
    }
    std::vector<TrainingOutcome> outcomes(checked.size());
    // Any setting of the run can describe the problem, because the run shares all that the fit
    // reads except the ridge, and the ridges are passed separately.
    const TrainSettings& s = settings[checked[0]];
    const TrainingProblem problem = training_problem(training, s);
    cholesky_fit_ridges(problem, ridges.data(), static_cast<std::int32_t>(ridges.size()),
                        s.cache_budget, results.data(), outcomes.data());
    // q counts the settings that passed, checked[q] leads back to their place in the run. If
    // setting 1 of 0..2 was refused, checked is {0, 2} and outcome 1 belongs to scores[2].
    for (std::size_t q = 0; q < checked.size(); ++q) {
      const TrainSettings& point = settings[checked[q]];
      FoldScore& score = scores[checked[q]];
      score_outcome(train_outcome(training, point, outcomes[q], outputs[q]), test, point.threads,
                    score);
      // The later entries stay untouched, with no error and size 0, so a caller has to look for an
      // interruption before it reads any score.
      if (score.interrupted) return;
    }
  } catch (const std::bad_alloc&) {
    // Entries that already hold a refusal or a finished score are kept; only those that the lack
    // of memory left open get this error.
    for (std::int32_t p = 0; p < count; ++p)
      if (scores[p].error.empty() && scores[p].size == 0)
        scores[p].error = "not enough memory for the folds' data";
  }
}

// Runs of consecutive points that differ in the ridge alone (of what a
// training of cholesky_fit reads): the first index of each, and the end.
std::vector<std::size_t> runs_of_one_kernel(const std::vector<TrainSettings>& points) {
  // Kernel scales a, a, b at points 0, 1, 2 give {0, 2, 3}: run r covers the points from starts[r]
  // up to but excluding starts[r + 1].
  std::vector<std::size_t> starts;
  for (std::size_t p = 0; p < points.size(); ++p) {
    const auto same_but_ridge = [](const TrainSettings& a, const TrainSettings& b) {
      // threads is not compared, because the callers overwrite it with the same share for every
      // setting of a run.
      return a.trainer == b.trainer && a.kernel_scale == b.kernel_scale && a.tol == b.tol &&
             a.cache_budget == b.cache_budget && a.monitor == b.monitor &&
             a.simd_target == b.simd_target;
    };
    const bool same = p > 0 && same_but_ridge(points[p], points[p - 1]);
    if (!same) starts.push_back(p);
  }
  // The closing entry gives the last run its end and makes the number of runs starts.size() - 1.
  // With no points the list is {0}, which is zero runs.
  starts.push_back(points.size());
  return starts;
}

}  // namespace

// Lack of memory becomes an error text in the returned score, so that one fold that does not fit
// is reported like a refused training.
FoldScore score_fold(const DataSet& data, const std::vector<std::int32_t>& fold_of,
                     std::int32_t fold, const TrainSettings& settings) {
  FoldScore score;
  try {
    const DataSet training = fold_part(data, fold_of, fold, false);
    const DataSet test = fold_part(data, fold_of, fold, true);
    score_outcome(train_model(training, settings), test, settings.threads, score);
  } catch (const std::bad_alloc&) {
    score.error = "not enough memory for the folds' data";
  }
  return score;
}

// count must be at least 1. Adding in index order from 0 keeps the bits of the sum independent of
// which worker finished first, and a count of 1 returns the score unchanged.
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
  // Both numbers are raised to at least 1, so the division below cannot be by zero and even an
  // empty task list gets one worker.
  if (threads < 1) threads = 1;
  if (tasks < 1) tasks = 1;
  // 8 threads for 20 tasks give 8 workers with 1 thread each.
  if (tasks >= threads) return {threads, 1};
  const std::int32_t workers = static_cast<std::int32_t>(tasks);
  // 8 threads for 3 tasks give 3 workers with 8 / 3 = 2 threads each; the remaining 2 threads are
  // not used.
  return {workers, threads / workers};
}

namespace {

// do_task(task) for task = 0 .. tasks-1 on a team of `workers`, each worker
// taking the next task not yet taken.
template <class DoTask>
void run_tasks(std::int32_t workers, std::int64_t tasks, DoTask do_task) {
  // The only state the workers share here. fetch_add gives each task number to exactly one worker,
  // and relaxed order is enough for that because no other data is passed through the counter.
  std::atomic<std::int64_t> next{0};
  auto work = [&](int) {
    for (;;) {
      const std::int64_t task = next.fetch_add(1, std::memory_order_relaxed);
      // Each worker ends by drawing one number at or past tasks, so the counter finishes above
      // tasks; with tasks 0 do_task is not called at all.
      if (task >= tasks) return;
      do_task(task);
    }
  };
  Team team = team_start(workers);
  team_run(team, work);
  team_stop(team);
}

}  // namespace

std::vector<FoldScore> score_cholesky_folds(const DataSet& data,
                                            const std::vector<std::int32_t>& fold_of,
                                            std::int32_t folds,
                                            const std::vector<TrainSettings>& points,
                                            std::int32_t threads) {
  // One entry per point and fold, allocated before the team starts and not resized while it runs,
  // since the workers write into it directly.
  std::vector<FoldScore> scores(points.size() * static_cast<std::size_t>(folds));
  const std::vector<std::size_t> starts = runs_of_one_kernel(points);
  const std::int64_t runs = static_cast<std::int64_t>(starts.size()) - 1;
  const std::int64_t tasks = runs * folds;
  const ThreadShare share = share_threads(threads, tasks);
  // Task numbers go through the folds first and the runs second. With 5 folds, task 7 is run 7 / 5
  // = 1 and zero-based fold 7 % 5 = 2, which fold_of knows as fold 3.
  run_tasks(share.workers, tasks, [&](std::int64_t task) {
    const std::size_t first = starts[static_cast<std::size_t>(task / folds)];
    const std::size_t end = starts[static_cast<std::size_t>(task / folds) + 1];
    const std::int32_t fold = static_cast<std::int32_t>(task % folds);
    // A copy of its own lets the task set threads without writing to points, which the other
    // workers read at the same time.
    std::vector<TrainSettings> run(points.begin() + static_cast<std::ptrdiff_t>(first),
                                   points.begin() + static_cast<std::ptrdiff_t>(end));
    for (TrainSettings& s : run) s.threads = share.per_training;
    std::vector<FoldScore> run_scores(run.size());
    score_cholesky_run(data, fold_of, fold + 1, run.data(), static_cast<std::int32_t>(run.size()),
                       run_scores.data());
    // A run's scores are for one fold across several points, while the result holds all folds of a
    // point together, so they are spread out. With 5 folds, first 2, p 1 and fold 2, the entry is
    // (2 + 1) * 5 + 2 = 17.
    for (std::size_t p = 0; p < run.size(); ++p)
      scores[(first + p) * static_cast<std::size_t>(folds) + static_cast<std::size_t>(fold)] =
          std::move(run_scores[p]);
  });
  return scores;
}

namespace {

// A leave-one-out outcome in pairfit's words, as train_outcome words a
// training's; an empty error when the residuals are there to score.
void loo_outcome_error(const TrainingOutcome& run, std::int32_t n, std::int32_t threads,
                       FoldScore& score) {
  // Any other stop leaves the error empty, which score_loo_run takes as leave to score the
  // residuals.
  if (run.stop == TrainingStop::out_of_memory) {
    score.error = loo_out_of_memory_error;
  } else if (run.stop == TrainingStop::refused) {
    score.error = loo_error_text(run.error, n, threads);
  } else if (run.stop == TrainingStop::failed) {
    score.error = training_error_text(run.error, n);
  } else if (run.stop == TrainingStop::interrupted) {
    score.interrupted = true;
    score.error = interrupted_message(static_cast<std::int64_t>(run.iterations)).text;
  }
}

// The scores of one point's residuals (score_leave_one_out).
void score_residuals(const DataSet& data, const double* r, FoldScore& score) {
  score.size = data.n;
  score.rmse = std::sqrt(loo_mean_squared_residual(r, data.n));
  // loo_sign_errors counts the wrong signs, so the right ones are the rest of the n patterns.
  score.right = data.n - loo_sign_errors(data.y.data(), r, data.n);
  score.accuracy = static_cast<double>(score.right) / static_cast<double>(data.n);
}

// Leave-one-out for a run of settings that differ in the ridge alone: the
// settings that pass train_model's checks go to one cholesky_loo_ridges
// call, whose outcomes are scored in turn.  An interruption ends the run at
// the ridge it stopped.
void score_loo_run(const DataSet& data, const TrainSettings* settings, std::int32_t count,
                   FoldScore* scores) {
  try {
    std::vector<std::int32_t> checked;
    std::vector<double> ridges;
    for (std::int32_t p = 0; p < count; ++p) {
      scores[p].error = check_train_settings(data, settings[p]);
      if (!scores[p].error.empty()) continue;
      checked.push_back(p);
      ridges.push_back(settings[p].ridge);
    }
    if (checked.empty()) return;
    const auto ridge_count = static_cast<std::int32_t>(checked.size());
    std::vector<TrainingOutputs> outputs(checked.size());
    std::vector<TrainingResults> results;
    for (TrainingOutputs& o : outputs) {
      o.alpha.assign(static_cast<std::size_t>(data.n), 0.0);
      results.push_back(o.results());
    }
    // One block of n residuals per checked ridge, back to back: those of ridge q start at q * n,
    // with the offset computed in std::size_t.
    std::vector<double> residuals(checked.size() * static_cast<std::size_t>(data.n));
    std::vector<TrainingOutcome> outcomes(checked.size());
    const TrainSettings& s = settings[checked[0]];
    const TrainingProblem problem = training_problem(data, s);
    cholesky_loo_ridges(problem, data.y.data(), 0, 1, ridges.data(), ridge_count, s.cache_budget,
                        results.data(), residuals.data(), outcomes.data());
    for (std::size_t q = 0; q < checked.size(); ++q) {
      FoldScore& score = scores[checked[q]];
      // The error is settled first, because the residuals are scored only for an outcome that left
      // it empty.
      loo_outcome_error(outcomes[q], data.n, s.threads, score);
      if (score.interrupted) return;
      if (score.error.empty())
        score_residuals(data, residuals.data() + q * static_cast<std::size_t>(data.n), score);
    }
  } catch (const std::bad_alloc&) {
    // The same rule as in score_cholesky_run: only entries with neither an error nor a score are
    // marked.
    for (std::int32_t p = 0; p < count; ++p)
      if (scores[p].error.empty() && scores[p].size == 0)
        scores[p].error = "not enough memory for leave-one-out's outputs";
  }
}

}  // namespace

std::vector<FoldScore> score_leave_one_out(const DataSet& data,
                                           const std::vector<TrainSettings>& points,
                                           std::int32_t threads) {
  std::vector<FoldScore> scores(points.size());
  const std::vector<std::size_t> starts = runs_of_one_kernel(points);
  const std::int64_t runs = static_cast<std::int64_t>(starts.size()) - 1;
  // The threads are shared by runs and not by points: 3 kernel scales with 10 ridges each are 3
  // tasks, so 8 threads become 3 workers with 2 threads each.
  const ThreadShare share = share_threads(threads, runs);
  run_tasks(share.workers, runs, [&](std::int64_t task) {
    const std::size_t first = starts[static_cast<std::size_t>(task)];
    const std::size_t end = starts[static_cast<std::size_t>(task) + 1];
    std::vector<TrainSettings> run(points.begin() + static_cast<std::ptrdiff_t>(first),
                                   points.begin() + static_cast<std::ptrdiff_t>(end));
    for (TrainSettings& s : run) s.threads = share.per_training;
    // Without folds a run's results are neighbours in the result, so each task writes straight
    // into its own stretch starting at first; the stretches of different runs do not overlap.
    score_loo_run(data, run.data(), static_cast<std::int32_t>(run.size()), scores.data() + first);
  });
  return scores;
}

std::vector<FoldScore> score_folds(const DataSet& data, const std::vector<std::int32_t>& fold_of,
                                   std::int32_t folds, const std::vector<TrainSettings>& points,
                                   std::int32_t threads) {
  // The shared-kernel path is taken only when every point names cholesky_fit; a single other
  // trainer sends the whole list through score_fold. An empty list starts as false and ends in the
  // general path with zero tasks and an empty result.
  bool all_cholesky = !points.empty();
  for (const TrainSettings& p : points) all_cholesky = all_cholesky && p.trainer == "cholesky_fit";
  if (all_cholesky) return score_cholesky_folds(data, fold_of, folds, points, threads);
  const std::int64_t tasks = static_cast<std::int64_t>(points.size()) * folds;
  std::vector<FoldScore> scores(static_cast<std::size_t>(tasks));
  const ThreadShare share = share_threads(threads, tasks);
  run_tasks(share.workers, tasks, [&](std::int64_t task) {
    // Copied per task, since threads is changed next and points is shared by the workers.
    TrainSettings settings = points[static_cast<std::size_t>(task / folds)];
    settings.threads = share.per_training;
    scores[static_cast<std::size_t>(task)] =
        score_fold(data, fold_of, static_cast<std::int32_t>(task % folds) + 1, settings);
  });
  return scores;
}

}  // namespace kt::cli
