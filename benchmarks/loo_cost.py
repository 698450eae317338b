#!/usr/bin/python3
"""What choosing (kernel_scale, ridge) costs: an 8 x 8 grid scored by exact
leave-one-out, beside the 64 single trainings of the grid and beside 10-fold
cross-validation over it, in one run on the same machine.

For each n, on Friedman #1 (d = 10, standardised; benchmarks/end_to_end.py):
kernel_scale 0.1 * 2^k for k = -4 .. 3, ridge 10^k for k = -5 .. 2, every
call on --threads threads (all the CPUs this process may run on by
default), each figure timed once:

  - leave-one-out, the scores alone: one cholesky_loo call per kernel_scale
    with the eight ridges in it (kernel values once, then per ridge one
    factor, the solves and diag(C^-1));
  - KernelMachineRegressorCV(): the same, with the choice and the refit;
  - the 64 single trainings: cholesky_fit on all n, once per setting;
  - KernelMachineRegressorCV(cv=10, trainer="cholesky"): one cholesky_fit
    per fold and setting (640, each on 9n/10 patterns) and the refit.

The targets: leave-one-out at most 2.5 times the 64 trainings, and at least
4 times less than 10-fold.  Every row gives the CPU count and the one-minute
load average read before it; the figures of a busy machine vary.

  PYTHONPATH=BUILD/python benchmarks/loo_cost.py [--sizes 2000 5000] [--threads all]
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end import friedman1  # noqa: E402

import kernel_trainers as kt  # noqa: E402
from kernel_trainers import KernelMachineRegressorCV  # noqa: E402

SCALES = 0.1 * 2.0 ** np.arange(-4, 4)
RIDGES = np.array([1e-5, 1e-4, 1e-3, 1e-2, 0.1, 1.0, 10.0, 100.0])


def timed(run):
    load = os.getloadavg()[0]
    start = time.perf_counter()
    value = run()
    return time.perf_counter() - start, load, value


def loo_scores(X, y, threads):
    budget = kt.cholesky_workspace_bytes(len(X)) + kt.cholesky_loo_bytes(len(X), threads)
    scores = []
    for scale in SCALES:
        loo = kt.cholesky_loo(X, y, scale, RIDGES, budget, threads=threads)
        scores.extend(-np.mean(loo.residuals**2, axis=1))
    return int(np.argmax(scores))


def single_fits(X, y, threads):
    budget = kt.cholesky_workspace_bytes(len(X))
    for scale in SCALES:
        for ridge in RIDGES:
            kt.cholesky_fit(X, y, scale, ridge, 0, budget, threads=threads)


def search(X, y, threads, **cv):
    model = KernelMachineRegressorCV(kernel_scales=SCALES, ridges=RIDGES, threads=threads, **cv)
    return model.fit(X, y).best_index_


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[2000, 5000])
    parser.add_argument("--threads", default="all")
    args = parser.parse_args()
    threads = args.threads if args.threads == "all" else int(args.threads)
    cpus = len(os.sched_getaffinity(0))
    print("8 x 8 grid of (kernel_scale, ridge) on Friedman #1, d = 10; threads %s, %d CPUs"
          % (args.threads, cpus))
    print("| n | what | trainings | seconds | / 64 fits | CPUs | load |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    for n in args.sizes:
        X, y = friedman1(n)
        rows = [
            ("leave-one-out scores (8 cholesky_loo calls)", "-",
             lambda: loo_scores(X, y, threads)),
            ("KernelMachineRegressorCV() (leave-one-out, refit)", "1",
             lambda: search(X, y, threads)),
            ("64 single cholesky_fit trainings", "64", lambda: single_fits(X, y, threads)),
            ('KernelMachineRegressorCV(cv=10, trainer="cholesky")', "641",
             lambda: search(X, y, threads, cv=10, trainer="cholesky")),
        ]
        figures = [(name, count) + timed(run) for name, count, run in rows]
        fits = figures[2][2]
        for name, count, seconds, load, _ in figures:
            print("| %d | %s | %s | %.2f | %.2f | %d | %.1f |"
                  % (n, name, count, seconds, seconds / fits, cpus, load), flush=True)
        loo, ten_fold = figures[1][2], figures[3][2]
        print("| %d | 10-fold / leave-one-out | | %.1f x | | %d | %.1f |"
              % (n, ten_fold / loo, cpus, os.getloadavg()[0]))
        assert figures[0][4] == figures[1][4]  # the scores alone choose as the estimator
        loo_best, fold_best = figures[1][4], figures[3][4]
        print("| %d | chosen: leave-one-out kernel_scale %g, ridge %g; 10-fold kernel_scale %g, "
              "ridge %g | | | | | |" % (n, SCALES[loo_best // 8], RIDGES[loo_best % 8],
                                        SCALES[fold_best // 8], RIDGES[fold_best % 8]), flush=True)

if __name__ == "__main__":
    main()
