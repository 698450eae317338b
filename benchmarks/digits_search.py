#!/usr/bin/python3
"""Choosing the settings on scikit-learn's bundled digits (1797 patterns of
64 pixels, 10 classes): KernelMachineClassifierCV over an 8 x 8 grid beside
GridSearchCV(SVC, cv=5) over the comparable grid, time and held-out
accuracy side by side, in one run on the same machine.

A fixed split (train_test_split, a third held out, random_state --seed, 0
by default; another seed shows how much one split's luck weighs): each
search is fitted on the other two thirds (the search, the choice and the
refit, timed once after one untimed run of a smaller search to load the
libraries), and the refit model's accuracy on the held-out third is given.
s = 1 / (64 * X.var()) (gamma="scale"); the grids:

  - ours: kernel_scale s * 2^k for k = -4 .. 3 (the default), ridge 10^k for
    k = -5 .. 2 (the default), one-vs-rest with one factor for the ten
    classes per setting:
      KernelMachineClassifierCV(threads="all")              leave-one-out
      KernelMachineClassifierCV(cv=5, trainer="cholesky", threads="all")
                                                            5-fold, as before
  - SVC (LIBSVM, one-vs-one): gamma s * 2^k for the same k, C = 1 / ridge
    (10^-2 .. 10^5), GridSearchCV(SVC(), cv=5) on one job and on n_jobs=-1
    (every CPU, a process per job).

The grids match: the same kernel exp(-gamma |u - v|^2) and the same
gamma values, and ridge = 1 / C, the weight of the squared errors against
|w|^2 / 2 in the one machine as C weighs the hinge losses in the other.
Both reach the end where the held-out scores stop changing: SVC's largest
C, and ridges below 10^-4, where the leave-one-out scores on the training
part agree to three digits down to 10^-9.

  PYTHONPATH=BUILD/python benchmarks/digits_search.py [--seed 0]

Debian's python3-sklearn provides the digits; run it with /usr/bin/python3.
"""

import argparse
import os
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import GridSearchCV, train_test_split
from sklearn.svm import SVC

from kernel_trainers import KernelMachineClassifierCV

STEPS = 2.0 ** np.arange(-4, 4)
RIDGES = np.array([1e-5, 1e-4, 1e-3, 1e-2, 0.1, 1.0, 10.0, 100.0])


def chosen(search):
    """The chosen setting as the search names it."""
    return ", ".join("%s %.3g" % (key, value) for key, value in sorted(search.best_params_.items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=0, help="the split's random_state")
    seed = parser.parse_args().seed
    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=1 / 3,
                                                        random_state=seed)
    scale = 1.0 / (X_train.shape[1] * X_train.var())
    svc_grid = {"gamma": list(scale * STEPS), "C": list(1.0 / RIDGES)}
    searches = {
        "KernelMachineClassifierCV() (leave-one-out), all CPUs":
            lambda: KernelMachineClassifierCV(threads="all"),
        "KernelMachineClassifierCV() (leave-one-out), one thread":
            lambda: KernelMachineClassifierCV(threads=1),
        'KernelMachineClassifierCV(cv=5, trainer="cholesky"), all CPUs':
            lambda: KernelMachineClassifierCV(cv=5, trainer="cholesky", threads="all"),
        "GridSearchCV(SVC(), cv=5), one job": lambda: GridSearchCV(SVC(), svc_grid, cv=5),
        "GridSearchCV(SVC(), cv=5, n_jobs=-1)": lambda: GridSearchCV(SVC(), svc_grid, cv=5,
                                                                    n_jobs=-1),
    }
    cpus = len(os.sched_getaffinity(0))
    print("digits: %d training and %d held-out patterns x %d pixels, %d classes, split seed %d; "
          "8 x 8 grids; %d CPUs" % (len(X_train), len(X_test), X.shape[1], len(set(y)), seed, cpus))
    # Warm up: the module's import, numpy's and joblib's first calls.
    KernelMachineClassifierCV(kernel_scales=[scale], ridges=[1e-3]).fit(X_train, y_train)
    GridSearchCV(SVC(), {"C": [1.0]}, cv=2, n_jobs=-1).fit(X_train, y_train)
    print("| search | fit (s) | held-out accuracy | chosen | CPUs | load |")
    print("|---|---:|---:|---|---:|---:|")
    for name, make in searches.items():
        load = os.getloadavg()[0]
        search = make()
        start = time.perf_counter()
        search.fit(X_train, y_train)
        seconds = time.perf_counter() - start
        accuracy = search.score(X_test, y_test)
        print("| %s | %.2f | %.4f | %s | %d | %.1f |"
              % (name, seconds, accuracy, chosen(search), cpus, load), flush=True)
    print("load average after: %.1f" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
