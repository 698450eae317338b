#!/usr/bin/python3
"""End-to-end benchmark of the three trainers against their plain reference
paths and against peers that fit the same model.

For each n, on a Friedman #1 regression set (d = 10, every feature
standardised), with kernel_scale 0.1, ridge 0.01, tol 1e-3 and a full cache
(cache_budget = 4 n^2), one single-threaded run each of:

  - pairfit_maxviol, pairfit_maxgain, krylov_fit: the project's path and the
    plain scalar reference path (benchmarks/train_driver), their ratio, and a
    check that both gave the same bits;
  - direct solves of the bordered system
        [K + ridge I, 1; 1', 0] [alpha; bias] = [y; 0]
    with the same kernel: numpy/scipy (Cholesky of K + ridge I, then the
    bordering) and Octave (backslash on the bordered matrix);
  - LIBSVM's svm-train -s 3 (epsilon-SVR) with the Gaussian kernel of the
    same scale (-g 0.1), C = 1 / ridge, epsilon 0.001 (-p) and stopping
    tolerance 1e-3 (-e), as a standard kernel solver doing a similar job.

It also measures the single-core stream bandwidth (triad) and prints the
table, and writes it with a log-log plot of time against n to docs/.

  benchmarks/end_to_end.py [--build BUILD_DIR] [--sizes 1000,2000] [--skip-reference-above N]

Every peer runs on one thread (OMP/OPENBLAS/MKL thread counts set to 1).
The kernel matrix of the direct solves is formed inside the timed region.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KERNEL_SCALE = 0.1
RIDGE = 0.01
TOL = 1e-3
TRAINERS = ("pairfit_maxviol", "pairfit_maxgain", "krylov_fit")


def friedman1(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 10))
    y = (10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2
         + 10 * X[:, 3] + 5 * X[:, 4] + rng.standard_normal(n))
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    return X, y


def write_problem(path, X, y):
    n, d = X.shape
    with open(path, "wb") as f:
        f.write(struct.pack("<ii", n, d))
        f.write(np.ascontiguousarray(X, dtype="<f8").tobytes())  # pattern after pattern
        f.write(np.ascontiguousarray(y, dtype="<f8").tobytes())


def run_driver(driver, trainer, path, data, n):
    out = subprocess.run([driver, trainer, path, data, repr(KERNEL_SCALE), repr(RIDGE), repr(TOL),
                          repr(4.0 * n * n)], check=True, capture_output=True, text=True).stdout
    fields = out.split()
    values = dict(zip(fields[0::2], fields[1::2]))
    return float(values["seconds"]), int(float(values["iterations"])), values["checksum"]


def gaussian_kernel(X):
    sq = np.einsum("ij,ij->i", X, X)
    dist = sq[:, None] + sq[None, :] - 2.0 * (X @ X.T)
    return np.exp(-KERNEL_SCALE * dist)


def numpy_direct(X, y):
    import scipy.linalg
    start = time.perf_counter()
    H = gaussian_kernel(X)
    H[np.diag_indices_from(H)] += RIDGE
    factor = scipy.linalg.cho_factor(H, lower=True, overwrite_a=True, check_finite=False)
    u = scipy.linalg.cho_solve(factor, y, check_finite=False)
    v = scipy.linalg.cho_solve(factor, np.ones_like(y), check_finite=False)
    bias = u.sum() / v.sum()
    alpha = u - bias * v
    seconds = time.perf_counter() - start
    return seconds, alpha, bias


OCTAVE_SCRIPT = r"""
X = load('-ascii', '%(X)s'); y = load('-ascii', '%(y)s');
n = rows(X); tic;
sq = sum(X .^ 2, 2);
K = exp(-%(scale)r * (sq + sq' - 2 * (X * X')));
A = [K + %(ridge)r * eye(n), ones(n, 1); ones(1, n), 0];
x = A \ [y; 0];
t = toc; printf('seconds %%.6f bias %%.17g\n', t, x(end));
"""


def octave_direct(X, y, tmp):
    octave = shutil.which("octave-cli") or shutil.which("octave")
    if octave is None:
        return None
    xf, yf = os.path.join(tmp, "X.txt"), os.path.join(tmp, "y.txt")
    np.savetxt(xf, X, fmt="%.17g")
    np.savetxt(yf, y, fmt="%.17g")
    script = OCTAVE_SCRIPT % {"X": xf, "y": yf, "scale": KERNEL_SCALE, "ridge": RIDGE}
    out = subprocess.run([octave, "--no-gui", "--quiet", "--norc", "--eval", script], check=True,
                         capture_output=True, text=True).stdout
    fields = out.split()
    return float(fields[fields.index("seconds") + 1])


def libsvm(X, y, tmp):
    svm_train = shutil.which("svm-train")
    if svm_train is None:
        return None
    path = os.path.join(tmp, "train.svm")
    with open(path, "w") as f:
        for row, target in zip(X, y):
            f.write("%.17g " % target + " ".join("%d:%.17g" % (k + 1, v)
                                                 for k, v in enumerate(row)) + "\n")
    n = len(y)
    cache_mb = max(100, int(8 * n * n / 2 ** 20) + 1)  # the whole kernel matrix, as ours
    start = time.perf_counter()
    subprocess.run([svm_train, "-s", "3", "-t", "2", "-g", repr(KERNEL_SCALE), "-c",
                    repr(1.0 / RIDGE), "-p", "0.001", "-e", repr(TOL), "-m", str(cache_mb),
                    "-h", "0", "-q", path, os.path.join(tmp, "model")], check=True,
                   capture_output=True)
    return time.perf_counter() - start


def stream_bandwidth(driver):
    out = subprocess.run([driver, "triad", "256"], check=True, capture_output=True,
                         text=True).stdout.split()
    return float(out[1])


def product_rates(build):
    """Bytes per second of the reduced product (h = g) and its h = 0 speed-up."""
    bench = os.path.join(build, "benchmarks", "bench_trainer_sweeps")
    if not os.path.exists(bench):
        return {}
    out = subprocess.run([bench, "--benchmark_filter=BM_ReducedProduct/n:(8000/stored:1|1000/stored:0)",
                          "--benchmark_format=csv", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True).stdout
    import csv
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("name,"))
    rates = {}
    for record in csv.DictReader(lines[start:]):
        rates[record["name"] + " (" + record["label"] + ")"] = float(record["bytes_per_second"])
    return rates


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sizes", default="1000,2000,5000,10000")
    parser.add_argument("--skip-reference-above", type=int, default=10 ** 9,
                        help="run the reference paths only up to this n")
    parser.add_argument("--docs", default=os.path.join(ROOT, "docs"),
                        help="where performance_table.md and performance.png go")
    args = parser.parse_args()
    driver = os.path.join(args.build, "benchmarks", "train_driver")
    sizes = [int(s) for s in args.sizes.split(",")]

    bandwidth = stream_bandwidth(driver)
    print("single-core stream triad: %.2f GB/s" % (bandwidth / 1e9))
    rates = product_rates(args.build)
    for name, rate in sorted(rates.items()):
        print("%-48s %.2f GB/s  (%.0f%% of triad)" % (name, rate / 1e9, 100 * rate / bandwidth))

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in sizes:
            X, y = friedman1(n)
            data = os.path.join(tmp, "problem.bin")
            write_problem(data, X, y)
            row = {"n": n}
            for trainer in TRAINERS:
                fast, iterations, checksum = run_driver(driver, trainer, "fast", data, n)
                row[trainer] = fast
                row[trainer + " iterations"] = iterations
                if n <= args.skip_reference_above:
                    ref, ref_iterations, ref_checksum = run_driver(driver, trainer, "reference",
                                                                   data, n)
                    row[trainer + " reference"] = ref
                    row[trainer + " same bits"] = (checksum == ref_checksum
                                                   and iterations == ref_iterations)
                print("n=%d %s: %.3f s (%d iterations)%s" % (
                    n, trainer, fast, iterations,
                    "" if trainer + " reference" not in row else
                    ", reference %.3f s, ratio %.1f, same bits %s" % (
                        row[trainer + " reference"], row[trainer + " reference"] / fast,
                        row[trainer + " same bits"])), flush=True)
            row["numpy/scipy Cholesky"] = numpy_direct(X, y)[0]
            row["Octave backslash"] = octave_direct(X, y, tmp)
            row["LIBSVM svm-train -s 3"] = libsvm(X, y, tmp)
            print("n=%d peers: numpy %.3f s, Octave %s s, LIBSVM %s s" % (
                n, row["numpy/scipy Cholesky"], row["Octave backslash"],
                row["LIBSVM svm-train -s 3"]), flush=True)
            rows.append(row)

    table = format_table(rows, bandwidth, rates)
    print()
    print(table)
    os.makedirs(args.docs, exist_ok=True)
    with open(os.path.join(args.docs, "performance_table.md"), "w") as f:
        f.write(table + "\n")
    plot(rows, os.path.join(args.docs, "performance.png"))


def cell(value):
    return "—" if value is None else "%.3f" % value


def format_table(rows, bandwidth, rates):
    lines = ["| n | trainer | iterations | project (s) | reference (s) | ratio | same bits |",
             "|---:|---|---:|---:|---:|---:|:---:|"]
    for row in rows:
        for trainer in TRAINERS:
            ref = row.get(trainer + " reference")
            lines.append("| %d | %s | %d | %s | %s | %s | %s |" % (
                row["n"], trainer, row[trainer + " iterations"], cell(row[trainer]), cell(ref),
                "—" if ref is None else "%.1f×" % (ref / row[trainer]),
                {True: "yes", False: "NO", None: "—"}[row.get(trainer + " same bits")]))
    lines += ["", "| n | numpy/scipy Cholesky (s) | Octave backslash (s) | LIBSVM svm-train -s 3 (s) |",
              "|---:|---:|---:|---:|"]
    for row in rows:
        lines.append("| %d | %s | %s | %s |" % (row["n"], cell(row["numpy/scipy Cholesky"]),
                                                 cell(row["Octave backslash"]),
                                                 cell(row["LIBSVM svm-train -s 3"])))
    lines += ["", "Single-core stream triad: %.2f GB/s." % (bandwidth / 1e9)]
    for name, rate in sorted(rates.items()):
        lines.append("`%s`: %.2f GB/s, %.0f%% of the triad." % (name, rate / 1e9,
                                                                100 * rate / bandwidth))
    return "\n".join(lines)


def plot(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not available: no plot", file=sys.stderr)
        return
    systems = list(TRAINERS) + [t + " reference" for t in TRAINERS] + [
        "numpy/scipy Cholesky", "Octave backslash", "LIBSVM svm-train -s 3"]
    fig, ax = plt.subplots(figsize=(8, 5.5))
    for system in systems:
        points = [(r["n"], r[system]) for r in rows if r.get(system) is not None]
        if not points:
            continue
        style = "--" if system.endswith("reference") else ("-" if system in TRAINERS else ":")
        ax.plot(*zip(*points), style, marker="o", label=system)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("n (patterns, d = 10)")
    ax.set_ylabel("seconds, one thread")
    ax.set_title("Training to tol 1e-3, full cache (Friedman #1)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print("plot written to", path)


if __name__ == "__main__":
    main()
