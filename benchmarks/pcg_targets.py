#!/usr/bin/python3
"""pcg_fit's figures, one run after another on the same machine, each table
printed with the core count and the load average beside it:

  product   the kernel product (benchmarks/pcg_benchmark product): kernel
            values per second on one core and on every core, beside
            kernel_predict's tiled sums, and against the arithmetic peak
            (--ghz, --lanes: values per second per core if every operation
            of a value, --ops of them, took one slot of two vector ports);
  friedman  Friedman #1 (d = 10, kernel_scale 0.1, ridge 0.01, tol 1e-3):
            pcg_fit at n = 20000 (k = 2000 and the rank ceiling) beside
            cholesky_fit, and at n = 50000 and 100000 at the rank ceiling
            (and with --store bytes of stored tiles), on every core;
  maxgain   pairfit_maxgain at n = 50000 with a 4 GB cache on every core
            (benchmarks/train_driver), timed over its first
            --maxgain-iterations iterations and extrapolated per iteration
            to the 1,982,777 iterations of its full run (as
            docs/performance.md extrapolates), and likewise to n = 100000
            from the same per-iteration pace times the iterations' growth
            that --maxgain-growth gives;
  ranks     iterations against the rank k (250 to 4000) at n = 20000
            on Friedman #1 and on a classification set
            (sklearn's make_classification, d = 20, two classes as -1/+1,
            features standardised, kernel_scale 1/20);
  digits    the digits set (sklearn) repeated --digits-copies times with
            noise, its 10 classes as targets: kernel_trainers.fit_pcg_multi
            (all classes in one pass) beside fit_cholesky_multi and beside
            one fit_pcg_multi a class.

  benchmarks/pcg_targets.py [--build BUILD] [--parts product,friedman,...]

Every part runs on every core this process may use (its affinity mask).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import end_to_end  # noqa: E402  (Friedman #1 and the train_driver's problem files)

PARTS = ("product", "friedman", "maxgain", "ranks", "digits")
RANKS = ["250", "500", "1000", "2000", "3000", "4000"]


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def cores():
    return len(os.sched_getaffinity(0))


def banner(title):
    print("\n== %s (cores: %d; load average %s) ==" % (title, cores(), load_average()), flush=True)


def run(command):
    print("$ " + " ".join(command), flush=True)
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    print(out, end="", flush=True)
    return out


def pcg_rows(out):
    """The table rows of pcg_benchmark run, as dictionaries."""
    rows = []
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] in ("pcg_fit", "pcg_fit+tiles", "cholesky_fit"):
            rows.append({"trainer": fields[0], "k": fields[1], "iterations": fields[4],
                         "setup": fields[5], "loop": fields[6], "total": float(fields[7]),
                         "rmse": fields[9], "load": fields[11]})
    return rows


def part_product(bench, args):
    banner("kernel product, n = %d" % args.product_n)
    out = run([bench, "product", str(args.product_n)])
    peak = args.ghz * 1e9 * 2 * args.lanes / args.ops
    print("arithmetic peak at %d operations a value, %d lanes, two ports, %.2f GHz: %.3g values/s "
          "per core" % (args.ops, args.lanes, args.ghz, peak))
    for line in out.splitlines():
        fields = line.rsplit(None, 5)
        if len(fields) == 6 and fields[1].isdigit():
            try:
                per_core = float(fields[5])
            except ValueError:
                continue
            print("  %-40s %5.1f %% of the peak per core" % (fields[0].strip(), 100 * per_core / peak))


def rank_ceiling(n):
    """pcg_fit's rank ceiling (trainers/pcg_fit/nystrom_preconditioner.h)."""
    return max(2000, int(20.0 * np.sqrt(n)))


def part_friedman(bench, args):
    results = {}
    banner("Friedman #1, n = 20000")
    results[20000] = pcg_rows(run([bench, "run", "20000", "2000", str(rank_ceiling(20000)),
                                   "cholesky"]))
    k = str(rank_ceiling(50000))
    banner("Friedman #1, n = 50000")
    results[50000] = pcg_rows(run([bench, "run", "50000", k]))
    if args.store > 0:
        results[50000] += pcg_rows(run([bench, "run", "50000", k, "--store", repr(args.store)]))
    banner("Friedman #1, n = 100000")
    k = str(rank_ceiling(100000))
    results[100000] = pcg_rows(run([bench, "run", "100000", k]))
    if args.store > 0:
        results[100000] += pcg_rows(run([bench, "run", "100000", k, "--store", repr(args.store)]))
    return results


def part_maxgain(driver, args):
    banner("pairfit_maxgain, Friedman #1, n = 50000, 4 GB cache")
    with tempfile.TemporaryDirectory() as tmp:
        X, y = end_to_end.friedman1(50000)
        path = os.path.join(tmp, "friedman50000.bin")
        end_to_end.write_problem(path, X, y)
        r = end_to_end.run_driver(driver, "pairfit_maxgain", "fast", path, 4e9, "all",
                                  args.maxgain_iterations)
    pace = r["seconds"] / r["iterations"]
    full = pace * 1982777
    print("%d iterations in %.1f s (load %s): %.3g s an iteration; ~%.0f s for the full run's "
          "1,982,777 iterations; ~%.0f s at n = 100000 (x%.1f the iterations, x2 their cost)"
          % (r["iterations"], r["seconds"], load_average(), pace, full,
             full * args.maxgain_growth * 2, args.maxgain_growth), flush=True)
    return full


