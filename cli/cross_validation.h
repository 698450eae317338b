// K-fold cross-validation of the trainers, alone or over a grid of
// (kernel_scale, ridge) pairs.
//
// Fold f's training part holds the patterns outside fold f and its test part
// those inside, each in ascending pattern order, so that its training is
// train_model on the same data set that `pairfit train` reads from a file of
// those lines, and its predictions are predict_patterns of that model, as
// `pairfit predict` and kernel_predict compute them.
//
// Scores of a fold of m test patterns with predictions f and targets y:
//   RMSE      sqrt(s / m), s = sum over i ascending from 0 of (f_i - y_i)^2
//   accuracy  right / m, right the patterns with (f_i > 0 ? +1 : -1) == y_i,
//             when every target of the data is +1 or -1
// The mean of a score is the sum over folds 1..K in order, divided by K.
//
// Every (grid point, fold) training is one task; tasks run on a team of
// workers, each training on its own threads, and every task writes only its
// own result, so the scores do not depend on the number of threads.
//
// cholesky_fit's tasks are (run of points sharing kernel_scale, fold): each
// forms the fold's kernel matrix once and factors it again for each ridge
// of the run, with the bits of a fresh training of each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/training.h"
#include "io/text_input.h"

namespace kt::cli {

struct FoldScore {
  std::int32_t size = 0;  // test patterns
  double rmse = 0.0;
  double accuracy = 0.0;     // right / size; a score only when the targets are +1 or -1
  std::int32_t right = 0;    // test patterns whose sign is right
  std::string warning;       // the training stopped before reaching tol
  std::string error;         // the training was refused or interrupted; no scores then
  bool interrupted = false;  // Ctrl-C ended the training (error says after how many iterations)
};

struct MeanScores {
  double rmse = 0.0;
  double accuracy = 0.0;
};

// Trains on the patterns outside fold `fold` (of fold_of, numbers 1..K) and
// scores the model on those inside.
FoldScore score_fold(const DataSet& data, const std::vector<std::int32_t>& fold_of,
                     std::int32_t fold, const TrainSettings& settings);

// The means of K fold scores (none may carry an error).
MeanScores mean_scores(const FoldScore* folds, std::int32_t count);

// Scores every fold for every entry of `points`: result[p * folds + f - 1]
// is fold f under points[p].  `threads` (at least 1) are shared out: with
// at least as many tasks as threads each of `threads` workers trains with
// one thread, otherwise each task gets threads / tasks of them.  Workers take
// the next task in index order as they become free.
std::vector<FoldScore> score_folds(const DataSet& data, const std::vector<std::int32_t>& fold_of,
                                   std::int32_t folds, const std::vector<TrainSettings>& points,
                                   std::int32_t threads);

// The workers and the threads of each training that score_folds uses.
struct ThreadShare {
  std::int32_t workers;
  std::int32_t per_training;
};
ThreadShare share_threads(std::int32_t threads, std::int64_t tasks);

// score_folds for cholesky_fit: the same results, each fold's kernel matrix
// formed once per run of consecutive points that differ in the ridge alone.
std::vector<FoldScore> score_cholesky_folds(const DataSet& data,
                                            const std::vector<std::int32_t>& fold_of,
                                            std::int32_t folds,
                                            const std::vector<TrainSettings>& points,
                                            std::int32_t threads);

// Leave-one-out (pairfit cv/grid --loo, cholesky_fit alone): every point
// scored by the residuals r_i = y_i - f_(-i)(x_i) of the model trained
// without pattern i, from the factor of all n patterns
// (cholesky_loo_ridges), with no training more:
//   RMSE      sqrt(s / n), s = sum over i ascending from 0 of r_i^2
//             (loo_mean_squared_residual), the RMSE of n folds of one
//             pattern pooled
//   accuracy  right / n, right the patterns with (y_i - r_i > 0 ? +1 : -1)
//             == y_i (loo_sign_errors), as a fold scores its predictions
// and size n.  result[p] is points[p]'s.  Points that differ in the ridge
// alone from the one before share one call (the kernel matrix formed once
// for their ridges); each such run is one task, and the threads are shared
// out as score_folds shares them, with the same bits at any count.  A
// refusal ("--cache is below ..."), a failed factor or an interrupt is the
// point's error, in score_folds's words; where the matrix does not fit,
// the error points to --folds with an iterative trainer.
std::vector<FoldScore> score_leave_one_out(const DataSet& data,
                                           const std::vector<TrainSettings>& points,
                                           std::int32_t threads);

}  // namespace kt::cli
