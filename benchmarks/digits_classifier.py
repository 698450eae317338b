#!/usr/bin/python3
"""The classifier on scikit-learn's bundled digits (1797 patterns of 64
pixels, 10 classes, one-vs-rest), beside SVC.

For each model: the time of fit on all 1797 digits (best of --repeats, after
one run to warm up), and the accuracy on a held-out third after a fit on the
other two thirds.  kernel_scale "scale" (SVC's gamma="scale"), ridge 1e-3,
threads "all":

  - KernelMachineClassifier(trainer="cholesky"): one kernel matrix and one
    factor for the ten classes, two triangular solves per class;
  - KernelMachineClassifier(trainer="maxgain", tol=1e-3): ten pair-trainer
    runs, each from scratch on the same matrix;
  - sklearn.svm.SVC() (LIBSVM, one-vs-one, one thread).

  PYTHONPATH=BUILD/python benchmarks/digits_classifier.py [--repeats 5]

Debian's python3-sklearn provides the digits; run it with /usr/bin/python3.
"""

import argparse
import os
import time

from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split
from sklearn.svm import SVC

from kernel_trainers import KernelMachineClassifier


def best_fit_seconds(make, X, y, repeats):
    make().fit(X, y)  # warm up: the module's import, the pages of the first run
    best = float("inf")
    for _ in range(repeats):
        model = make()
        start = time.perf_counter()
        model.fit(X, y)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--ridge", type=float, default=1e-3)
    args = parser.parse_args()
    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=1 / 3, random_state=0)
    models = {
        "cholesky, all cores": lambda: KernelMachineClassifier(
            trainer="cholesky", kernel_scale="scale", ridge=args.ridge, threads="all"),
        "maxgain, all cores": lambda: KernelMachineClassifier(
            trainer="maxgain", kernel_scale="scale", ridge=args.ridge, tol=1e-3, threads="all"),
        "cholesky, one thread": lambda: KernelMachineClassifier(
            trainer="cholesky", kernel_scale="scale", ridge=args.ridge, threads=1),
        "SVC (one thread)": lambda: SVC(),
    }
    cpus = len(os.sched_getaffinity(0))
    print("digits: %d patterns x %d pixels, %d classes; %d CPUs; load average %.1f"
          % (X.shape[0], X.shape[1], len(set(y)), cpus, os.getloadavg()[0]))
    print("| model | fit, 1797 digits (s) | held-out accuracy |")
    print("|---|---:|---:|")
    for name, make in models.items():
        seconds = best_fit_seconds(make, X, y, args.repeats)
        accuracy = make().fit(X_train, y_train).score(X_test, y_test)
        print("| %s | %.3f | %.4f |" % (name, seconds, accuracy), flush=True)
    print("load average after: %.1f" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