def classification_file(tmp, n):
    from sklearn.datasets import make_classification

    X, labels = make_classification(n_samples=n, n_features=20, n_informative=10, n_redundant=5,
                                    random_state=3)
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    path = os.path.join(tmp, "classification%d.bin" % n)
    end_to_end.write_problem(path, X, np.where(labels == 1, 1.0, -1.0))
    return path


def part_ranks(bench, args):
    banner("iterations against rank, Friedman #1, n = 20000")
    friedman = pcg_rows(run([bench, "run", "20000"] + RANKS))
    banner("iterations against rank, make_classification (d = 20), n = 20000")
    with tempfile.TemporaryDirectory() as tmp:
        path = classification_file(tmp, 20000)
        classes = pcg_rows(run([bench, "run", "0"] + RANKS + ["--file", path, "--scale", "0.05"]))
    print("\n| k | Friedman #1 iterations | set-up s | loop s | classification iterations | "
          "set-up s | loop s |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for a, b in zip(friedman, classes):
        print("| %s | %s | %s | %s | %s | %s | %s |" % (a["k"], a["iterations"], a["setup"],
                                                        a["loop"], b["iterations"], b["setup"],
                                                        b["loop"]))


def part_digits(args):
    import kernel_trainers as kt
    from sklearn.datasets import load_digits

    banner("digits x%d with noise, 10 classes" % args.digits_copies)
    X0, labels0 = load_digits(return_X_y=True)
    rng = np.random.default_rng(5)
    X = np.vstack([X0 + rng.normal(scale=1.0, size=X0.shape) for _ in range(args.digits_copies)])
    labels = np.tile(labels0, args.digits_copies)
    X = (X - X.mean(axis=0)) / np.where(X.std(axis=0) > 0, X.std(axis=0), 1.0)
    Y = np.where(labels[:, None] == np.arange(10), 1.0, -1.0)
    n = len(X)
    scale, ridge, tol = 1.0 / 64, 1e-2, 1e-3
    k = min(n, rank_ceiling(n))
    budget = 8.0 * n * k
    rows = []
    start = time.perf_counter()
    multi = kt.fit_pcg_multi(X, Y, scale, ridge, tol, budget, threads="all")
    rows.append(("fit_pcg_multi, 10 classes in one pass", time.perf_counter() - start,
                 int(multi.iterations.max()), load_average()))
    start = time.perf_counter()
    for c in range(10):
        kt.fit_pcg_multi(X, Y[:, [c]], scale, ridge, tol, budget, threads="all")
    rows.append(("fit_pcg_multi, one class at a time", time.perf_counter() - start, "-",
                 load_average()))
    cholesky_bytes = kt.cholesky_workspace_bytes(n)
    if cholesky_bytes < args.cholesky_memory:
        start = time.perf_counter()
        kt.fit_cholesky_multi(X, Y, scale, ridge, tol, cholesky_bytes, threads="all")
        rows.append(("fit_cholesky_multi, one factor", time.perf_counter() - start, "-",
                     load_average()))
    print("n = %d, d = 64, kernel_scale 1/64, ridge 0.01, tol 1e-3, k = %d" % (n, k))
    for name, seconds, iterations, load in rows:
        print("  %-40s %8.2f s  iterations %s  (load %s)" % (name, seconds, iterations, load))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build-release"))
    parser.add_argument("--parts", default=",".join(PARTS))
    parser.add_argument("--product-n", type=int, default=50000)
    parser.add_argument("--ghz", type=float, default=3.0)
    parser.add_argument("--lanes", type=int, default=8)
    parser.add_argument("--ops", type=int, default=40,
                        help="operations a kernel value takes (d = 10: the dot product's 20, the "
                             "distance's 4, the exponential's and the sums')")
    parser.add_argument("--store", type=float, default=4e9,
                        help="bytes of stored tiles for the second n = 50000 run (0: none)")
    parser.add_argument("--maxgain-iterations", type=int, default=200000)
    parser.add_argument("--maxgain-growth", type=float, default=2.0,
                        help="pairfit_maxgain's iterations at n = 100000 over those at 50000")
    parser.add_argument("--digits-copies", type=int, default=10)
    parser.add_argument("--cholesky-memory", type=float, default=8e9)
    args = parser.parse_args()
    parts = args.parts.split(",")
    bench = os.path.join(args.build, "benchmarks", "pcg_benchmark")
    driver = os.path.join(args.build, "benchmarks", "train_driver")
    sys.path.insert(0, os.path.join(args.build, "python"))
    if "product" in parts:
        part_product(bench, args)
    if "friedman" in parts:
        results = part_friedman(bench, args)
        print("\n| n | pcg_fit s (k) | cholesky_fit s | load |")
        print("|---:|---:|---:|---:|")
        for n, rows in results.items():
            pcg = [r for r in rows if r["trainer"].startswith("pcg")]
            best = min(pcg, key=lambda r: r["total"])
            chol = [r for r in rows if r["trainer"] == "cholesky_fit"]
            print("| %d | %.1f (%s%s) | %s | %s |" % (
                n, best["total"], best["k"], ", tiles" if best["trainer"] == "pcg_fit+tiles" else "",
                "%.1f" % chol[0]["total"] if chol else "-", best["load"]))
    if "maxgain" in parts:
        part_maxgain(driver, args)
    if "ranks" in parts:
        part_ranks(bench, args)
    if "digits" in parts:
        part_digits(args)


if __name__ == "__main__":
    main()
