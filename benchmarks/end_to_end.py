#!/usr/bin/python3
"""End-to-end benchmark of the four trainers, on one thread and on every
core, against their plain reference paths and against peers that fit the
same model.

For each n, on a Friedman #1 regression set (d = 10, every feature
standardised), with kernel_scale 0.1, ridge 0.01, tol 1e-3 and a full cache
(cache_budget = 4 n^2):

  - pairfit_maxviol, pairfit_maxgain, krylov_fit and cholesky_fit
    (benchmarks/train_driver; --trainers picks some): the project's path on
    one thread and on all threads (the same bits; the script checks the
    hash), and the plain scalar reference path on one thread up to
    --skip-reference-above (cholesky_fit's triple loop up to
    --skip-cholesky-reference-above);
  - at the sizes of --tenth, the same with a tenth of the cache
    (cache_budget = 0.4 n^2): a tenth of the columns or rows;
  - direct solves of the bordered system
        [K + ridge I, 1; 1', 0] [alpha; bias] = [y; 0]
    with the same kernel, on one thread and on all: numpy/scipy (Cholesky
    of K + ridge I, then the bordering; OpenBLAS) and Octave (backslash on
    the bordered matrix); the kernel matrix is formed inside the timed
    region;
  - LIBSVM's svm-train -s 3 (epsilon-SVR, one thread) with the Gaussian
    kernel of the same scale, as a standard kernel solver doing a similar
    job.

Then cholesky_fit's factorisation alone (benchmarks/cholesky_bench) beside
numpy's (LAPACK dpotrf) at one thread and at all, in GFLOP/s at n^3/3 flops
against the machine's peak without FMA (benchmarks/cholesky_bench.py; --ports
and --ghz as there); a speed-up curve over 1 .. all threads at --curve-n;
and with --large one run of pairfit_maxgain at n = 100,000 with a 2 GB cache
on all threads.  The load average (uptime) is printed before and after each
size, since the machine may be shared.

One-thread runs that would take longer than --one-thread-seconds are timed
over their first iterations (--sample-iterations) and extrapolated per
iteration; the table marks them with "~".

  benchmarks/end_to_end.py [--build BUILD_DIR] [--sizes 2000,5000] [--tenth 20000] [--large]

Before timing numpy, check that it runs OpenBLAS with the processor's own
kernel on every core (threadpoolctl); the script prints what it finds.
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are removed from the peers'
environment.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(var, None)

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KERNEL_SCALE = 0.1
RIDGE = 0.01
TOL = 1e-3
TRAINERS = ("pairfit_maxviol", "pairfit_maxgain", "krylov_fit", "cholesky_fit")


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


def run_driver(driver, trainer, path, data, budget, threads="1", limit=None):
    command = [driver, trainer, path, data, repr(KERNEL_SCALE), repr(RIDGE), repr(TOL),
               repr(budget), str(threads)]
    if limit is not None:
        command.append(str(limit))
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    fields = out.split()
    values = dict(zip(fields[0::2], fields[1::2]))
    return {"seconds": float(values["seconds"]), "iterations": int(float(values["iterations"])),
            "checksum": values["checksum"], "fills": int(values.get("fills", "0"))}


def gaussian_kernel(X):
    sq = np.einsum("ij,ij->i", X, X)
    dist = sq[:, None] + sq[None, :] - 2.0 * (X @ X.T)
    return np.exp(-KERNEL_SCALE * dist)


NUMPY_SCRIPT = r"""
import sys, time
import numpy as np, scipy.linalg, threadpoolctl
X = np.load(sys.argv[1]); y = np.load(sys.argv[2]); scale = float(sys.argv[3]); ridge = float(sys.argv[4])
start = time.perf_counter()
sq = np.einsum("ij,ij->i", X, X)
H = np.exp(-scale * (sq[:, None] + sq[None, :] - 2.0 * (X @ X.T)))
H[np.diag_indices_from(H)] += ridge
factor = scipy.linalg.cho_factor(H, lower=True, overwrite_a=True, check_finite=False)
u = scipy.linalg.cho_solve(factor, y, check_finite=False)
v = scipy.linalg.cho_solve(factor, np.ones_like(y), check_finite=False)
bias = u.sum() / v.sum()
seconds = time.perf_counter() - start
info = threadpoolctl.threadpool_info()
blas = ",".join("%s/%s/%s threads" % (i.get("internal_api"), i.get("architecture"), i.get("num_threads")) for i in info)
print("seconds %.6f bias %.17g blas %s" % (seconds, bias, blas.replace(" ", "_")))
"""


def thread_environment(threads):
    env = dict(os.environ)
    for var in THREAD_VARIABLES:
        env[var] = str(threads)
    return env


def numpy_direct(X, y, tmp, threads):
    xf, yf = os.path.join(tmp, "X.npy"), os.path.join(tmp, "y.npy")
    np.save(xf, X)
    np.save(yf, y)
    out = subprocess.run([sys.executable, "-c", NUMPY_SCRIPT, xf, yf, repr(KERNEL_SCALE),
                          repr(RIDGE)], check=True, capture_output=True, text=True,
                         env=thread_environment(threads)).stdout.split()
    return float(out[out.index("seconds") + 1]), out[out.index("blas") + 1]


OCTAVE_SCRIPT = r"""
X = load('-ascii', '%(X)s'); y = load('-ascii', '%(y)s');
n = rows(X); tic;
sq = sum(X .^ 2, 2);
K = exp(-%(scale)r * (sq + sq' - 2 * (X * X')));
A = [K + %(ridge)r * eye(n), ones(n, 1); ones(1, n), 0];
x = A \ [y; 0];
t = toc; printf('seconds %%.6f bias %%.17g\n', t, x(end));
"""


def octave_direct(X, y, tmp, threads):
    octave = shutil.which("octave-cli") or shutil.which("octave")
    if octave is None:
        return None
    xf, yf = os.path.join(tmp, "X.txt"), os.path.join(tmp, "y.txt")
    np.savetxt(xf, X, fmt="%.17g")
    np.savetxt(yf, y, fmt="%.17g")
    script = OCTAVE_SCRIPT % {"X": xf, "y": yf, "scale": KERNEL_SCALE, "ridge": RIDGE}
    out = subprocess.run([octave, "--no-gui", "--quiet", "--norc", "--eval", script], check=True,
                         capture_output=True, text=True, env=thread_environment(threads)).stdout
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


def cpu_count():
    return len(os.sched_getaffinity(0))


class Runner:
    """Runs the driver, sampling slow one-thread runs (see --one-thread-seconds)."""

    def __init__(self, driver, one_thread_seconds, sample_iterations):
        self.driver = driver
        self.one_thread_seconds = one_thread_seconds
        self.sample_iterations = sample_iterations

    def run(self, trainer, path, data, budget, threads, expected_seconds=None,
            iterations=None):
        """Seconds (possibly extrapolated), iterations, checksum, sampled?"""
        # The direct solve has no iterations to sample: it always runs whole.
        if (expected_seconds is not None and iterations is not None
                and trainer != "cholesky_fit"
                and expected_seconds > self.one_thread_seconds):
            limit = max(2, min(iterations, self.sample_iterations(trainer)))
            sample = run_driver(self.driver, trainer, path, data, budget, threads, limit)
            sample["seconds"] = sample["seconds"] * iterations / sample["iterations"]
            sample["iterations"] = iterations
            sample["sampled"] = True
            return sample
        result = run_driver(self.driver, trainer, path, data, budget, threads)
        result["sampled"] = False
        return result


def load_average():
    return os.getloadavg()[0]


def trainer_rows(runner, trainers, n, data, budget, cache, threads_all, reference):
    rows = []
    for trainer in trainers:
        if trainer == "cholesky_fit" and budget < cholesky_workspace_bytes(n):
            continue  # it needs the whole matrix: no run with a tenth of the cache
        fast_all = runner.run(trainer, "fast", data, budget, "all")
        # The one-thread run is sampled when it would take too long.
        guess = fast_all["seconds"] * min(threads_all, 12)
        fast_one = runner.run(trainer, "fast", data, budget, "1", guess, fast_all["iterations"])
        row = {"n": n, "cache": cache, "trainer": trainer, "iterations": fast_all["iterations"],
               "fills": fast_all["fills"], "one": fast_one["seconds"],
               "one sampled": fast_one["sampled"], "all": fast_all["seconds"],
               # A sampled run stops early: its bits are not comparable.
               "same bits": None if fast_one["sampled"] else
               fast_one["checksum"] == fast_all["checksum"]}
        if reference(trainer):
            ref = runner.run(trainer, "reference", data, budget, "1")
            row["reference"] = ref["seconds"]
            row["same bits"] = row["same bits"] is not False and ref["checksum"] == fast_all["checksum"]
        print("n=%d %s cache %s: %d iterations, one thread %s%.3f s, %d threads %.3f s "
              "(%.1fx)%s, same bits %s" % (
                  n, trainer, cache, row["iterations"], "~" if row["one sampled"] else "",
                  row["one"], threads_all, row["all"], row["one"] / row["all"],
                  "" if "reference" not in row else ", reference %.3f s" % row["reference"],
                  row["same bits"]), flush=True)
        row["load"] = load_average()
        rows.append(row)
    return rows


def cholesky_workspace_bytes(n):
    """cholesky_fit's workspace: n^2 + 6 n doubles and two packed panels of
    n rounded up to 96 rows by 128 columns."""
    return 8.0 * (n * n + 6 * n + 2 * (-(-n // 96) * 96) * 128)


def factor_rows(build, sizes, ports, ghz):
    """cholesky_fit's factorisation beside numpy's, one thread and all."""
    import cholesky_bench
    driver = os.path.join(build, "benchmarks", "cholesky_bench")
    if not os.path.exists(driver):
        return None
    ghz = ghz or cholesky_bench.clock_ghz()
    target, ours_one = cholesky_bench.ours(driver, "1", sizes)
    _, ours_all = cholesky_bench.ours(driver, "all", sizes)
    lanes = {"avx512": 8, "avx2": 4, "sse4": 2, "neon": 2}.get(target, 1)
    factor = {"target": target, "peak": lanes * ports * ghz if ghz else None,
              "lanes": lanes, "ports": ports, "ghz": ghz, "rows": []}
    for n in sizes:
        for threads, mine, one in (("1", ours_one, True), ("all", ours_all, False)):
            theirs, blas = cholesky_bench.numpy_factor(n, one)
            factor["rows"].append({"n": n, "threads": threads, "ours": mine[n],
                                   "numpy": theirs, "blas": blas, "load": load_average()})
            print("factor n=%d threads %s: ours %.4f s, numpy %.4f s (%s)" % (
                n, threads, mine[n], theirs, blas), flush=True)
    return factor


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sizes", default="1000,2000,5000,10000,20000")
    parser.add_argument("--trainers", default=",".join(TRAINERS),
                        help="the trainers to run, of " + ", ".join(TRAINERS))
    parser.add_argument("--tenth", default="20000",
                        help="sizes also run with a tenth of the cache")
    parser.add_argument("--skip-reference-above", type=int, default=5000,
                        help="run the reference paths only up to this n")
    parser.add_argument("--skip-cholesky-reference-above", type=int, default=2000,
                        help="run cholesky_fit's triple loop only up to this n")
    parser.add_argument("--skip-one-thread-peers-above", type=int, default=10000)
    parser.add_argument("--skip-libsvm-above", type=int, default=10000,
                        help="run LIBSVM only up to this n (it takes minutes from 10000)")
    parser.add_argument("--factor-sizes", default="1000,2000,5000,10000",
                        help="sizes of the factorisation's GFLOP/s table (empty: none)")
    parser.add_argument("--ports", type=int, default=4,
                        help="FP add plus multiply ports per core, for the peak without FMA")
    parser.add_argument("--ghz", type=float, default=None,
                        help="clock for the peak (default: /proc/cpuinfo)")
    parser.add_argument("--curve-n", type=int, default=10000,
                        help="n of the speed-up curve (0: none)")
    parser.add_argument("--large", action="store_true",
                        help="also run pairfit_maxgain at n = 100000 with a 2 GB cache")
    parser.add_argument("--one-thread-seconds", type=float, default=120.0)
    parser.add_argument("--docs", default=os.path.join(ROOT, "docs"),
                        help="where performance_table.md and the plots go")
    args = parser.parse_args()
    driver = os.path.join(args.build, "benchmarks", "train_driver")
    sizes = [int(s) for s in args.sizes.split(",") if s]
    tenth = {int(s) for s in args.tenth.split(",") if s}
    trainers = [t for t in args.trainers.split(",") if t]
    unknown = sorted(set(trainers) - set(TRAINERS))
    if unknown:
        parser.error("unknown trainers: " + ", ".join(unknown))
    cpus = cpu_count()
    runner = Runner(driver, args.one_thread_seconds,
                    lambda trainer: 40 if trainer == "krylov_fit" else 200000)

    bandwidth = stream_bandwidth(driver)
    print("cores: %d; single-core stream triad: %.2f GB/s" % (cpus, bandwidth / 1e9))
    barrier = {}
    for threads in sorted({2, 4, 8, 12, cpus}):
        if threads <= cpus:
            out = subprocess.run([driver, "barrier", str(threads), "200000"], check=True,
                                 capture_output=True, text=True).stdout.split()
            barrier[threads] = float(out[out.index("barrier_ns") + 1])
    print("barrier crossing (ns): %s" % barrier)

    rows, peers, curve, large = [], [], [], None
    with tempfile.TemporaryDirectory() as tmp:
        for n in sizes:
            X, y = friedman1(n)
            data = os.path.join(tmp, "problem.bin")
            write_problem(data, X, y)
            print("n=%d load average %.1f" % (n, load_average()), flush=True)
            reference = lambda trainer: n <= (  # noqa: E731
                args.skip_cholesky_reference_above if trainer == "cholesky_fit"
                else args.skip_reference_above)
            # A full cache: every column (pair trainers), every row
            # (krylov_fit), and cholesky_fit's whole matrix and panels.
            full = max(4.0 * n * n, cholesky_workspace_bytes(n))
            rows += trainer_rows(runner, trainers, n, data, full, "full", cpus, reference)
            if n in tenth:
                rows += trainer_rows(runner, trainers, n, data, 0.4 * n * n, "tenth", cpus,
                                     lambda trainer: False)
            peer = {"n": n}
            peer["numpy all"], peer["blas"] = numpy_direct(X, y, tmp, cpus)
            peer["Octave all"] = octave_direct(X, y, tmp, cpus)
            if n <= args.skip_one_thread_peers_above:
                peer["numpy one"] = numpy_direct(X, y, tmp, 1)[0]
                peer["Octave one"] = octave_direct(X, y, tmp, 1)
                if n <= args.skip_libsvm_above:
                    peer["LIBSVM one"] = libsvm(X, y, tmp)
            peer["load"] = load_average()
            print("n=%d peers: %s" % (n, peer), flush=True)
            peers.append(peer)
            if n == args.curve_n:
                for trainer in trainers:
                    for threads in sorted({1, 2, 4, 6, 8, 10, 12, cpus}):
                        if threads > cpus:
                            continue
                        r = run_driver(driver, trainer, "fast", data, full, str(threads))
                        curve.append({"trainer": trainer, "threads": threads,
                                      "seconds": r["seconds"]})
                        print("curve %s threads %d: %.3f s" % (trainer, threads, r["seconds"]),
                              flush=True)
        if args.large:
            n = 100000
            X, y = friedman1(n)
            data = os.path.join(tmp, "large.bin")
            write_problem(data, X, y)
            r = run_driver(driver, "pairfit_maxgain", "fast", data, 2e9, "all")
            large = dict(r, n=n)
            print("n=100000 pairfit_maxgain, 2 GB cache, %d threads: %s" % (cpus, r), flush=True)

    factor_sizes = [int(s) for s in args.factor_sizes.split(",") if s]
    factor = factor_rows(args.build, factor_sizes, args.ports, args.ghz) if factor_sizes else None

    table = format_table(rows, peers, curve, large, bandwidth, barrier, cpus, trainers, factor)
    print()
    print(table)
    os.makedirs(args.docs, exist_ok=True)
    with open(os.path.join(args.docs, "performance_table.md"), "w") as f:
        f.write(table + "\n")
    plot(rows, peers, os.path.join(args.docs, "performance.png"), cpus, trainers)
    if curve:
        plot_curve(curve, os.path.join(args.docs, "speedup.png"), args.curve_n, cpus, trainers)


def cell(value, sampled=False):
    return "—" if value is None else ("~" if sampled else "") + "%.3f" % value


def find_row(rows, n, trainer):
    return next((r for r in rows if r["n"] == n and r["cache"] == "full"
                 and r["trainer"] == trainer), None)


def ratio(a, b):
    return "—" if a is None or b is None else "%.2f" % (a / b)


def format_table(rows, peers, curve, large, bandwidth, barrier, cpus, trainers, factor):
    lines = ["Cores: %d. Times in seconds; \"~\": a one-thread time extrapolated per "
             "iteration from its first iterations." % cpus, "",
             "| n | cache | trainer | iterations | column or row fills | one thread | "
             "%d threads | speed-up | reference, one thread | same bits | load |" % cpus,
             "|---:|---|---|---:|---:|---:|---:|---:|---:|:---:|---:|"]
    for r in rows:
        lines.append("| %d | %s | %s | %d | %s | %s | %s | %.1f× | %s | %s | %.0f |" % (
            r["n"], r["cache"], r["trainer"], r["iterations"],
            r["fills"] if r["trainer"] not in ("krylov_fit", "cholesky_fit") else "—",
            cell(r["one"], r["one sampled"]), cell(r["all"]), r["one"] / r["all"],
            cell(r.get("reference")), {True: "yes", False: "NO", None: "—"}[r["same bits"]],
            r["load"]))
    lines += ["", "| n | numpy/scipy Cholesky, %d threads | Octave `\\`, %d threads | "
              "cholesky_fit, %d threads | pairfit_maxgain, %d threads | "
              "numpy, one thread | Octave, one thread | cholesky_fit, one thread | "
              "pairfit_maxgain, one thread | LIBSVM -s 3, one thread | "
              "cholesky_fit / numpy, %d threads | cholesky_fit / maxgain, %d threads | "
              "cholesky_fit / maxgain, one thread | load |" % ((cpus,) * 6),
              "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for p in peers:
        maxgain = find_row(rows, p["n"], "pairfit_maxgain")
        direct = find_row(rows, p["n"], "cholesky_fit")
        get = lambda row, key: None if row is None else row[key]  # noqa: E731
        lines.append("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.0f |" % (
            p["n"], cell(p["numpy all"]), cell(p["Octave all"]), cell(get(direct, "all")),
            cell(get(maxgain, "all")), cell(p.get("numpy one")), cell(p.get("Octave one")),
            cell(get(direct, "one")), cell(get(maxgain, "one"), get(maxgain, "one sampled")),
            cell(p.get("LIBSVM one")), ratio(get(direct, "all"), p["numpy all"]),
            ratio(get(direct, "all"), get(maxgain, "all")),
            ratio(get(direct, "one"), get(maxgain, "one")), p["load"]))
    if peers:
        lines += ["", "numpy's BLAS: %s." % peers[0]["blas"].replace("_", " ")]
    if factor:
        peak = factor["peak"]
        lines += ["", "cholesky_fit's factorisation alone (SIMD target %s) and numpy's "
                  "(`numpy.linalg.cholesky`, LAPACK dpotrf), GFLOP/s at n³/3 flops%s." % (
                      factor["target"], "" if peak is None else
                      "; peak without FMA %d lanes × %d ports × %.2f GHz = %.1f GFLOP/s per core"
                      % (factor["lanes"], factor["ports"], factor["ghz"], peak)),
                  "", "| n | threads | cholesky_fit s | GFLOP/s | of peak | numpy s | GFLOP/s | "
                  "cholesky_fit / numpy speed | load |", "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for f in factor["rows"]:
            threads = 1 if f["threads"] == "1" else cpus
            rate = f["n"] ** 3 / 3.0 / f["ours"] * 1e-9
            theirs = f["n"] ** 3 / 3.0 / f["numpy"] * 1e-9
            lines.append("| %d | %d | %.4f | %.1f | %s | %.4f | %.1f | %.0f %% | %.0f |" % (
                f["n"], threads, f["ours"], rate,
                "—" if peak is None else "%.0f %%" % (100 * rate / (peak * threads)),
                f["numpy"], theirs, 100 * f["numpy"] / f["ours"], f["load"]))
    if curve:
        first = [c for c in curve if c["trainer"] == trainers[0]]
        lines += ["", "| trainer | " + " | ".join("%d" % c["threads"] for c in first) + " |",
                  "|---|" + "---:|" * len(first)]
        for trainer in trainers:
            points = [c for c in curve if c["trainer"] == trainer]
            lines.append("| %s (s) | " % trainer + " | ".join("%.3f" % c["seconds"] for c in points)
                         + " |")
    if large:
        lines += ["", "n = 100,000, pairfit_maxgain, 2 GB cache, %d threads: %.1f s, %d "
                  "iterations, %d column fills." % (cpus, large["seconds"], large["iterations"],
                                                     large["fills"])]
    lines += ["", "Single-core stream triad: %.2f GB/s." % (bandwidth / 1e9),
              "Barrier crossing (central barrier, per crossing): " +
              ", ".join("%.2f µs at %d threads" % (ns / 1000, t) for t, ns in sorted(barrier.items()))
              + "."]
    return "\n".join(lines)


def plot(rows, peers, path, cpus, trainers):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not available: no plot", file=sys.stderr)
        return
    fig, ax = plt.subplots(figsize=(8, 5.5))
    for trainer in trainers:
        full = [r for r in rows if r["trainer"] == trainer and r["cache"] == "full"]
        ax.plot([r["n"] for r in full], [r["one"] for r in full], "--", marker="o",
                label=trainer + ", one thread")
        ax.plot([r["n"] for r in full], [r["all"] for r in full], "-", marker="o",
                label="%s, %d threads" % (trainer, cpus))
    for key, label in (("numpy all", "numpy/scipy Cholesky, %d threads" % cpus),
                       ("Octave all", "Octave \\, %d threads" % cpus)):
        points = [(p["n"], p[key]) for p in peers if p.get(key) is not None]
        if points:
            ax.plot(*zip(*points), ":", marker="s", label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("n (patterns, d = 10)")
    ax.set_ylabel("seconds")
    ax.set_title("Training to tol 1e-3, full cache (Friedman #1)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print("plot written to", path)


def plot_curve(curve, path, n, cpus, trainers):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for trainer in trainers:
        points = [c for c in curve if c["trainer"] == trainer]
        one = points[0]["seconds"]
        ax.plot([c["threads"] for c in points], [one / c["seconds"] for c in points], marker="o",
                label=trainer)
    ax.plot([1, cpus], [1, cpus], ":", color="grey", label="linear")
    ax.set_xlabel("threads")
    ax.set_ylabel("speed-up over one thread")
    ax.set_title("n = %d, full cache, %d cores" % (n, cpus))
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print("plot written to", path)


if __name__ == "__main__":
    main()
