// The progress line's text for each kind of trainer, from what a poll shows.
#include "io/progress.h"

#include <string>

#include <gtest/gtest.h>

namespace kt::io {
namespace {

TEST(ProgressLine, DescribesEachTrainersPoll) {
  struct Case {
    const char* trainer;
    RunProgress progress;
    const char* text;
  };
  const Case cases[] = {
      {"pairfit_maxgain", {640, 0.0125, 87}, "pairfit_maxgain: iteration 640, half spread 1.250e-02 (tol 0.001), "
                                             "87 column fills, 2.5 s"},
      {"krylov_fit", {3, 0.5, 1200}, "krylov_fit: iteration 3, largest residual 5.000e-01 (tol 0.001), "
                                     "1200 row fills, 2.5 s"},
      {"cholesky_fit", {0, 0.0, 384}, "cholesky_fit: 384 columns factored, 2.5 s"},
      // pcg_fit's set-up (the pivots so far), then its iterations with the rank.
      {"pcg_fit", {0, 1e3, 17}, "pcg_fit: iteration 0, preconditioner rank 17, 2.5 s"},
      {"pcg_fit", {12, 3e-5, 500}, "pcg_fit: iteration 12, largest residual 3.000e-05 (tol 0.001), "
                                   "rank 500, 2.5 s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgressLine::describe(c.trainer, 1e-3, c.progress, 2.5), c.text) << c.trainer;
}

}  // namespace
}  // namespace kt::io
